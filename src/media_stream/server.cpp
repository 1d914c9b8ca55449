#include "media_stream/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "support/descriptor_limit.hpp"
#include "support/uuid.hpp"

namespace quillbrook::media_stream {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The largest read of a file stream, and so the most of a file held at a time.
constexpr std::size_t kChunkBytes = 65536;
// A media request has no body; a larger one is refused instead of being buffered.
constexpr std::uint64_t kRequestBodyLimit = 64 * 1024;
// The most a request's line and header fields may take (Beast's own default).
constexpr std::size_t kRequestHeadLimit = 8 * 1024;

using Request = http::request<http::string_body>;

// Compares in constant time so that the answer's timing tells nothing about how much of
// a guessed token was right.
bool token_matches(std::string_view given, const std::string& expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// "/media/{token}/{torrent_id}/{file_id}", without the query; the segments are taken as
// they stand.
struct MediaPath {
  std::string_view token;
  std::string_view torrent_id;
  std::string_view file_id;
};

std::optional<MediaPath> match_media_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  constexpr std::string_view kPrefix = "/media/";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  std::array<std::string_view, 3> segments;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto slash = target.find('/');
    const bool last = i + 1 == segments.size();
    if (last != (slash == std::string_view::npos)) return std::nullopt;
    segments[i] = target.substr(0, slash);
    if (segments[i].empty()) return std::nullopt;
    if (!last) target.remove_prefix(slash + 1);
  }
  return MediaPath{segments[0], segments[1], segments[2]};
}

Task<MediaResponse> route_request(const MediaServerState& state, const Request& request) {
  const auto target = request.target();
  const auto path = match_media_path(std::string_view(target.data(), target.size()));
  if (!path) co_return router_response(http::status::not_found, "Not found");
  switch (request.method()) {
    case http::verb::options:
      co_return media_preflight();
    case http::verb::get:
    case http::verb::head: {
      const auto torrent_id = parse_decimal_u64(path->torrent_id);
      const auto file_id = parse_decimal_u64(path->file_id);
      if (!torrent_id || !file_id) {
        co_return router_response(http::status::bad_request,
                                  "Torrent and file ids must be unsigned decimal numbers");
      }
      co_return co_await serve_media_file(state, path->token, *torrent_id, *file_id, request);
    }
    default: {
      auto response = router_response(http::status::method_not_allowed, "Method not allowed");
      response.message.set(http::field::allow, "GET, HEAD, OPTIONS");
      co_return response;
    }
  }
}

