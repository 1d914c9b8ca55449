#include "app/snapshot_publisher.hpp"

#include <unordered_set>

namespace quillbrook::app {

namespace {

using Json = nlohmann::json;

// A tree built in code may hold a non-negative integer as a signed number; both
// forms count as unsigned.
std::uint64_t unsigned_or_zero(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return 0;
}

void notify_finished(shell::App& app, const Json& snapshot,
                     std::unordered_set<std::uint64_t>& notified_torrent_ids) {
  const auto torrents = snapshot.find("torrents");
  if (torrents == snapshot.end() || !torrents->is_array()) return;
  static const Json::json_pointer kFinished("/stats/finished");
  for (const Json& torrent : *torrents) {
    // An element without an unsigned id counts as 0, so at most one such element is
    // ever announced.
    std::uint64_t id = 0;
    if (const auto found = torrent.find("id"); found != torrent.end())
      id = unsigned_or_zero(*found);
    if (!torrent.is_object() || !torrent.contains(kFinished)) continue;
    const Json& finished = torrent.at(kFinished);
    if (!finished.is_boolean() || !finished.get<bool>()) continue;
    if (!notified_torrent_ids.insert(id).second) continue;
    std::string body = "Your download";
    if (const auto name = torrent.find("name"); name != torrent.end() && name->is_string()) {
      body = name->get<std::string>();
    }
    (void)app.notify(std::string(kDownloadCompleteTitle), body);
  }
}

}  // namespace

support::Task<void> publish_snapshots(shell::AppHandle app,
                                      std::shared_ptr<engine::TorrentEngine> engine,
                                      CompletionNotificationsSetting completion_notifications,
                                      std::unique_ptr<Ticker> ticker) {
  std::unordered_set<std::uint64_t> notified_torrent_ids;
  for (;;) {
    co_await ticker->tick();
    auto listed = co_await engine->list_torrents();
    if (!listed) {
      (void)app->emit(kEngineErrorEvent, Json(listed.error().outermost()));
      continue;
    }
    if (completion_notifications()) notify_finished(*app, *listed, notified_torrent_ids);
    (void)app->emit(kSnapshotEvent, *listed);
  }
}

}  // namespace quillbrook::app
