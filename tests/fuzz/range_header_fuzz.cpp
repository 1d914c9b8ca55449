// Range headers against a file length taken from the input: an accepted range lies
// inside the file, and written back as "bytes=start-end" it reads the same.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "media_stream/range.hpp"

namespace qm = quillbrook::media_stream;
namespace qf = quillbrook::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes give the length; small lengths are as likely as huge ones.
  std::uint64_t length = 0;
  if (size >= 8) {
    std::memcpy(&length, data, 8);
    data += 8;
    size -= 8;
  }
  if (length >> 63) length &= 0xFFFF;
  const std::string_view header = qf::as_text(data, size);

  const auto whole = qm::parse_range_header(std::nullopt, length);
  qf::check(length == 0 ? !whole : whole == qm::ByteRange{0, length - 1, 200},
            "without a header the whole file", header);

  const auto range = qm::parse_range_header(header, length);
  if (!range) return 0;
  qf::check(range->status == 206, "a range answers 206", header);
  qf::check(range->start <= range->end && range->end < length, "the range lies inside the file",
            header);
  const std::string written =
      "bytes=" + std::to_string(range->start) + "-" + std::to_string(range->end);
  qf::check(qm::parse_range_header(written, length) == range, "a range written back reads the same",
            written);
  return 0;
}
