#pragma once
// The walk that lists a creation's content before any of it is read: the source file
// alone, or every regular file below the source folder in the order the system lists
// them. Private to the creator.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "torrent_creator/metainfo_builder.hpp"

namespace quillbrook::torrent_creator {

// A file of the content as the walk found it.
struct ContentFile {
  std::string path;                     // as opened: the source path joined with `components`
  std::vector<std::string> components;  // relative to the source folder
  // Filled only when the pieces are hashed side by side.
  std::uint64_t stat_size = 0;
  bool size_known = false;
  // The status change time seen with that size.
  timespec changed{};
};

// Depth first, in the order the system lists each folder; only entries listed as
// regular files are content. Links are never followed below the source. A folder
// that cannot be opened or listed fails the walk, naming it: skipping it would leave
// its files out of the torrent without a word. `with_sizes` looks at each file as it
// is listed, for hashing side by side.
support::Result<std::vector<ContentFile>> walk_folder(const std::string& source, bool with_sizes);

// Opens a file of the content for reading: a file source through links, a folder's
// files without following one (the walk follows no link below the source).
int open_content_file(const std::string& path, bool follow_links);

ContentFileStamp stamp_of(const ContentFile& file, bool follow_links, const timespec& changed);

}  // namespace quillbrook::torrent_creator
