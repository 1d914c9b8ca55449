#pragma once
// The setup hook: run once on the main thread when the event loop is ready. It
// listens for deep links, queues the launch's torrent sources, creates the data
// folders, loads the settings, starts the engine (blocking until it is ready),
// registers the commands' CommandState and spawns the snapshot publisher.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ticker.hpp"
#include "engine/session_options.hpp"
#include "engine/torrent_engine.hpp"
#include "shell/shell.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace quillbrook::app {

namespace fs = std::filesystem;

// Starts the engine on the download folder, session folder and listening port; the
// engine tells `report_error` of the failures it goes on through.
using EngineStarter =
    std::function<support::Task<support::Result<std::shared_ptr<engine::TorrentEngine>>>(
        fs::path download_folder, fs::path session_folder, std::uint16_t listening_port,
        engine::ErrorReporter report_error)>;

struct SetupEnvironment {
  // The process's arguments, program path first.
  std::vector<std::string> arguments;
  EngineStarter start_engine;
  // The publisher's schedule; empty: every 750 ms on the run time's steady clock.
  std::function<std::unique_ptr<Ticker>()> make_ticker;
};

// The real engine with its media server. `offline`: without DHT, local discovery and
// uTP, so that nothing leaves the machine (for tests of the whole program).
EngineStarter engine_starter(bool offline);

// The product's environment: the real engine with its media server. The window
// tests of the real program set QB_TEST_ENGINE_OFFLINE=1 to keep the engine offline.
SetupEnvironment product_environment(std::vector<std::string> arguments);

support::Result<void> setup_app(const shell::AppHandle& app, const SetupEnvironment& environment);

// The hook `run` installs.
shell::SetupHook make_setup_hook(SetupEnvironment environment);

// The handler of "deep-link://new-url": a JSON array of URL texts is queued as a
// whole; any other payload (not an array, an element that is not a valid URL,
// trailing characters) is ignored.
void on_deep_link_urls(const shell::AppHandle& app, const std::string& payload_json);

}  // namespace quillbrook::app
