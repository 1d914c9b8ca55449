/*
 * Table-driven tests of the checks a torrent source passes before use, and of the media type
 * lookup by file name. Each source case goes through validate_torrent_source by way of check,
 * which turns the result into "ok" or the error's text, so every expectation is one string
 * comparison. File cases need real files inside the sandbox folder from dir(); magnet and media
 * cases use no files.
 */
#include "engine/source_validation.hpp"

#include <gtest/gtest.h>

#include "engine/media_types.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::engine {
namespace {

// The fixture adds nothing of its own; it exists so dir() gives each test a folder to write into.
class SourceValidation : public testing::Sandbox {};

// Folding success into "ok" lets valid and refused inputs share one table of expected strings.
std::string check(TorrentSourceKind kind, const std::string& value) {
  auto result = validate_torrent_source(TorrentSource{kind, value});
  return result ? "ok" : result.error().to_string();
}

TEST_F(SourceValidation, FileSources) {
  const auto folder = dir();
  testing::write_file(folder / "a.torrent", "d4:infod4:name1:xee");
  // Together with the next file, this pins the boundary: exactly kMaxTorrentFileBytes passes and
  // one byte more is refused.
  testing::write_file(folder / "exact.torrent", std::string(kMaxTorrentFileBytes, 'x'));
  testing::write_file(folder / "over.torrent", std::string(kMaxTorrentFileBytes + 1, 'x'));
  testing::write_file(folder / "A.TORRENT", "x");
  // A directory with the right name passes validation here; only reading it fails, later.
  std::filesystem::create_directories(folder / "dir.torrent");
  const std::pair<std::string, std::string> cases[] = {
      {(folder / "a.torrent").string(), "ok"},
      {(folder / "exact.torrent").string(), "ok"},
      {(folder / "dir.torrent").string(), "ok"},  // fails later, when it is read
      {(folder / "over.torrent").string(), "Torrent metadata exceeds the 10 MB safety limit"},
      {(folder / "A.TORRENT").string(), "Select an absolute .torrent file path"},
      {(folder / ".torrent").string(), "Select an absolute .torrent file path"},
      {(folder / "a.torrent.bak").string(), "Select an absolute .torrent file path"},
      {"a.torrent", "Select an absolute .torrent file path"},
      {(folder / "missing.torrent").string(),
       "Torrent file is not readable: No such file or directory"},
  };
  // Streaming the path into each expectation names the case that failed.
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(check(TorrentSourceKind::File, path), expected) << path;
}

TEST(MagnetValidation, Cases) {
  const std::string xt = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  // The "&dn=" key plus letters brings the link to exactly kMaxMagnetBytes; the 4 subtracted is
  // the length of "&dn=". With xt at 60 characters, the padding is kMaxMagnetBytes - 64 letters.
  const std::string padded = xt + "&dn=" + std::string(kMaxMagnetBytes - xt.size() - 4, 'a');
  ASSERT_EQ(padded.size(), kMaxMagnetBytes);
  const std::pair<std::string, std::string> cases[] = {
      {xt, "ok"},
      {"  " + xt + "\t\n", "ok"},
      {"\u3000" + xt + "\u00a0", "ok"},  // Unicode white space is trimmed too
      // Overlong forms of a space and of U+3000 are no white space but invalid UTF-8.
      {"\xc0\xa0" + xt, "Invalid magnet link: relative URL without a base"},
      {"\xe0\x80\xa0\xf0\x83\x80\x80" + xt, "Invalid magnet link: relative URL without a base"},
      {"MAGNET:?xt=urn:btih:abc", "ok"},
      {"magnet:?xt=", "ok"},
      {"magnet:?dn=name&x%74=1", "ok"},  // the key is percent-decoded
      {padded, "ok"},
      {padded + "a", "Magnet link is too long"},
      {" " + padded.substr(0, padded.size() - 1), "ok"},
      {"magnet:?dn=only-a-name", "Magnet link must contain an xt info hash"},
      {"magnet:", "Magnet link must contain an xt info hash"},
      {"magnet:?XT=urn:btih:abc", "Magnet link must contain an xt info hash"},
      {"https://example.com/?xt=urn:btih:abc", "Magnet link must contain an xt info hash"},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(check(TorrentSourceKind::Magnet, value), expected) << value.substr(0, 80);
  // Only the prefix is pinned; the reason after it comes from the URL parser and just has to be
  // non-empty.
  const std::string not_a_url = check(TorrentSourceKind::Magnet, "not a url");
  EXPECT_EQ(not_a_url.rfind("Invalid magnet link: ", 0), 0u) << not_a_url;
  EXPECT_GT(not_a_url.size(), std::string("Invalid magnet link: ").size());
}

// The extension is matched without regard to case ("Movie.MP4") and any folder part is ignored. A
// name with no extension, only a leading dot, a trailing dot or an unknown extension gives
// nullopt.
TEST(MediaTypes, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"movie.mkv", "video/x-matroska"}, {"dir/Movie.MP4", "video/mp4"},
      {"a.webm", "video/webm"},          {"song.flac", "audio/flac"},
      {"s.mp3", "audio/mpeg"},           {"sub.srt", "application/x-subrip"},
      {"sub.vtt", "text/vtt"},           {"readme.txt", "text/plain"},
  };
  for (const auto& [name, type] : cases)
    EXPECT_EQ(media_type_for_name(name), std::optional<std::string_view>(type)) << name;
  for (const char* name : {"noextension", ".hidden", "file.", "file.unknownext"}) {
    EXPECT_EQ(media_type_for_name(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace quillbrook::engine
