#pragma once
// The torrent list written straight from the records as compact JSON text: the same
// bytes as the records' JSON trees with display_status added (keys in ascending byte
// order at every level), without building a tree. A list of thousands of torrents is
// written every 750 ms, and a tree costs an allocation per key.

#include <string>
#include <string_view>
#include <vector>

#include "engine/torrent_records.hpp"
#include "engine/torrent_snapshot.hpp"

namespace quillbrook::engine {

// `display_status` of a list element, by the same rules as for its tree.
std::string_view display_status_of(const TorrentRecord& record);

// {"torrents":[...]}: each record as a list element, with display_status. List
// elements carry no file list; a record's `files` are not written.
std::string torrent_snapshot_text(const std::vector<TorrentRecord>& records);

// The answer of list_torrents for these records: their text, and each one's id, name
// and finished flag.
TorrentSnapshot torrent_snapshot(std::vector<TorrentRecord> records);

}  // namespace quillbrook::engine
