/*
 * Runs setup_app against a RecordingApp, with a real engine started offline through
 * engine_starter, and checks the start-up steps. Each test writes a settings.json into the
 * sandboxed data folder and calls setup with a command line. It then checks what was put into the
 * app's state, what appeared on disk, and which events reached the page. The fixture manages its
 * own OpenSourceState before setup runs, so a test can drain the sources queued from arguments and
 * deep links even when setup fails.
 */
#include "app/setup_app.hpp"

#include <gtest/gtest.h>

#include "app/snapshot_publisher.hpp"
#include "commands/command_state.hpp"
#include "engine/engine_fixtures.hpp"
#include "open_sources/open_sources.hpp"
#include "storage/settings_store.hpp"
#include "test_support/recording_app.hpp"

namespace quillbrook::app {
namespace {

using testing::RecordingApp;
using testing::wait_for;

constexpr std::string_view kMagnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";

// Every settings key is written, and only the download location and a pid-derived listening port
// vary. The location goes through Json::dump so that quotes and backslashes in the path come out
// escaped.
std::string settings_json(const fs::path& download_location) {
  return R"({"downloadLocation":)" + shell::Json(download_location.string()).dump() +
         R"(,"askWhereToSave":true,"launchAtLogin":false,"continueInBackground":true,)"
         R"("completionNotifications":true,"confirmRemove":true,"confirmDeleteFiles":true,)"
         R"("downloadLimitKbps":0,"uploadLimitKbps":0,"listeningPort":)" +
         std::to_string(30000 + ::getpid() % 20000) +
         R"(,"incomingConnections":true,"appearance":"dark"})";
}

class SetupAppTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    app_data_ = dir() / "data" / "com.quillbrook.client";
    app_->set_data_folder(app_data_);
    // The queue is managed here and not by setup, so tests read it directly through queue_.
    app_->state().manage(queue_);
  }
  // arguments[0] stands for the program path, as in argv; every call starts the engine offline.
  support::Result<void> setup(std::vector<std::string> arguments) {
    SetupEnvironment environment;
    environment.arguments = std::move(arguments);
    environment.start_engine = engine_starter(/*offline=*/true);
    return setup_app(app_, environment);
  }
  std::size_t open_source_events() const {
    return app_->events_named(open_sources::kOpenSourceAvailableEvent).size();
  }

  fs::path app_data_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<open_sources::OpenSourceState> queue_ =
      std::make_shared<open_sources::OpenSourceState>();
};

TEST_F(SetupAppTest, StartsTheEngineRegistersStateAndPublishesAtOnce) {
  // None of the three levels exists, so setup has to create the folder together with its parents.
  const fs::path downloads = dir() / "not" / "yet" / "there";
  testing::write_file(app_data_ / "settings.json", settings_json(downloads));
  // A lone magnet argument is also a launch deep link: it is queued once, and
  // the page is told once, by the step that queued it.
  app_->set_launch_urls(std::vector<std::string>{std::string(kMagnet)});
  ASSERT_TRUE(setup({"/usr/bin/quillbrook-client", std::string(kMagnet)}));

  EXPECT_TRUE(fs::is_directory(downloads));
  auto state = app_->state().try_get<commands::CommandState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->settings_store->get().appearance, storage::Appearance::Dark);
  // Either a folder or any other entry named session is accepted.
  EXPECT_TRUE(fs::is_directory(app_data_ / "session") || fs::exists(app_data_ / "session"));
  // The first snapshot comes with the first tick, right after the hook.
  ASSERT_TRUE(wait_for([&] { return !app_->events_named(kSnapshotEvent).empty(); },
                       std::chrono::seconds(5)));
  // An engine with no torrents gives a first snapshot of exactly {"torrents":[]}.
  EXPECT_EQ(app_->events_named(kSnapshotEvent).front().payload_json, R"({"torrents":[]})");

  EXPECT_EQ(open_sources::take_pending_open_sources(*queue_),
            std::vector<std::string>{std::string(kMagnet)});
  EXPECT_EQ(open_source_events(), 1u);

  // Deep links that arrive later go through the handler; payloads that do not
  // parse as a whole are ignored.
  const std::string second = "magnet:?xt=urn:btih:ffffffffffffffffffffffffffffffffffffffff";
  // Each payload is refused whole: an element that is no URL, an array that mixes a good magnet
  // with a number, a bare string in place of an array, and an object. The good magnet inside them
  // is not queued.
  for (const auto& payload : {shell::Json::array({"not a url"}), shell::Json::array({second, 5}),
                              shell::Json(second), shell::Json::object()}) {
    (void)app_->emit("deep-link://new-url", payload);
  }
  // Valid JSON followed by trailing text does not parse as a whole, so nothing is queued.
  on_deep_link_urls(app_, "[\"" + second + "\"] x");
  EXPECT_EQ(open_sources::take_pending_open_sources(*queue_), std::vector<std::string>{});
  (void)app_->emit("deep-link://new-url", shell::Json::array({second}));
  EXPECT_EQ(open_sources::take_pending_open_sources(*queue_), std::vector<std::string>{second});
}

