#include "torrent_creator/request_checks.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include "support/paths.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"
#include "torrent_creator/metainfo_text.hpp"

namespace quillbrook::torrent_creator {

using support::Error;
using support::fail;

namespace {

constexpr std::size_t kMaxTrackers = 64;
constexpr std::size_t kMaxTrackerBytes = 2048;

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Bytes that are not UTF-8 are never white space: trimming stops at them.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = support::decode_utf8_char(text, begin);
    if (!decoded || !is_white_space(decoded->code_point)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    const auto decoded = support::decode_utf8_char(text, start);
    if (!decoded || start + decoded->length != end || !is_white_space(decoded->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_control_character(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// A path text with a NUL in it cannot name a file: the system would see a shorter one.
bool names_a_file(std::string_view path) { return path.find('\0') == std::string_view::npos; }

bool has_torrent_extension(std::string_view path) {
  const auto components = path_components(path);
  if (components.empty() || components.back() == "..") return false;
  const std::string_view name = components.back();
  const std::size_t dot = name.rfind('.');
  // A dot that starts the name begins no extension (".torrent" has none).
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "torrent";
}

// The folder that holds the last component; nullopt for the root.
std::optional<std::string> parent_folder(std::string_view path) {
  const auto components = path_components(path);
  if (components.empty()) return std::nullopt;
  std::string parent = "/";
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (i) parent += '/';
    parent.append(components[i]);
  }
  return parent;
}

Result<void> check_source_on_disk(const std::string& source) {
  struct stat info {};
  if (!names_a_file(source)) {
    return fail(Error::from_errno(EINVAL).context("The selected source is not readable"));
  }
  if (::stat(source.c_str(), &info) != 0) {
    return fail(Error::from_errno(errno).context("The selected source is not readable"));
  }
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
    return fail("Select a regular file or folder");
  if (S_ISDIR(info.st_mode)) {
    DIR* dir = ::opendir(source.c_str());
    if (!dir) return fail(Error::from_errno(errno));
    bool any = false;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") {
        any = true;
        break;
      }
    }
    ::closedir(dir);
    if (!any) return fail("The selected folder is empty");
  }
  return {};
}

// A path whose text ends in a separator, or in a "." component, names a folder:
// no file can be written under that name.
bool names_a_folder(std::string_view path) {
  const std::string_view last = path.substr(path.rfind('/') + 1);
  return last.empty() || last == ".";
}

Result<void> check_output_location(const std::string& source, const std::string& output) {
  if (!has_torrent_extension(output)) return fail("The output filename must end in .torrent");
  if (same_path(source, output)) return fail("The torrent file cannot replace its source");
  // Refused here, before the content is hashed, rather than by the write after it.
  if (names_a_folder(output)) return fail("The output filename must end in .torrent");
  const auto parent = parent_folder(output);
  if (!parent) return fail("The output location has no parent folder");
  struct stat info {};
  if (!names_a_file(*parent) || ::stat(parent->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail("The output folder does not exist");
  }
  return {};
}

}  // namespace

Result<std::string> validate_absolute_path(std::string_view path, std::string_view label) {
  if (!support::is_absolute_path(path))
    return fail(std::string(label) + " must be an absolute path");
  if (support::has_parent_component(path)) {
    return fail(std::string(label) + " cannot contain parent traversal");
  }
  return std::string(path);
}

bool same_path(std::string_view a, std::string_view b) {
  return support::is_absolute_path(a) == support::is_absolute_path(b) &&
         path_components(a) == path_components(b);
}

Result<std::vector<std::string>> normalize_trackers(const std::vector<std::string>& trackers) {
  if (trackers.size() > kMaxTrackers) return fail("A torrent can contain at most 64 trackers");
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  out.reserve(trackers.size());
  for (const auto& entry : trackers) {
    const std::string_view tracker = trim_white_space(entry);
    if (tracker.empty()) continue;
    if (tracker.size() > kMaxTrackerBytes) return fail("A tracker URL is too long");
    // The URL parser drops tabs and line feeds and escapes other control characters,
    // but the user's text is what is written, and other clients drop or cut a URL
    // that holds one.
    if (std::ranges::any_of(tracker, is_control_character)) {
      return fail(Error("control character in URL").context("Invalid tracker URL"));
    }
    auto url = support::Url::parse(tracker);
    if (!url) return fail(std::move(url.error()).context("Invalid tracker URL"));
    const std::string& scheme = url->scheme();
    const bool known_scheme = scheme == "udp" || scheme == "http" || scheme == "https";
    // An empty host ("udp:///announce") names no tracker either.
    if (!known_scheme || !url->has_host() || url->host()->empty()) {
      return fail("Trackers must use udp, http, or https URLs");
    }
    // `seen` points into the request's own texts, which outlive this loop.
    if (seen.insert(tracker).second) out.emplace_back(tracker);
  }
  return out;
}

Result<CheckedRequest> check_request(const CreateTorrentRequest& request) {
  auto source = validate_absolute_path(request.source_path, "Source");
  if (!source) return fail(std::move(source.error()));
  auto output = validate_absolute_path(request.output_path, "Output");
  if (!output) return fail(std::move(output.error()));
  if (auto checked = check_source_on_disk(*source); !checked)
    return fail(std::move(checked.error()));
  if (auto checked = check_output_location(*source, *output); !checked) {
    return fail(std::move(checked.error()));
  }
  auto trackers = normalize_trackers(request.trackers);
  if (!trackers) return fail(std::move(trackers.error()));
  return CheckedRequest{std::move(*source), std::move(*output), std::move(*trackers)};
}

}  // namespace quillbrook::torrent_creator
