#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quillbrook::support {
namespace {

// The text decoded step by step: "U+XXXX" for a code point, "!N" for N bytes that do
// not form one.
std::string steps_of(std::string_view text) {
  std::string out;
  char step[16];
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_utf8_char(text, at);
    if (decoded) {
      std::snprintf(step, sizeof step, "U+%04X", static_cast<unsigned>(decoded->code_point));
    } else {
      std::snprintf(step, sizeof step, "!%zu", decoded.error().length);
    }
    out += (out.empty() ? "" : " ") + std::string(step);
    at += decoded ? decoded->length : decoded.error().length;
  }
  return out;
}

TEST(Utf8, DecodesStrictly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"caf\xc3\xa9", "U+0063 U+0061 U+0066 U+00E9"},
      // The first and last code point of each length.
      {std::string("\0", 1), "U+0000"},
      {"\x7f", "U+007F"},
      {"\xc2\x80 \xdf\xbf", "U+0080 U+0020 U+07FF"},
      {"\xe0\xa0\x80 \xef\xbf\xbf", "U+0800 U+0020 U+FFFF"},
      {"\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", "U+10000 U+0020 U+10FFFF"},
      // Around the surrogates.
      {"\xed\x9f\xbf\xee\x80\x80", "U+D7FF U+E000"},
      {"\xed\xa0\x80", "!1 !1 !1"},
      {"\xed\xbf\xbf", "!1 !1 !1"},
      // Overlong forms of "/" and of the last code point of the shorter length.
      {"\xc0\xaf", "!1 !1"},
      {"\xc1\xbf", "!1 !1"},
      {"\xe0\x80\xaf", "!1 !1 !1"},
      {"\xe0\x9f\xbf", "!1 !1 !1"},
      {"\xf0\x80\x80\xaf", "!1 !1 !1 !1"},
      {"\xf0\x8f\xbf\xbf", "!1 !1 !1 !1"},
      // Past U+10FFFF, and bytes that never start a sequence.
      {"\xf4\x90\x80\x80", "!1 !1 !1 !1"},
      {"\xf5\x80\x80\x80", "!1 !1 !1 !1"},
      {"\xf8\x88\x80\x80\x80", "!1 !1 !1 !1 !1"},
      {"\xfe\xff", "!1 !1"},
      {"\x80\xbf", "!1 !1"},
      // A sequence cut short counts as one error up to where it breaks off.
      {"\xe6\x97", "!2"},
      {"\xe6\x97"
       "A",
       "!2 U+0041"},
      {"\xf0\x9f\x98", "!3"},
      {"\xf0\x9f\x98\xf0\x9f\x98\x80", "!3 U+1F600"},
      {"\xc3"
       "A",
       "!1 U+0041"},
  };
  for (const auto& [text, steps] : cases) {
    EXPECT_EQ(steps_of(text), steps) << text;
    EXPECT_EQ(is_valid_utf8(text), steps.find('!') == std::string::npos) << text;
  }
}

TEST(Utf8, EncodesWhatItDecodes) {
  for (const char32_t code_point : {0x0u, 0x41u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0xd7ffu, 0xe000u,
                                    0xfffdu, 0xffffu, 0x10000u, 0x1f600u, 0x10ffffu}) {
    std::string bytes;
    append_utf8(bytes, code_point);
    const auto decoded = decode_utf8_char(bytes, 0);
    ASSERT_TRUE(decoded) << std::hex << static_cast<unsigned>(code_point);
    EXPECT_EQ(decoded->code_point, code_point);
    EXPECT_EQ(decoded->length, bytes.size());
  }
}

}  // namespace
}  // namespace quillbrook::support
