#pragma once
// The options the engine session is started with, and the listening port range.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace quillbrook::engine {

// Told, from any thread, of a failure that the engine goes on through: a change to
// the torrents that could not be stored yet, and is written again later.
using ErrorReporter = std::function<void(const support::Error&)>;

struct EngineSessionOptions {
  // Where a torrent added without an output folder downloads.
  std::filesystem::path download_folder;
  // "session.json" and the side files.
  std::filesystem::path session_folder;
  // The first port tried; the range runs 19 further, never beyond 65535.
  std::uint16_t listening_port = 4240;
  // The DHT with its state kept under the per-user cache folder, or under
  // `dht_state_folder` when set.
  bool dht = true;
  std::optional<std::filesystem::path> dht_state_folder;
  // The engine's own bootstrap nodes when unset; tests give none to stay on loopback.
  std::optional<std::string> dht_bootstrap_nodes;
  // Local service discovery and uTP stay at the engine's defaults (on); tests turn
  // them off to keep to TCP on loopback.
  bool local_discovery = true;
  bool utp = true;
  // Empty: such failures go unreported.
  ErrorReporter report_error;
};

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;

  std::string text() const;  // "4240-4259"
};

PortRange listening_port_range(std::uint16_t listening_port);

}  // namespace quillbrook::engine
