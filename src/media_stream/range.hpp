#pragma once
// Single byte ranges of a request's Range header, read against a file's length.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillbrook::media_stream {

// The bytes to send: `start` to `end` inclusive, with 200 for the whole file (no Range
// header) or 206 for a range.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint16_t status = 200;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Absent when the request cannot be served as asked: an empty file, a unit other than
// "bytes", several ranges, white space, malformed numbers or a range outside the file.
// A request without a Range header (`header` absent) gets the whole file.
std::optional<ByteRange> parse_range_header(std::optional<std::string_view> header,
                                            std::uint64_t length);

// An unsigned decimal number within 64 bits: digits only, one leading "+" allowed.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace quillbrook::media_stream
