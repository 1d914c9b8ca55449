#pragma once
// The torrent list written straight from the records as compact JSON text: the same
// bytes as the records' JSON trees with display_status added (keys in ascending byte
// order at every level), without building a tree. A list of thousands of torrents is
// written every 750 ms, and a tree costs an allocation per key.

#include <cstddef>
#include <cstdint>
#include <map>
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

// Each listed torrent's element of the list text, kept between lists: an element is
// written when its torrent's record may have changed and reused otherwise, so that the
// list of a library at rest is its stored elements joined. The text is the one
// torrent_snapshot_text writes for the same records in id order. Not thread-safe: its
// owner guards it.
class SnapshotTexts {
 public:
  // Stores the torrent's element, written from its record, in place of the one stored
  // before; answers whether the text differs from it.
  bool write(std::uint64_t id, const TorrentRecord& record);
  void erase(std::uint64_t id);
  bool contains(std::uint64_t id) const { return elements_.contains(id); }
  std::size_t size() const { return elements_.size(); }
  // Each stored id in order.
  template <class Visit>
  void for_each_id(Visit visit) const {
    for (const auto& [id, element] : elements_) visit(id);
  }

  // The stored elements joined in id order, with what the publisher reads of each.
  TorrentSnapshot snapshot();

 private:
  struct Element {
    std::string text;
    ListedTorrent listed;
  };
  std::map<std::uint64_t, Element> elements_;
  std::size_t text_bytes_ = 0;
  // Made again after an element changed.
  std::optional<ListedTorrents> listed_;
};

}  // namespace quillbrook::engine
