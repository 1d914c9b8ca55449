/*
 * Table test of parse_range_header: each case gives an optional Range value and a resource length,
 * and expects either a ByteRange or nothing. The third field of ByteRange is 200 when there is no
 * header and 206 when there is one. Only a single range in exactly the lower-case "bytes=" form is
 * accepted, with no whitespace and with at most one leading plus on a number.
 */
#include "media_stream/range.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillbrook::media_stream {
namespace {

struct RangeCase {
  std::optional<std::string> header;
  std::uint64_t length;
  std::optional<ByteRange> expected;
};

TEST(ParseRangeHeaderTest, ReadsSingleByteRangesAgainstTheLength) {
  const std::optional<ByteRange> kAbsent;
  // Worked cases: "bytes=-100" on 1000 bytes is 900 to 999, and an end past the file is cut to
  // 999. 18446744073709551615 still parses and is cut, while 18446744073709551616 does not fit in
  // 64 bits and is refused. A length of 0 refuses even the case without a header.
  const RangeCase cases[] = {
      {std::nullopt, 1000, ByteRange{0, 999, 200}},
      {"bytes=0-", 1000, ByteRange{0, 999, 206}},
      {"bytes=100-199", 1000, ByteRange{100, 199, 206}},
      {"bytes=990-5000", 1000, ByteRange{990, 999, 206}},
      {"bytes=-100", 1000, ByteRange{900, 999, 206}},
      {"bytes=-5000", 1000, ByteRange{0, 999, 206}},
      {"bytes=-1000", 1000, ByteRange{0, 999, 206}},
      {"bytes=-0", 1000, kAbsent},
      {"bytes=1000-", 1000, kAbsent},
      {"bytes=999-", 1000, ByteRange{999, 999, 206}},
      {"bytes=5-3", 1000, kAbsent},
      {"bytes=0-1,5-9", 1000, kAbsent},
      {"bytes= 0-9", 1000, kAbsent},
      {"bytes=0-9 ", 1000, kAbsent},
      {"bytes=0 -9", 1000, kAbsent},
      {"bytes=\t0-9", 1000, kAbsent},
      {"bytes=a-9", 1000, kAbsent},
      {"bytes=0-9a", 1000, kAbsent},
      {"Bytes=0-9", 1000, kAbsent},
      {"items=0-9", 1000, kAbsent},
      {"bytes=", 1000, kAbsent},
      {"bytes=-", 1000, kAbsent},
      {"bytes=5", 1000, kAbsent},
      {"bytes=+5-9", 1000, ByteRange{5, 9, 206}},
      {"bytes=++5-9", 1000, kAbsent},
      {"bytes=+-9", 1000, kAbsent},
      {"bytes=-+100", 1000, ByteRange{900, 999, 206}},
      {"bytes=-5-9", 1000, kAbsent},
      {"bytes=0-0", 1000, ByteRange{0, 0, 206}},
      {"bytes=0-18446744073709551615", 1000, ByteRange{0, 999, 206}},
      {"bytes=0-18446744073709551616", 1000, kAbsent},
      {"bytes=18446744073709551615-", 1000, kAbsent},
      {"bytes=-18446744073709551616", 1000, kAbsent},
      {"bytes=0-9\xc3\xa9", 1000, kAbsent},
      {"bytes=0-", 1, ByteRange{0, 0, 206}},
      {"bytes=0-", 0, kAbsent},
      {std::nullopt, 0, kAbsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(no Range header)") + " of " + std::to_string(c.length));
    // The string_view points into the case's own string, which outlives the call.
    const auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(parse_range_header(header, c.length), c.expected);
  }
}

}  // namespace
}  // namespace quillbrook::media_stream
