#pragma once
// A refusal of the record reader ends with " at line L column C"; the place must lie
// inside the text that was read (column C of line L, counted from 0, at most the
// line's length).

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"

namespace quillbrook::fuzz {

inline void check_position_inside(const std::string& message, std::string_view text) {
  const auto at = message.rfind(" at line ");
  check(at != std::string::npos, "a refusal names its place", message);
  const std::string_view place = std::string_view(message).substr(at + 9);
  std::size_t line = 0, column = 0;
  const auto [line_end, line_error] =
      std::from_chars(place.data(), place.data() + place.size(), line);
  const std::string_view rest(line_end, place.data() + place.size() - line_end);
  check(line_error == std::errc() && rest.starts_with(" column "), "a refusal names its line",
        message);
  const auto [column_end, column_error] =
      std::from_chars(rest.data() + 8, rest.data() + rest.size(), column);
  check(column_error == std::errc() && column_end == rest.data() + rest.size(),
        "a refusal names its column", message);

  check(line >= 1, "lines count from 1", message);
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const auto newline = text.find('\n', start);
    check(newline != std::string_view::npos, "the line is inside the text", message);
    start = newline + 1;
  }
  const auto newline = text.find('\n', start);
  const std::size_t length = (newline == std::string_view::npos ? text.size() : newline) - start;
  check(column <= length, "the column is inside its line", message);
}

}  // namespace quillbrook::fuzz
