#pragma once
// Reading .torrent bytes with libtorrent's own metainfo parser, which also takes the
// info hash from the exact bytes of the "info" value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quillbrook::torrent_creator {

struct ParsedMetainfoFile {
  // The file's path inside the torrent, "/" between the components (the torrent's
  // name first for a multi-file torrent).
  std::string path;
  std::uint64_t length = 0;
};

struct ParsedMetainfo {
  // The v1 info hash as 40 lower-case hexadecimal digits.
  std::string info_hash;
  std::string name;
  std::vector<ParsedMetainfoFile> files;
  std::uint64_t total_bytes = 0;
  std::uint32_t piece_length = 0;
  std::uint64_t piece_count = 0;
  // Announce URLs in tier order.
  std::vector<std::string> trackers;
};

// Parses the bytes; the error is the reader's own message. The reader's size limits
// are set from the buffer, so a metainfo of any size that we wrote reads back.
support::Result<ParsedMetainfo> read_metainfo(std::string_view bytes);

}  // namespace quillbrook::torrent_creator
