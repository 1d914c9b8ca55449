#pragma once
// The program's managed state, registered once by the setup hook and never changed:
// the one engine object and the settings store, both shared.

#include <memory>

#include "engine/torrent_engine.hpp"

namespace quillbrook::storage {
class SettingsStore;
}

namespace quillbrook::app {

struct AppState {
  std::shared_ptr<engine::TorrentEngine> engine;
  std::shared_ptr<storage::SettingsStore> settings_store;
};

}  // namespace quillbrook::app
