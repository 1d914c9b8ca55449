#include "engine/source_validation.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "support/paths.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace quillbrook::engine {

namespace {

// Unicode's White_Space property.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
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

// Bytes that are not UTF-8 (overlong forms and surrogates included) are never white
// space: trimming stops at them and leaves them to the URL parser.
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = support::decode_utf8_char(text, begin);
    if (!decoded || !is_unicode_whitespace(decoded->code_point)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    const auto decoded = support::decode_utf8_char(text, start);
    if (!decoded || start + decoded->length != end || !is_unicode_whitespace(decoded->code_point))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

support::Result<void> validate_torrent_source(const TorrentSource& source) {
  if (source.kind == TorrentSourceKind::File) return validate_file_source(source.value);
  return validate_magnet_source(source.value);
}

}  // namespace quillbrook::engine
