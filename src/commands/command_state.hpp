#pragma once
// The state the commands read, registered once by the program's setup hook and never
// changed: the one engine object and the settings store, both shared.

#include <memory>

#include "engine/torrent_engine.hpp"

namespace quillbrook::storage {
class SettingsStore;
}

namespace quillbrook::commands {

struct CommandState {
  std::shared_ptr<engine::TorrentEngine> engine;
  std::shared_ptr<storage::SettingsStore> settings_store;
};

}  // namespace quillbrook::commands
