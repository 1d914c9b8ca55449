/*
 * Strict UTF-8 reading and writing: decode_utf8_char reads one code point from the length class of
 * its lead byte, is_valid_utf8 walks a whole text by decoding one code point after another, and
 * append_utf8 writes the reverse bit pattern.
 */
#include "support/utf8.hpp"

namespace quillbrook::support {

std::expected<Utf8Char, Utf8Error> decode_utf8_char(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return Utf8Char{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  // The second byte's range is what rules out overlong forms (after 0xE0 and 0xF0),
  // surrogates (after 0xED) and values above U+10FFFF (after 0xF4).
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    value = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    // Continuation bytes 0x80-0xBF, the overlong leads 0xC0 and 0xC1, and every lead from 0xF5 up
    // fail on their own byte.
    return std::unexpected(Utf8Error{1});
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size() || byte(at + i) < low || byte(at + i) > high) {
      // The error length counts the bytes already accepted, lead included: "\xE2\x82" at the end
      // of the text fails with length 2.
      return std::unexpected(Utf8Error{i});
    }
    // Six payload bits come from each byte: E2 82 AC gives 2, then 0x82, then 0x20AC.
    value = (value << 6) | (byte(at + i) & 0x3f);
    // Only the second byte has a narrowed range; every later byte takes any continuation byte.
    low = 0x80;
    high = 0xbf;
  }
  return Utf8Char{value, length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_utf8_char(text, at);
    // Each step moves ahead by at least one byte, and an empty text counts as valid.
    if (!decoded) return false;
    at += decoded->length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    // Example: U+00E9 gives 0xC3 0xA9.
    out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  }
}

}  // namespace quillbrook::support
