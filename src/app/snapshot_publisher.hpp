#pragma once
// The task that publishes the torrent list to the page every 750 ms and announces
// finished downloads with a desktop notification.

#include <chrono>
#include <functional>
#include <memory>

#include "app/ticker.hpp"
#include "engine/torrent_engine.hpp"
#include "shell/shell.hpp"
#include "support/runtime.hpp"

namespace quillbrook::app {

inline constexpr std::chrono::milliseconds kSnapshotInterval{750};
inline constexpr std::string_view kSnapshotEvent = "quillbrook://snapshot";
inline constexpr std::string_view kEngineErrorEvent = "quillbrook://engine-error";
inline constexpr std::string_view kDownloadCompleteTitle = "Download complete";

// Reads `completionNotifications` from the current settings (afresh at every call).
using CompletionNotificationsSetting = std::function<bool()>;

// Runs for the life of the process: at every tick it lists the torrents, emits
// "quillbrook://engine-error" with the outermost message when that fails, and
// otherwise notifies each newly finished torrent once per run (while the setting is
// on) and emits "quillbrook://snapshot" with the whole list.
support::Task<void> publish_snapshots(shell::AppHandle app,
                                      std::shared_ptr<engine::TorrentEngine> engine,
                                      CompletionNotificationsSetting completion_notifications,
                                      std::unique_ptr<Ticker> ticker);

}  // namespace quillbrook::app
