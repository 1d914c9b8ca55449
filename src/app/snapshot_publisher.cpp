/*
 * Each tick asks the engine for the torrent list; a failure emits only the outermost error text
 * and waits for the next tick, otherwise finished torrents are announced and the list's prebuilt
 * JSON is emitted unchanged. Announced ids live only in the loop's local set.
 */
#include "app/snapshot_publisher.hpp"

#include <unordered_set>

namespace quillbrook::app {

namespace {

using Json = nlohmann::json;

// An element without an unsigned id counts as 0, so at most one such element is ever
// announced.
void notify_finished(shell::App& app, const engine::TorrentSnapshot& snapshot,
                     std::unordered_set<std::uint64_t>& notified_torrent_ids) {
  for (const engine::ListedTorrent& torrent : snapshot.torrents) {
    if (!torrent.finished) continue;
    // A false second from insert means this id was already announced, so a torrent that stays
    // finished is not announced again at later ticks.
    if (!notified_torrent_ids.insert(torrent.id).second) continue;
    (void)app.notify(std::string(kDownloadCompleteTitle), torrent.name.value_or("Your download"));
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
    (void)app->emit_text(kSnapshotEvent, listed->json);
  }
}

}  // namespace quillbrook::app
