/*
 * Builds the MediaResponse values the server sends. with_status sets HTTP/1.1 and the status code.
 * Error answers and the pre-flight answer share the same CORS headers. A file answer sets the
 * range headers and stream_bytes but leaves the stream for the caller to attach. Router answers
 * carry plain text and no CORS headers.
 */
#include "media_stream/responses.hpp"

#include <boost/beast/http/field.hpp>

namespace quillbrook::media_stream {

namespace {

constexpr char kPlainText[] = "text/plain; charset=utf-8";
constexpr char kMethods[] = "GET, HEAD, OPTIONS";

MediaResponse with_status(unsigned status) {
  MediaResponse response;
  // 11 is Beast's encoding of HTTP/1.1.
  response.message.version(11);
  response.message.result(status);
  return response;
}

void add_cors_methods(http::fields& fields) {
  fields.set(http::field::access_control_allow_origin, "*");
  fields.set(http::field::access_control_allow_methods, kMethods);
  // Allowing the Range request header lets a cross-origin player's ranged fetch pass the
  // pre-flight check.
  fields.set(http::field::access_control_allow_headers, "Range");
}

}  // namespace

MediaResponse media_error_response(std::uint16_t status, std::string message) {
  MediaResponse response = with_status(status);
  response.message.set(http::field::content_type, kPlainText);
  add_cors_methods(response.message);
  // Content-Length is not set here; the server's writer takes it from the body size.
  response.message.body() = std::move(message);
  return response;
}

MediaResponse media_preflight() {
  MediaResponse response = with_status(204);
  add_cors_methods(response.message);
  return response;
}

MediaResponse media_file_response(const ByteRange& range, std::uint64_t length,
                                  const std::optional<std::string>& media_type) {
  MediaResponse response = with_status(range.status);
  auto& fields = response.message;
  fields.set(http::field::accept_ranges, "bytes");
  fields.set(http::field::cache_control, "no-store");
  fields.set(http::field::access_control_allow_origin, "*");
  // Without this list, a cross-origin script could not read these headers.
  fields.set(http::field::access_control_expose_headers,
             "Accept-Ranges, Content-Length, Content-Range");
  // The range is inclusive: 500 to 999 is 500 bytes, and 0 to 999 of a 1000-byte file is 1000.
  const std::uint64_t content_length = range.end - range.start + 1;
  fields.set(http::field::content_length, std::to_string(content_length));
  if (range.status == 206) {
    // For example "bytes 500-999/1000". A 200 answer covers the whole file and gets no
    // Content-Range.
    fields.set(http::field::content_range, "bytes " + std::to_string(range.start) + "-" +
                                               std::to_string(range.end) + "/" +
                                               std::to_string(length));
  }
  if (media_type) fields.set(http::field::content_type, *media_type);
  // The writer sends exactly this many bytes from the stream, matching Content-Length.
  response.stream_bytes = content_length;
  return response;
}

MediaResponse router_response(http::status status, std::string_view text) {
  MediaResponse response = with_status(static_cast<unsigned>(status));
  response.message.set(http::field::content_type, kPlainText);
  response.message.body() = std::string(text);
  return response;
}

}  // namespace quillbrook::media_stream
