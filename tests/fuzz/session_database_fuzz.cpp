// The record reader on the text of "session.json": what it reads is written and reads
// back equal, and writing that again gives the same text; what it refuses names a
// place inside the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/session_database.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/reader_position.hpp"

namespace qe = quillbrook::engine;
namespace qf = quillbrook::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qf::as_text(data, size);
  const auto database = qe::read_session_database_json(text);
  if (!database) {
    qf::check_position_inside(database.error().to_string(), text);
    return 0;
  }
  const std::string written = qe::write_session_database_json(*database);
  const auto again = qe::read_session_database_json(written);
  qf::check(again.has_value(), "a written session database reads back", written);
  qf::check(*again == *database, "a session database reads back equal", written);
  qf::check(qe::write_session_database_json(*again) == written,
            "a session database is written the same way twice", written);
  return 0;
}
