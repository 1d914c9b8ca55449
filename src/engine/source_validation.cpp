#include "engine/source_validation.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "support/paths.hpp"
#include "support/url.hpp"

namespace quillbrook::engine {

namespace {

// Unicode's White_Space property.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point that starts at `at`; its length in `size`. Bytes that do not
// form a sequence count as one non-space unit.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& size) {
  const auto byte = static_cast<unsigned char>(text[at]);
  std::size_t length = byte < 0x80           ? 1
                       : (byte >> 5) == 0x6  ? 2
                       : (byte >> 4) == 0xE  ? 3
                       : (byte >> 3) == 0x1E ? 4
                                             : 0;
  if (length == 0 || at + length > text.size()) {
    size = 1;
    return 0xFFFD;
  }
  char32_t value = length == 1 ? byte : byte & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) {
      size = 1;
      return 0xFFFD;
    }
    value = (value << 6) | (next & 0x3F);
  }
  size = length;
  return value;
}

// The start of the last code point that ends at `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  return start;
}

// The extension by this rule: the text after the last "." of the file name; a name
// that starts with "." and has no other "." has none.
std::optional<std::string_view> extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

support::Result<void> validate_file_source(const std::string& path) {
  if (!support::is_absolute_path(path) || extension_of(path) != std::string_view("torrent")) {
    return support::fail("Select an absolute .torrent file path");
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return support::fail(support::Error::from_errno(errno).context("Torrent file is not readable"));
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxTorrentFileBytes) {
    return support::fail("Torrent metadata exceeds the 10 MB safety limit");
  }
  return {};
}

support::Result<void> validate_magnet_source(std::string_view value) {
  if (value.size() > kMaxMagnetBytes) return support::fail("Magnet link is too long");
  auto url = support::Url::parse(trim_unicode_whitespace(value));
  if (!url) return support::fail(std::move(url.error()).context("Invalid magnet link"));
  bool has_xt = false;
  if (url->scheme() == "magnet" && url->query()) {
    for (const auto& [key, ignored] : support::parse_form_pairs(*url->query())) {
      if (key == "xt") {
        has_xt = true;
        break;
      }
    }
  }
  if (!has_xt) return support::fail("Magnet link must contain an xt info hash");
  return {};
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t size = 0;
    if (!is_unicode_whitespace(decode_at(text, begin, size))) break;
    begin += size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    std::size_t size = 0;
    const char32_t c = decode_at(text, start, size);
    if (start + size != end || !is_unicode_whitespace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

support::Result<void> validate_torrent_source(const commands::TorrentSource& source) {
  if (source.kind == commands::TorrentSourceKind::File) return validate_file_source(source.value);
  return validate_magnet_source(source.value);
}

}  // namespace quillbrook::engine