// Holds partial segments back while a file answer is written and pushes the rest out
// when it ends. The headers then travel with the first chunk, and a chunk, a little
// larger than a loopback segment, leaves no small segment (and wake-up of the client)
// behind it; the kernel sends a held segment after 200 ms at the latest.
class Cork {
 public:
  explicit Cork(tcp::socket& socket) : fd_(socket.native_handle()) { set(1); }
  ~Cork() { set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void set(int on) const { ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int fd_;
};

// The status line and headers as Beast writes them.
std::string serialize_head(const http::response<http::string_body>& message) {
  http::fields::writer writer(message, message.version(), message.result_int());
  const auto buffers = writer.get();
  std::string head(asio::buffer_size(buffers), '\0');
  asio::buffer_copy(asio::buffer(head), buffers);
  return head;
}

// Sends at once what the socket takes and waits only while it is full, so that a chunk
// costs no trip through the scheduler (and no wake-up of another worker) while the
// client keeps up.
Task<bool> send_all(tcp::socket& socket, std::array<asio::const_buffer, 2> buffers) {
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> pending(buffers);
  error_code ec;
  while (asio::buffer_size(pending) > 0) {
    const std::size_t sent = socket.send(pending, 0, ec);
    if (!ec) {
      pending.consume(sent);
      continue;
    }
    if (ec != asio::error::would_block) co_return false;
    co_await socket.async_wait(tcp::socket::wait_write,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return true;
}

// Sends a slice of a file straight from the page cache, waiting only while the socket
// is full.
Task<bool> send_file_slice(tcp::socket& socket, const engine::FileSlice& slice) {
  auto offset = static_cast<off_t>(slice.offset);
  std::size_t left = slice.size;
  while (left > 0) {
    const ssize_t sent = ::sendfile(socket.native_handle(), slice.fd, &offset, left);
    if (sent > 0) {
      left -= static_cast<std::size_t>(sent);
      continue;
    }
    // The file ends before the slice does.
    if (sent == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return false;
    error_code ec;
    co_await socket.async_wait(tcp::socket::wait_write,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return true;
}

// Sends status and headers, then the body unless `head_only`. A file body goes out
// chunk by chunk: each chunk is written before the next is read, so a slow client holds
// the reading back and no more than one chunk is in memory. Bytes that lie in a file as
// it stands are sent from the file, as much of the piece as is asked for in one call:
// the kernel moves them through a pipe of 64 KiB, each filled from the page cache and
// sent before the next, so nothing is held here, and a call per 64 KiB would cost a
// fifth of a request's time. Any other bytes are read into memory first. False when the
// connection cannot carry another request.
Task<bool> write_response(tcp::socket& socket, MediaResponse& response, bool head_only,
                          std::unique_ptr<char[]>& chunk) {
  auto& message = response.message;
  if (!response.stream && message.result() != http::status::no_content) {
    message.content_length(message.body().size());
  }
  // HEAD has positioned its stream and needs nothing more of it.
  if (head_only) response.stream.reset();
  const std::string head = serialize_head(message);
  const asio::const_buffer text = head_only ? asio::const_buffer() : asio::buffer(message.body());
  if (!response.stream) co_return co_await send_all(socket, {asio::buffer(head), text});

  const Cork cork(socket);
  if (!co_await send_all(socket, {asio::buffer(head), {}})) co_return false;

  std::uint64_t remaining = response.stream_bytes;
  while (remaining > 0) {
    const auto asked = static_cast<std::size_t>(
        std::min<std::uint64_t>(remaining, std::numeric_limits<std::size_t>::max()));
    // The headers have gone out with the full length; a body that ends early can only
    // be told to the client by closing the connection.
    auto slice = co_await response.stream->file_slice(asked);
    if (!slice) co_return false;
    if (*slice) {
      if ((*slice)->size == 0 || (*slice)->size > asked) co_return false;
      if (!co_await send_file_slice(socket, **slice)) co_return false;
      response.stream->skip((*slice)->size);
      remaining -= (*slice)->size;
      continue;
    }
    const std::size_t want = std::min(asked, kChunkBytes);
    if (!chunk) chunk = std::make_unique<char[]>(kChunkBytes);
    auto read = co_await response.stream->read(std::span<char>(chunk.get(), want));
    if (!read || *read == 0) co_return false;
    if (!co_await send_all(socket, {asio::const_buffer(chunk.get(), *read), {}})) co_return false;
    remaining -= *read;
  }
  co_return true;
}

// Beast refuses a field value that holds a control character, with 400; for the Range
// field the range rules give 416 instead. Each such character of a Range value (lines
// folded into it included) becomes ",", which no single range holds, so the value reads
// as unsatisfiable whatever it was. CR and LF stay: they end lines, and a stray one is
// a malformed request.
void mask_range_controls(std::span<char> head) {
  const std::string_view text(head.data(), head.size());
  bool in_range = false;
  // Field lines follow the request line; the head ends with an empty line.
  for (std::size_t line = text.find("\r\n"); line + 2 < text.size();) {
    line += 2;
    const std::size_t end = text.find("\r\n", line);
    const std::string_view field = text.substr(line, end - line);
    std::size_t value = 0;
    // A folded line (one that begins with white space) continues the field before it.
    if (!field.starts_with(' ') && !field.starts_with('\t')) {
      const std::size_t colon = field.find(':');
      in_range = colon == 5 && beast::iequals(beast::string_view(field.data(), colon), "range");
      value = colon + 1;
    }
    for (std::size_t i = value; in_range && i < field.size(); ++i) {
      const auto byte = static_cast<unsigned char>(field[i]);
      if ((byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') || byte == 0x7f) {
        head[line + i] = ',';
      }
    }
    line = end;
  }
}

// Reads until the buffer holds a request's whole head (or more than a head may take,
// which the parser then refuses), under the idle time limit until the request's first
// byte and the header time limit from then on. False when the connection ended, or ran
// out of time, before any byte of a request came.
Task<bool> read_request_head(tcp::socket& socket, beast::flat_buffer& buffer,
                             RequestDeadlines& deadlines) {
  const int fd = socket.native_handle();
  const RequestTimeouts& timeouts = deadlines.timeouts();
  deadlines.arm(fd, buffer.size() == 0 ? timeouts.idle : timeouts.header);
  std::size_t searched = 0;
  for (;;) {
    const auto bytes = buffer.data();
    const std::string_view data(static_cast<const char*>(bytes.data()), bytes.size());
    if (const auto end = data.find("\r\n\r\n", searched); end != std::string_view::npos) {
      mask_range_controls(std::span<char>(static_cast<char*>(bytes.data()), end + 4));
      co_return true;
    }
    if (data.size() >= kRequestHeadLimit) co_return true;
    searched = data.size() < 3 ? 0 : data.size() - 3;
    error_code ec;
    const std::size_t got =
        co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                        asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(got);
    // A request cut short is the parser's to answer.
    if (ec) co_return buffer.size() > 0;
    if (got > 0 && buffer.size() == got) deadlines.arm(fd, timeouts.header);
  }
}

// The connections being served, counted by the accept loop and by each connection's
// task when it ends.
using ConnectionCount = std::atomic<std::size_t>;

// However a connection's task ends, disarms its deadline, then closes its socket and
// gives back its place. This is the one place that closes, so the deadline is always
// gone before the system can hand the descriptor out again.
struct ConnectionRelease {
  tcp::socket& socket;
  RequestDeadlines& deadlines;
  ConnectionCount& open;
  int fd;
  ~ConnectionRelease() {
    deadlines.disarm(fd);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    open.fetch_sub(1);
  }
};

Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const MediaServerState> state,
                            std::shared_ptr<RequestDeadlines> deadlines,
                            std::shared_ptr<ConnectionCount> open) {
  const int fd = socket.native_handle();
  const ConnectionRelease release{socket, *deadlines, *open, fd};
  beast::flat_buffer buffer;
  std::unique_ptr<char[]> chunk;
  for (;;) {
    if (!co_await read_request_head(socket, buffer, *deadlines)) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kRequestHeadLimit);
    parser.body_limit(kRequestBodyLimit);
    error_code ec;
    // The head is in the buffer: parsed here, it costs no trip through the scheduler
    // (Beast posts the completion of a read that needed no reading). Only a body, or
    // a head cut short, is read on.
    parser.eager(true);
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == http::error::need_more || (!ec && !parser.is_done())) {
      ec = {};
      co_await http::async_read(socket, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    deadlines->disarm(fd);
    if (ec) {
      // A client that closes between requests is the normal end of a connection; a
      // request that cannot be read gets one answer before the connection closes.
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && parser.got_some()) {
        auto response = router_response(http::status::bad_request, "Bad request");
        response.message.keep_alive(false);
        co_await write_response(socket, response, false, chunk);
      }
      break;
    }
    const Request& request = parser.get();
    const bool keep_alive = request.keep_alive();
    MediaResponse response = co_await route_request(*state, request);
    response.message.keep_alive(keep_alive);
    const bool head_only = request.method() == http::verb::head;
    // The stream closes when its answer is done, before the next request is read.
    const bool usable = co_await write_response(socket, response, head_only, chunk);
    if (!usable || !keep_alive) break;
  }
}

// Errors of one pending connection that leave the listener intact.
bool is_connection_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::network_down ||
         ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
         ec == asio::error::operation_not_supported || ec == asio::error::no_protocol_option ||
         ec == asio::error::try_again || ec.value() == EPROTO;
}

// Out of descriptors or memory: accepting works again once some connection closes.
bool is_resource_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

void spawn_detached(const asio::any_io_executor& executor, Task<void> task) {
  // A connection's task handles its own failures; anything escaping ends that task only.
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr) {});
}

Task<void> sleep_for(asio::steady_timer& timer, std::chrono::milliseconds duration) {
  timer.expires_after(duration);
  error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The last descriptors of the process's table, which a connection never takes.
std::size_t kept_descriptors(std::size_t limit) { return std::max<std::size_t>(32, limit / 8); }

// Connections ended to make room that may still be closing, beyond the cap.
constexpr std::size_t kEndingConnections = 32;

// At the cap, once a connection waits to be accepted: true when there is room for it,
// made by ending the wait for a request of the connection whose deadline comes first
// (which then closes while the new one is taken); false after a short pause when no
// connection waits for a request, so that the new one waits in the backlog.
Task<bool> make_room(tcp::acceptor& listener, RequestDeadlines& deadlines,
                     const ConnectionCount& open, std::size_t cap, asio::steady_timer& timer) {
  error_code ec;
  co_await listener.async_wait(tcp::acceptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
  // A failing listener is reported by the accept that follows.
  if (ec || open.load() < cap) co_return true;
  const bool closing = open.load() >= cap + kEndingConnections;
  if (!closing && deadlines.expire_earliest()) co_return true;
  co_await sleep_for(timer, std::chrono::milliseconds(closing ? 1 : 10));
  co_return false;
}

}  // namespace

std::size_t connection_cap(std::size_t wanted, std::size_t descriptor_limit) {
  const std::size_t reserve = std::max<std::size_t>(64, descriptor_limit / 4);
  const std::size_t usable = descriptor_limit > reserve ? descriptor_limit - reserve : 0;
  return std::clamp<std::size_t>(usable / 2, 1, std::max<std::size_t>(wanted, 1));
}

Task<void> serve_media_streams(tcp::acceptor listener,
                               std::shared_ptr<const MediaServerState> state,
                               RequestTimeouts timeouts, std::size_t max_connections) {
  asio::steady_timer pause(listener.get_executor());
  const auto deadlines = std::make_shared<RequestDeadlines>(listener.get_executor(), timeouts);
  const auto open = std::make_shared<ConnectionCount>(0);
  const std::size_t descriptors = support::descriptor_limit();
  const std::size_t cap = connection_cap(max_connections, descriptors);
  // Descriptors are handed out lowest first: one at or above this number means that
  // every one below it is open.
  const std::size_t highest_usable =
      descriptors > kept_descriptors(descriptors) ? descriptors - kept_descriptors(descriptors) : 0;
  for (;;) {
    if (open->load() >= cap && !co_await make_room(listener, *deadlines, *open, cap, pause)) {
      continue;
    }
    error_code ec;
    tcp::socket socket =
        co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && static_cast<std::size_t>(socket.native_handle()) >= highest_usable) {
      error_code ignored;
      socket.close(ignored);
      co_await sleep_for(pause, std::chrono::milliseconds(100));
      continue;
    }
    if (!ec) {
      error_code ignored;
      // Headers and the last part of a body go out at once instead of waiting for the
      // previous segment's acknowledgement.
      socket.set_option(tcp::no_delay(true), ignored);
      socket.non_blocking(true, ignored);
      const auto executor = socket.get_executor();
      open->fetch_add(1);
      spawn_detached(executor, serve_connection(std::move(socket), state, deadlines, open));
      continue;
    }
    if (is_connection_error(ec)) continue;
    if (is_resource_error(ec)) {
      co_await sleep_for(pause, std::chrono::seconds(1));
      continue;
    }
    std::fprintf(stderr, "media stream server stopped: %s\n", ec.message().c_str());
    co_return;
  }
}

Task<MediaResponse> serve_media_file(const MediaServerState& state, std::string_view token,
                                     std::uint64_t torrent_id, std::uint64_t file_id,
                                     const http::fields& headers) {
  if (!token_matches(token, state.media_token)) {
    co_return media_error_response(404, "Media stream not found");
  }
  auto opened = co_await state.media_source->open_file_stream(torrent_id, file_id);
  if (!opened) co_return media_error_response(404, opened.error().to_string());
  std::unique_ptr<engine::FileStream> stream = std::move(*opened);
  const std::uint64_t length = stream->length();

  std::optional<std::string_view> range_header;
  if (const auto found = headers.find(http::field::range); found != headers.end()) {
    range_header = std::string_view(found->value().data(), found->value().size());
  }
  const auto range = parse_range_header(range_header, length);
  if (!range) {
    auto response = media_error_response(416, "Invalid range");
    response.message.set(http::field::content_range, "bytes */" + std::to_string(length));
    co_return response;
  }
  if (auto sought = co_await stream->seek(range->start); !sought) {
    co_return media_error_response(500, sought.error().to_string());
  }
  std::optional<std::string> media_type;
  if (auto type = state.media_source->media_type(torrent_id, file_id)) {
    media_type = std::move(*type);
  }
  MediaResponse response = media_file_response(*range, length, media_type);
  response.stream = std::move(stream);
  co_return response;
}

Task<Result<std::string>> start_media_server(std::shared_ptr<engine::MediaSource> media_source) {
  co_return co_await start_media_server_with_timeouts(std::move(media_source), {});
}

Task<Result<std::string>> start_media_server_with_timeouts(
    std::shared_ptr<engine::MediaSource> media_source, RequestTimeouts timeouts,
    std::size_t max_connections) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return support::fail(ec.message());
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) co_return support::fail(ec.message());

  std::string media_token;
  try {
    media_token = support::random_uuid_simple();
  } catch (const std::exception& error) {
    co_return support::fail(error.what());
  }
  auto state = std::make_shared<const MediaServerState>(
      MediaServerState{media_token, std::move(media_source)});
  spawn_detached(executor, serve_media_streams(std::move(listener), std::move(state), timeouts,
                                               max_connections));
  co_return "http://" + local.address().to_string() + ":" + std::to_string(local.port()) +
      "/media/" + media_token;
}

}  // namespace quillbrook::media_stream
