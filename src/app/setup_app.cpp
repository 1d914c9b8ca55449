#include "app/setup_app.hpp"

#include <cstdlib>
#include <system_error>

#include "app/snapshot_publisher.hpp"
#include "commands/command_state.hpp"
#include "engine/engine_start.hpp"
#include "media_stream/server.hpp"
#include "open_sources/open_sources.hpp"
#include "shell/deep_link.hpp"
#include "storage/settings_store.hpp"
#include "support/json_reader.hpp"
#include "support/paths.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace quillbrook::app {

namespace {

support::Result<void> create_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return support::fail(support::Error::system(error));
  return {};
}

std::optional<fs::path> working_directory() {
  std::error_code error;
  auto path = fs::current_path(error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace

void on_deep_link_urls(const shell::AppHandle& app, const std::string& payload_json) {
  const auto payload = support::json::parse_bounded(payload_json);
  if (!payload.is_array()) return;
  std::vector<support::Url> urls;
  for (const auto& element : payload) {
    if (!element.is_string()) return;
    auto url = support::Url::parse(element.get<std::string>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  open_sources::enqueue_open_source_urls(app, urls);
}

support::Result<void> setup_app(const shell::AppHandle& app, const SetupEnvironment& environment) {
  // The listener lives inside the application; a weak handle keeps it from
  // owning it.
  std::weak_ptr<shell::App> handle = app;
  app->listen(std::string(shell::kDeepLinkEvent), [handle](const std::string& payload) {
    if (auto alive = handle.lock()) on_deep_link_urls(alive, payload);
  });

  // An argument that is not UTF-8 can be neither a magnet link nor a usable
  // path text.
  std::vector<std::string> arguments;
  for (std::size_t i = 1; i < environment.arguments.size(); ++i) {
    if (support::is_valid_utf8(environment.arguments[i]))
      arguments.push_back(environment.arguments[i]);
  }
  open_sources::enqueue_launch_arguments(app, arguments, working_directory());

  auto launch_urls = app->deep_link_current();
  if (!launch_urls) return support::fail(std::move(launch_urls.error()));
  if (*launch_urls) {
    std::vector<support::Url> urls;
    for (const auto& text : **launch_urls) {
      if (auto url = support::Url::parse(text)) urls.push_back(std::move(*url));
    }
    open_sources::enqueue_open_source_urls(app, urls);
  }

  auto app_data_folder = app->app_data_folder();
  if (!app_data_folder) return support::fail(std::move(app_data_folder.error()));
  if (auto created = support::create_private_folder(*app_data_folder); !created) return created;
  // The cache folder (the engine's DHT state, the web view's cache) is as private; the
  // program starts without it.
  if (auto cache_folder = support::app_cache_dir())
    (void)support::create_private_folder(*cache_folder);

  auto store = storage::SettingsStore::load(*app_data_folder / "settings.json");
  if (!store) return support::fail(std::move(store.error()));
  const storage::Settings settings = (*store)->get();

  const fs::path download_folder = settings.download_location;
  // A download folder that cannot be made (a drive that is not plugged in, a location
  // from a hand-edited file) does not keep the program from starting, where the user
  // can choose another: the page hears why once it listens, and a torrent added into
  // the folder stops with the engine's error for it.
  if (auto created = create_folder(download_folder); !created) {
    app->emit_when_page_listens(kEngineErrorEvent,
                                shell::Json(std::move(created.error())
                                                .context("Could not create the download folder")
                                                .to_string()));
  }
  const fs::path session_folder = *app_data_folder / "session";

  // A change the engine could not store is news for the page, which may act on it
  // (free space); the whole chain, since its cause is the point.
  engine::ErrorReporter report_error = [handle](const support::Error& error) {
    if (auto alive = handle.lock())
      (void)alive->emit(kEngineErrorEvent, shell::Json(error.to_string()));
  };
  auto engine = app->runtime().block_on(environment.start_engine(
      download_folder, session_folder, settings.listening_port, std::move(report_error)));
  if (!engine) return support::fail(std::move(engine.error()));

  app->state().manage(
      std::make_shared<commands::CommandState>(commands::CommandState{*engine, *store}));

  auto ticker = environment.make_ticker ? environment.make_ticker()
                                        : std::make_unique<IntervalTicker<>>(
                                              app->runtime().executor(), kSnapshotInterval);
  app->runtime().spawn(publish_snapshots(
      app, *engine, [store = *store] { return store->get().completion_notifications; },
      std::move(ticker)));
  return {};
}

shell::SetupHook make_setup_hook(SetupEnvironment environment) {
  return [environment = std::move(environment)](const shell::AppHandle& app) {
    return setup_app(app, environment);
  };
}

EngineStarter engine_starter(bool offline) {
  return [offline](fs::path download_folder, fs::path session_folder, std::uint16_t listening_port,
                   engine::ErrorReporter report_error)
             -> support::Task<support::Result<std::shared_ptr<engine::TorrentEngine>>> {
    engine::EngineSessionOptions options;
    options.download_folder = std::move(download_folder);
    options.session_folder = std::move(session_folder);
    options.listening_port = listening_port;
    options.report_error = std::move(report_error);
    if (offline) {
      options.dht = false;
      options.local_discovery = false;
      options.utp = false;
    }
    auto started = co_await engine::start_engine(
        std::move(options), [](std::shared_ptr<engine::MediaSource> source) {
          return media_stream::start_media_server(std::move(source));
        });
    if (!started) co_return support::fail(std::move(started.error()));
    co_return std::shared_ptr<engine::TorrentEngine>(std::move(*started));
  };
}

SetupEnvironment product_environment(std::vector<std::string> arguments) {
  SetupEnvironment environment;
  environment.arguments = std::move(arguments);
  const char* offline = std::getenv("QB_TEST_ENGINE_OFFLINE");
  environment.start_engine = engine_starter(offline && std::string_view(offline) == "1");
  return environment;
}

}  // namespace quillbrook::app
