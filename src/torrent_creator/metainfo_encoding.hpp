#pragma once
// Bencoding a built content as BitTorrent v1 metainfo: the info dictionary whose
// bytes give the info hash, and the whole .torrent text around it.

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "torrent_creator/metainfo_builder.hpp"

namespace quillbrook::torrent_creator {

// The info dictionary of the content's files, name and piece hashes, byte for byte
// as it goes into the file. An encoder failure is "error computing info hash" over
// its text.
support::Result<std::string> encode_info(const MetainfoContent& content);

struct MetainfoHeader {
  // Normalised announce URLs; with none there is neither "announce" nor
  // "announce-list".
  std::vector<std::string> trackers;
  std::string created_by;
  std::int64_t creation_date = 0;
  std::string encoding;
};

// The whole .torrent text: the header's keys and "info" holding content.info_bytes
// unchanged, so the info hash of the text is content.info_hash.
support::Result<std::string> encode_metainfo(const MetainfoHeader& header,
                                             const MetainfoContent& content);

}  // namespace quillbrook::torrent_creator
