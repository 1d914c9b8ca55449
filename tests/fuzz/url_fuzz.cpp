// The URL parser: a parsed URL serialises to printable ASCII that parses again to the
// same URL (the standard's serialisation is idempotent), and its scheme is lower case.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "support/url.hpp"

namespace qs = quillbrook::support;
namespace qf = quillbrook::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qf::as_text(data, size);
  const auto url = qs::Url::parse(input);
  // Refused input has nothing more to check; only a parsed URL must keep the properties below.
  if (!url) return 0;
  const std::string text = url->serialize();
  // Bytes 0x20 to 0x7e only, so no control character, DEL or byte of a multibyte character is left
  // after serialising.
  qf::check(std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f; }),
            "a serialised URL is printable ASCII", text);
  qf::check(std::ranges::none_of(url->scheme(), [](char c) { return c >= 'A' && c <= 'Z'; }),
            "the scheme is lower case", text);
  const auto again = qs::Url::parse(text);
  qf::check(again.has_value(), "a serialised URL parses again", text);
  // The message shows the second serialisation, so it can be set beside `text`.
  qf::check(again->serialize() == text, "serialising is idempotent", again->serialize());
  qf::check(again->scheme() == url->scheme() && again->host() == url->host() &&
                again->port() == url->port() && again->path() == url->path() &&
                again->query() == url->query() && again->fragment() == url->fragment(),
            "the parts survive serialising", text);
  // Special schemes other than file must keep a non-empty host; a file URL may have none.
  if (url->is_special() && url->scheme() != "file") {
    qf::check(url->has_host() && !url->host()->empty(), "a special URL has a host", text);
  }
  return 0;
}
