#pragma once
// The answer of list_torrents. The list is written once, straight from the engine's
// records, as compact JSON text; the command answers that text and the snapshot
// publisher emits it. Beside it come the few figures of each torrent that the
// publisher reads, so that nobody builds or walks a tree of thousands of torrents.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quillbrook::engine {

struct ListedTorrent {
  std::uint64_t id = 0;             // 0 for an element without an unsigned id
  std::optional<std::string> name;  // the element's name when it is a text
  bool finished = false;            // "/stats/finished" is true

  bool operator==(const ListedTorrent&) const = default;
};

// A list of ListedTorrent that is never changed once made, so that the answers of a
// library at rest share one instead of each copying every name.
class ListedTorrents {
 public:
  using const_iterator = const ListedTorrent*;
  using iterator = const_iterator;

  ListedTorrents() = default;
  explicit ListedTorrents(std::vector<ListedTorrent> torrents)
      : torrents_(std::make_shared<const std::vector<ListedTorrent>>(std::move(torrents))) {}

  std::size_t size() const { return torrents_ ? torrents_->size() : 0; }
  bool empty() const { return size() == 0; }
  const ListedTorrent& operator[](std::size_t index) const { return (*torrents_)[index]; }
  const ListedTorrent* begin() const { return torrents_ ? torrents_->data() : nullptr; }
  const ListedTorrent* end() const { return begin() + size(); }
  bool operator==(const ListedTorrents& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
  }

 private:
  std::shared_ptr<const std::vector<ListedTorrent>> torrents_;
};

struct TorrentSnapshot {
  std::string json;         // {"torrents":[...]}, compact
  ListedTorrents torrents;  // in list order; empty unless torrents is an array

  // A snapshot of any tree: its compact text, and each element of its `torrents`
  // read by the rules above.
  static TorrentSnapshot from_tree(const nlohmann::json& tree);
  // The text read back as a tree.
  nlohmann::json tree() const;
};

}  // namespace quillbrook::engine