TEST_F(SetupAppTest, AnInvalidSettingsFileStopsBeforeTheEngineAndStaysUntouched) {
  // A number where the download location's string should be makes the file invalid.
  const std::string invalid = R"({"downloadLocation": 5})";
  testing::write_file(app_data_ / "settings.json", invalid);
  // The torrent path comes from the arguments and is queued before the settings step fails.
  const auto result = setup({"/usr/bin/quillbrook-client", "/films/a.torrent"});
  ASSERT_FALSE(result);
  // outermost() is the last context added to the error chain, the message that the page and the
  // host report.
  EXPECT_EQ(result.error().outermost(), "Settings file is invalid");
  EXPECT_EQ(testing::read_file(app_data_ / "settings.json"), invalid);
  EXPECT_FALSE(app_->state().try_get<commands::CommandState>());
  // No session entry shows that the engine was never started.
  EXPECT_FALSE(fs::exists(app_data_ / "session"));
  // Sources queued before the failing step stay queued.
  EXPECT_EQ(open_sources::take_pending_open_sources(*queue_),
            std::vector<std::string>{"/films/a.torrent"});
}

TEST_F(SetupAppTest, ADownloadFolderThatCannotBeCreatedIsToldThePageOnceItListens) {
  testing::write_file(dir() / "file", "");
  // The folder lies beneath a regular file, so creating it fails with "Not a directory", yet setup
  // still succeeds.
  const fs::path downloads = dir() / "file" / "downloads";
  testing::write_file(app_data_ / "settings.json", settings_json(downloads));
  ASSERT_TRUE(setup({"/usr/bin/quillbrook-client"}));
  auto state = app_->state().try_get<commands::CommandState>();
  ASSERT_TRUE(state);
  // The error is held back until the page listens and is then delivered exactly once.
  EXPECT_TRUE(app_->events_named(kEngineErrorEvent).empty());
  app_->page_listens(kEngineErrorEvent);
  const std::vector<testing::RecordedEvent> told = {
      {std::string(kEngineErrorEvent),
       R"("Could not create the download folder: Not a directory")"}};
  EXPECT_EQ(app_->events_named(kEngineErrorEvent), told);

  // A torrent added into it stops with the engine's error for the folder.
  testing::write_content(dir() / "content" / "Item", {{"a.bin", 50000}});
  testing::write_file(dir() / "item.torrent",
                      testing::make_torrent_bytes(dir() / "content" / "Item"));
  // Adding into the unusable folder succeeds; the failure only shows later in the torrent's stats.
  auto added = support::Runtime::shared().block_on(state->engine->add_torrent(
      engine::AddRequest{{engine::TorrentSourceKind::File, (dir() / "item.torrent").string()},
                         downloads.string(),
                         {}}));
  ASSERT_TRUE(added) << added.error().to_string();
  engine::Json torrent;
  EXPECT_TRUE(wait_for([&] {
    auto listed = support::Runtime::shared().block_on(state->engine->list_torrents());
    // While the torrent is not listed yet, an empty Json keeps the is_object() check false.
    torrent = listed ? testing::find_item(*listed, 1) : engine::Json();
    return torrent.is_object() && torrent["stats"]["state"] == "error";
  })) << torrent.dump();
  EXPECT_EQ(torrent["stats"]["error"], "Not a directory");
}

}  // namespace
}  // namespace quillbrook::app
