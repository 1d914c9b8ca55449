#pragma once
// A plain-socket HTTP/1.1 client for 127.0.0.1 that shows a response exactly as it came:
// status, every header in order, body bytes. Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillbrook::media_stream::testing {

struct RawResponse {
  int status = 0;
  // "Name: value" lines in the order they were sent, each followed by "\n".
  std::string headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

class RawHttpClient {
 public:
  explicit RawHttpClient(std::uint16_t port,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  // Sends a request with "Host" and the extra header lines ("Name: value"), then reads
  // one response; its body is read by Content-Length unless `method` is HEAD.
  RawResponse request(std::string_view method, std::string_view target,
                      const std::vector<std::string>& extra_headers = {});

  void send(std::string_view bytes);
  // Reads the status line and headers only; the body stays in the socket.
  RawResponse read_head();
  // Up to `count` more body bytes; fewer when the server closes first.
  std::string read_body(std::size_t count);
  // True when the server has closed the connection (after any remaining bytes).
  bool closed_by_server();
  void close();

 private:
  bool fill();

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

}  // namespace quillbrook::media_stream::testing
