/*
 * Builds a TorrentSnapshot from any JSON tree: its compact text, plus one ListedTorrent for each
 * element of a top-level "torrents" array. An element that is not an object still adds a default
 * entry, so the list keeps the array's length and order.
 */
#include "engine/torrent_snapshot.hpp"

namespace quillbrook::engine {

namespace {

using Json = nlohmann::json;

// A tree built in code may hold a non-negative integer as a signed number; both
// forms count as unsigned.
std::uint64_t unsigned_or_zero(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  // Floats, strings, booleans and negative numbers all give 0, the same as a missing id.
  return 0;
}

}  // namespace

TorrentSnapshot TorrentSnapshot::from_tree(const Json& tree) {
  TorrentSnapshot snapshot;
  // An indent of -1 gives compact text with non-ASCII kept as UTF-8, and the replace handler
  // writes invalid UTF-8 as U+FFFD instead of throwing.
  snapshot.json = tree.dump(-1, ' ', false, Json::error_handler_t::replace);
  const auto torrents = tree.is_object() ? tree.find("torrents") : tree.end();
  if (torrents == tree.end() || !torrents->is_array()) return snapshot;
  static const Json::json_pointer kFinished("/stats/finished");
  std::vector<ListedTorrent> listed_torrents;
  for (const Json& torrent : *torrents) {
    ListedTorrent listed;
    if (torrent.is_object()) {
      if (const auto id = torrent.find("id"); id != torrent.end())
        listed.id = unsigned_or_zero(*id);
      if (const auto name = torrent.find("name"); name != torrent.end() && name->is_string())
        listed.name = name->get<std::string>();
      // Only a boolean true counts; "true" as a string or 1 does not.
      listed.finished = torrent.contains(kFinished) && torrent.at(kFinished) == Json(true);
    }
    listed_torrents.push_back(std::move(listed));
  }
  snapshot.torrents = ListedTorrents(std::move(listed_torrents));
  return snapshot;
}

// The text is parsed anew on every call.
Json TorrentSnapshot::tree() const { return Json::parse(json); }

}  // namespace quillbrook::engine
