/*
 * Implements a loopback HTTP/1.1 client on a blocking socket. pending_ buffers received bytes that
 * are not yet used, and read_head, read_body and closed_by_server all take from it first and call
 * fill for more. So a head and a body, or several pipelined responses, can be read apart however
 * the server split its sends. Every wait in fill is bounded by the timeout and throws when it runs
 * out.
 */
#include "media_stream/raw_http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace quillbrook::media_stream::testing {

// Matches a name without regard to case, and only when the colon comes right after as many
// characters as the name has. It returns the first match and drops the colon and the one character
// after it, so "Content-Length: 10" gives "10".
std::optional<std::string> RawResponse::header(std::string_view name) const {
  std::size_t line_start = 0;
  while (line_start < headers.size()) {
    // Every line in headers ends with '\n', as read_head builds it, so the search always finds
    // one.
    const std::size_t line_end = headers.find('\n', line_start);
    const std::string_view line(headers.data() + line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) {
        same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) return std::string(line.substr(colon + 2));
    }
    line_start = line_end + 1;
  }
  return std::nullopt;
}

RawHttpClient::RawHttpClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
}

RawHttpClient::~RawHttpClient() { close(); }

void RawHttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawHttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A partial send is continued from where it stopped. MSG_NOSIGNAL makes a closed peer fail
    // this call instead of raising SIGPIPE.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool RawHttpClient::fill() {
  pollfd ready{fd_, POLLIN, 0};
  // Both a timeout and a poll error throw, so no caller can wait past the timeout.
  if (::poll(&ready, 1, static_cast<int>(timeout_.count())) <= 0) {
    throw std::runtime_error("timed out waiting for the server");
  }
  char buffer[65536];
  const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
  // A return of 0 means the server closed the connection; an error is treated the same way.
  if (got <= 0) return false;
  pending_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

RawResponse RawHttpClient::read_head() {
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) throw std::runtime_error("connection closed before the headers ended");
  }
  // The head keeps the CRLF of its last header line, so the loop below finds a CRLF after every
  // line. The blank line is dropped, and any bytes after it stay in pending_ for the body or the
  // next response.
  const std::string head = pending_.substr(0, end + 2);
  pending_.erase(0, end + 4);
  RawResponse response;
  const std::size_t status_end = head.find("\r\n");
  const std::string status_line = head.substr(0, status_end);
  if (!status_line.starts_with("HTTP/1.1 "))
    throw std::runtime_error("bad status line: " + status_line);
  // Takes the three digits after "HTTP/1.1 ", so "HTTP/1.1 206 Partial Content" gives 206.
  response.status = std::stoi(status_line.substr(9, 3));
  for (std::size_t at = status_end + 2; at < head.size();) {
    const std::size_t line_end = head.find("\r\n", at);
    response.headers += head.substr(at, line_end - at) + "\n";
    at = line_end + 2;
  }
  return response;
}

std::string RawHttpClient::read_body(std::size_t count) {
  // Stops when enough bytes are buffered or when the server closes. A timeout throws from fill.
  while (pending_.size() < count && fill()) {
  }
  const std::size_t taken = std::min(count, pending_.size());
  std::string body = pending_.substr(0, taken);
  pending_.erase(0, taken);
  return body;
}

bool RawHttpClient::closed_by_server() {
  // Unread bytes mean the connection is still carrying data. Otherwise fill waits up to the
  // timeout, and a close returns true.
  if (!pending_.empty()) return false;
  return !fill();
}

RawResponse RawHttpClient::request(std::string_view method, std::string_view target,
                                   const std::vector<std::string>& extra_headers) {
  std::string text =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& line : extra_headers) text += line + "\r\n";
  text += "\r\n";
  send(text);
  RawResponse response = read_head();
  // A HEAD answer has no body even when it has a Content-Length, and an answer without
  // Content-Length is read as having none.
  if (method != "HEAD") {
    if (const auto length = response.header("Content-Length")) {
      const std::size_t count = std::stoull(*length);
      response.body = read_body(count);
    }
  }
  return response;
}

}  // namespace quillbrook::media_stream::testing
