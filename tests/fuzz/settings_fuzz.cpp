// The record reader on the text of "settings.json": what it reads is written in both
// forms and reads back equal; what it refuses names a place inside the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/reader_position.hpp"
#include "storage/settings.hpp"

namespace qs = quillbrook::storage;
namespace qf = quillbrook::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qf::as_text(data, size);
  const auto settings = qs::read_settings_json(text);
  if (!settings) {
    qf::check_position_inside(settings.error().to_string(), text);
    return 0;
  }
  for (const std::string& written :
       {qs::write_settings_pretty_json(*settings), qs::write_settings_json(*settings)}) {
    const auto again = qs::read_settings_json(written);
    qf::check(again.has_value(), "written settings read back", written);
    qf::check(*again == *settings, "settings read back equal", written);
  }
  return 0;
}
