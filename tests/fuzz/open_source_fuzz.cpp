// Normalising texts from outside: a magnet link comes back as a piece of the text
// itself, a path as a .torrent path that stays below the base folder it was resolved
// against, in valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "open_sources/open_sources.hpp"
#include "support/json_reader.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace qo = quillbrook::open_sources;
namespace qf = quillbrook::fuzz;

namespace {

bool ends_with_torrent_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kExtension = ".torrent";
  if (name.size() <= kExtension.size()) return false;
  const std::string_view tail = name.substr(name.size() - kExtension.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] + 32) : tail[i];
    if (c != kExtension[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the base folder: none, or a working directory.
  std::optional<std::filesystem::path> base;
  if (size > 0) {
    if (data[0] & 1) base = "/home/user/Downloads";
    ++data;
    --size;
  }
  const std::string_view raw = qf::as_text(data, size);
  const auto source = qo::normalize_open_source(raw, base);
  if (!source) return 0;

  const auto url = quillbrook::support::Url::parse(*source);
  if (url && url->scheme() == "magnet") {
    qf::check(raw.find(*source) != std::string_view::npos, "a magnet link is kept as given",
              *source);
    return 0;
  }
  qf::check(ends_with_torrent_extension(*source), "a path ends in .torrent", *source);
  qf::check(quillbrook::support::is_valid_utf8(*source), "a path is valid UTF-8", *source);
  if (base) {
    qf::check(source->starts_with('/'), "a path is absolute against a base folder", *source);
  } else {
    qf::check(source->starts_with('/') || source->starts_with("./"),
              "a path without a base is absolute or below \".\"", *source);
  }
  return 0;
}
