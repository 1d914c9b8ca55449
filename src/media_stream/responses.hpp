#pragma once
// The answers of the media stream server: what goes out for a file, for the CORS
// pre-flight and for errors. Headers are added in the order in which they are sent.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/file_stream.hpp"
#include "media_stream/range.hpp"

namespace quillbrook::media_stream {

namespace http = boost::beast::http;

// A response ready to send: status and headers in `message` with an in-memory body
// (errors, pre-flight, the router's own answers), or, when `stream` is set, a file
// stream positioned at the first byte whose next `stream_bytes` bytes are the body.
struct MediaResponse {
  http::response<http::string_body> message;
  std::unique_ptr<engine::FileStream> stream;
  std::uint64_t stream_bytes = 0;
};

// Status with the message as UTF-8 text and the CORS headers a player needs to read it.
MediaResponse media_error_response(std::uint16_t status, std::string message);

// 204 for OPTIONS: the methods and request header a player's cross-origin fetch uses.
MediaResponse media_preflight();

// The headers of a file answer for `range` of a file of `length` bytes; Content-Type
// only when `media_type` is known. The caller attaches the stream.
MediaResponse media_file_response(const ByteRange& range, std::uint64_t length,
                                  const std::optional<std::string>& media_type);

// A short plain-text answer of the router itself (bad ids, other methods, other paths).
MediaResponse router_response(http::status status, std::string_view text);

}  // namespace quillbrook::media_stream
