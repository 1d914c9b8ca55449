/*
 * Turns a request's Range value into one inclusive byte span checked against the file's length.
 * parse_range_header strips the "bytes=" unit, splits at the single dash, reads each side with
 * parse_decimal_u64 and then clamps or rejects the result. A missing header yields the whole file
 * with status 200, and any range it accepts yields 206.
 */
#include "media_stream/range.hpp"

#include <algorithm>
#include <limits>

namespace quillbrook::media_stream {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits only while value <= (max - digit) / 10, so the check runs before the
    // multiply that could wrap.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<ByteRange> parse_range_header(std::optional<std::string_view> header,
                                            std::uint64_t length) {
  // An empty file has no last byte, and length - 1 would wrap, so even a request without a Range
  // header is refused.
  if (length == 0) return std::nullopt;
  if (!header) return ByteRange{0, length - 1, 200};

  // Tab and printable ASCII pass; control bytes, DEL and bytes above 0x7e refuse the range.
  const bool printable = std::ranges::all_of(*header, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte < 0x7f);
  });
  if (!printable) return std::nullopt;

  constexpr std::string_view kUnit = "bytes=";
  if (!header->starts_with(kUnit)) return std::nullopt;
  const std::string_view range = header->substr(kUnit.size());
  if (range.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = range.substr(0, dash);
  const std::string_view last = range.substr(dash + 1);

  std::uint64_t start = 0;
  std::uint64_t end = length - 1;
  if (!first.empty()) {
    const auto from = parse_decimal_u64(first);
    if (!from) return std::nullopt;
    start = *from;
    if (!last.empty()) {
      const auto to = parse_decimal_u64(last);
      if (!to) return std::nullopt;
      // An end past the file is cut to its last byte: for length 1000, "bytes=500-5000" gives 500
      // to 999.
      end = std::min(*to, length - 1);
    }
  } else {
    // A suffix range: the last n bytes.
    const auto suffix = parse_decimal_u64(last);
    if (!suffix || *suffix == 0) return std::nullopt;
    // For length 1000, "bytes=-100" gives 900 to 999, and "bytes=-1500" gives the whole file from
    // 0.
    start = *suffix > length ? 0 : length - *suffix;
  }
  // Refuses a start at or past the end, as "bytes=1000-" for length 1000, and a reversed pair, as
  // "bytes=9-3".
  if (start >= length || end < start) return std::nullopt;
  return ByteRange{start, end, 206};
}

}  // namespace quillbrook::media_stream
