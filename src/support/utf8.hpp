#pragma once
// UTF-8, read strictly and in one place: no overlong forms, no surrogates, nothing
// above U+10FFFF. What becomes of bytes that are not UTF-8 (replaced, refused,
// escaped, percent-encoded) is each caller's own rule, chosen where it is used.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quillbrook::support {

struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;  // bytes taken from the text
};

// Bytes that do not form a code point. `length` (at least 1) covers the longest start
// of a well-formed sequence found there, the bytes that a decoder replacing as
// browsers do turns into one U+FFFD.
struct Utf8Error {
  std::size_t length = 1;
};

// The code point that starts at `text[at]`; `at` must lie inside the text.
std::expected<Utf8Char, Utf8Error> decode_utf8_char(std::string_view text, std::size_t at);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Appends the code point's UTF-8 bytes; `code_point` is at most U+10FFFF.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace quillbrook::support
