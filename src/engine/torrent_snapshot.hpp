#pragma once
// The answer of list_torrents. The list is written once, straight from the engine's
// records, as compact JSON text; the command answers that text and the snapshot
// publisher emits it. Beside it come the few figures of each torrent that the
// publisher reads, so that nobody builds or walks a tree of thousands of torrents.

#include <cstdint>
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

struct TorrentSnapshot {
  std::string json;                     // {"torrents":[...]}, compact
  std::vector<ListedTorrent> torrents;  // in list order; empty unless torrents is an array

  // A snapshot of any tree: its compact text, and each element of its `torrents`
  // read by the rules above.
  static TorrentSnapshot from_tree(const nlohmann::json& tree);
  // The text read back as a tree.
  nlohmann::json tree() const;
};

}  // namespace quillbrook::engine
