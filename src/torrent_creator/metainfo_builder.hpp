#pragma once
// Describing a file or a folder as the content of a BitTorrent v1 metainfo: its files,
// their piece hashes and the bencoded info dictionary (metainfo_encoding writes the
// .torrent text around it). The types are our own so that callers never see
// libtorrent.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quillbrook::torrent_creator {

using support::Result;

// Every torrent we build has 2 MiB pieces, whatever the content's size.
inline constexpr std::uint32_t kMetainfoPieceLength = 2 * 1024 * 1024;
// No read of the content is longer than this, but for one byte more that checks
// where a file ends.
inline constexpr std::size_t kMetainfoReadSize = 64 * 1024;

struct MetainfoFileEntry {
  // Relative to the source folder: folders first, the file's name last.
  std::vector<std::string> path;
  std::uint64_t length = 0;
};

// How a file of the content stood when it was opened for hashing, before any of its
// bytes were read: a caller compares it with the file afterwards to tell whether the
// file changed while it was hashed.
struct ContentFileStamp {
  std::string path;  // as opened: the source, or the source joined with the file's path
  bool follow_links = false;
  std::int64_t changed_seconds = 0;  // the status change time
  std::int64_t changed_nanoseconds = 0;
};

struct MetainfoContent {
  // The last component of the source path.
  std::string name;
  // A folder source has a file list ("files"); a file source has one "length".
  bool is_folder = false;
  // In walk order; for a file source the one entry has an empty path.
  std::vector<MetainfoFileEntry> files;
  std::uint64_t total_bytes = 0;
  // One per entry of `files`, in the same order.
  std::vector<ContentFileStamp> stamps;
  // 20 bytes of SHA-1 per piece, in piece order.
  std::string piece_hashes;
  // The bencoded info dictionary, byte for byte as it goes into the file.
  std::string info_bytes;
  // SHA-1 of info_bytes as 40 lower-case hexadecimal digits.
  std::string info_hash;
};

struct MetainfoBuildOptions {
  // Threads that hash at once, the calling thread included. With more than one the
  // pieces are hashed side by side and the result is the same as with one.
  std::size_t threads = 1;
  // Starts a helper job on some other thread (a blocking pool); when empty each
  // helper gets a thread of its own. A helper that starts late finds no work.
  std::function<void(std::function<void()>)> run_helper;
};

// Walks and hashes `source` (a path text, taken as it stands). Errors are the
// causes: "path {path} doesn't exist", "cannot determine basename of {path}",
// "error opening {path}", "error reading {path}" (a file, or a folder of the walk
// that cannot be listed), a name that is not UTF-8, "error computing info hash",
// each with the system's text where there is one.
// A folder without any file answers an empty file list; the caller decides.
Result<MetainfoContent> build_metainfo(const std::string& source,
                                       const MetainfoBuildOptions& options = {});

}  // namespace quillbrook::torrent_creator
