/*
 * Maps a file name to a media type by the text after its last dot. The folder part is dropped, the
 * extension is lower-cased, and the result is found by binary search in a constant table kept
 * sorted by extension. A compile-time check keeps that order.
 */
#include "engine/media_types.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace quillbrook::engine {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Sorted by extension for a binary search.
constexpr auto kMediaTypes = std::to_array<Entry>({
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"aac", "audio/aac"},
    {"ac3", "audio/ac3"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"ape", "audio/x-ape"},
    {"ass", "text/x-ssa"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"dts", "audio/vnd.dts"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"iso", "application/x-iso9660-image"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"m2ts", "video/mp2t"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4b", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mka", "audio/x-matroska"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp2", "audio/mpeg"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mts", "video/mp2t"},
    {"nfo", "text/plain"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rar", "application/vnd.rar"},
    {"srt", "application/x-subrip"},
    {"ssa", "text/x-ssa"},
    {"sub", "text/plain"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/mp2t"},
    {"txt", "text/plain"},
    {"vtt", "text/vtt"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
});

// Stops the build if an entry is put out of order, since lower_bound would then miss entries.
static_assert(std::ranges::is_sorted(kMediaTypes, {}, &Entry::first));

}  // namespace

std::optional<std::string_view> media_type_for_name(std::string_view file_name) {
  const auto slash = file_name.rfind('/');
  // Only the last path component counts, so a dot in a folder name, as in "a.b/readme", gives no
  // extension.
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  // There is no extension for a name without a dot, for a name whose only dot leads it (such as
  // ".mkv"), or for a trailing dot.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return std::nullopt;
  std::string extension(file_name.substr(dot + 1));
  // Each char goes through unsigned char because std::tolower needs a non-negative value. For
  // example, "Film.MKV" becomes "mkv", which finds video/x-matroska.
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto it =
      std::ranges::lower_bound(kMediaTypes, std::string_view(extension), {}, &Entry::first);
  // lower_bound gives the first entry not below the key, so the match must still be exact. For
  // example, "mp" lands on "mp2" and answers nullopt.
  if (it == kMediaTypes.end() || it->first != extension) return std::nullopt;
  return it->second;
}

}  // namespace quillbrook::engine
