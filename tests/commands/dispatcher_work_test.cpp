// The commands whose work is done: with a real settings store in a sandbox and
// a quiet real engine (TCP on loopback, no DHT, no local discovery).

#include <gtest/gtest.h>

#include "app/setup_app.hpp"
#include "commands/command_state.hpp"
#include "commands/dispatcher.hpp"
#include "storage/settings_store.hpp"
#include "test_support/hostile_files.hpp"
#include "test_support/recording_app.hpp"
#include "test_support/recording_responder.hpp"

namespace quillbrook::commands {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::RecordingApp;
using testing::RecordingResponder;

// Sends one command through dispatch_command and blocks on the responder until it answers. The
// dispatcher must accept the name. If no answer ever comes, the {false, "no answer"} value makes
// the comparison fail with readable text instead of crashing.
Answer call(const shell::AppHandle& app, std::string name, const std::string& args_text) {
  auto responder = std::make_shared<RecordingResponder>();
  shell::CommandCall command{std::move(name), shell::Json::parse(args_text), responder};
  EXPECT_TRUE(dispatch_command(app, command));
  return responder->wait().value_or(Answer{false, "no answer"});
}

// Each test gets its own sandbox with an offline engine and a settings store. The store's file
// lives under data/, and no file exists there until a save succeeds.
class DispatcherWorkTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // The port is derived from the process id so that parallel test processes seldom collide. It
    // stays within 30000..49999; for example, pid 12345 gives 42345. Two pids exactly 20000 apart
    // still share a port.
    auto engine = support::Runtime::shared().block_on(app::engine_starter(/*offline=*/true)(
        dir() / "downloads", dir() / "session",
        static_cast<std::uint16_t>(30000 + ::getpid() % 20000), {}));
    // A failed start aborts SetUp, so the test body never runs against a missing engine. The
    // streamed text is the engine's full error chain.
    ASSERT_TRUE(engine) << engine.error().to_string();
    auto store = storage::SettingsStore::load(dir() / "data" / "settings.json");
    ASSERT_TRUE(store);
    store_ = *store;
    // The command state holds the same store pointer as store_, so the tests can observe saves
    // through store_->get().
    app_->state().manage(std::make_shared<CommandState>(CommandState{*engine, store_}));
  }

  // This is built with the fixture itself, before SetUp runs, so SetUp already has an app whose
  // state can manage the CommandState.
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<storage::SettingsStore> store_;
};

TEST_F(DispatcherWorkTest, EngineCommandsAnswerTheEnginesValuesAndTexts) {
  // With nothing added, the list command still succeeds and answers an empty array.
  EXPECT_EQ(call(app_, "list_torrents", "{}"), (Answer{true, R"({"torrents":[]})"}));
  // The largest id reads and reaches the engine unchanged.
  EXPECT_EQ(call(app_, "pause_torrent", R"({"id":18446744073709551615})"),
            (Answer{false, "torrent 18446744073709551615 not found"}));
  // An unknown id fails before any file id is looked at.
  EXPECT_EQ(call(app_, "media_stream_url", R"({"id":7,"fileId":0})"),
            (Answer{false, "torrent 7 not found"}));
  // Removal reports a different text from pause: the not-found message comes from forgetting the
  // torrent in the session db.
  EXPECT_EQ(call(app_, "remove_torrent", R"({"id":7,"deleteFiles":false})"),
            (Answer{false, "error forgetting torrent: no such torrent in db"}));
  // A failed operation answers its whole chain, outermost first.
  EXPECT_EQ(call(app_, "inspect_torrent",
                 R"({"source":{"kind":"file","value":"/nowhere/x.torrent"},"destination":"/d"})"),
            (Answer{false, "Torrent file is not readable: No such file or directory"}));
  EXPECT_EQ(
      call(
          app_, "add_torrent",
          R"({"request":{"source":{"kind":"magnet","value":"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},)"
          R"("destination":"relative","fileIndices":[]}})"),
      (Answer{false, "Download destination must be an absolute path"}));
}

// Neither a FIFO that nobody writes nor a link to a device without end holds a
// worker of the run time: both are refused as soon as they are opened.
TEST_F(DispatcherWorkTest, ATorrentFileThatIsNotARegularFileIsRefusedAtOnce) {
  // Both special files live under in/ inside the sandbox.
  const fs::path fifo = dir() / "in" / "fifo.torrent";
  testing::make_fifo(fifo);
  testing::link_to_dev_zero(dir() / "in" / "zero.torrent");
  // Each of the two paths goes through both commands, giving four calls in all.
  for (const fs::path& path : {fifo, dir() / "in" / "zero.torrent"}) {
    const std::string source = R"({"kind":"file","value":")" + path.string() + R"("})";
    const struct {
      const char* command;
      std::string args;
    } calls[] = {
        {"inspect_torrent", R"({"source":)" + source + R"(,"destination":"/d"})"},
        {"add_torrent",
         R"({"request":{"source":)" + source + R"(,"destination":"/d","fileIndices":[]}})"},
    };
    for (const auto& c : calls) {
      Answer answer;
      // The answer is captured by reference so it can still be compared after ends_in_time
      // returns.
      EXPECT_TRUE(testing::ends_in_time([&] { answer = call(app_, c.command, c.args); }, fifo))
          << c.command << " " << path;
      EXPECT_EQ(answer, (Answer{false, "Could not read torrent file: Not a regular file"}))
          << c.command << " " << path;
    }
  }
  // The refused adds left nothing behind in the engine.
  EXPECT_EQ(call(app_, "list_torrents", "{}"), (Answer{true, R"({"torrents":[]})"}));
}

TEST_F(DispatcherWorkTest, SettingsAreAnsweredAndSavedInPlace) {
  const auto current = call(app_, "get_settings", "{}");
  ASSERT_TRUE(current.ok);
  // The answer text is exactly the store's current settings written by the store's own writer.
  EXPECT_EQ(current.text, storage::write_settings_json(store_->get()));

  auto settings = shell::Json::parse(current.text);
  // Port 0 is below the accepted range of 1..65535. The save is refused and no file is written.
  settings["listeningPort"] = 0;
  EXPECT_EQ(call(app_, "save_settings", shell::Json{{"settings", settings}}.dump()),
            (Answer{false, "Listening port must be between 1 and 65535"}));
  EXPECT_FALSE(std::filesystem::exists(dir() / "data" / "settings.json"));

  // 65535 is the upper bound and is accepted.
  settings["listeningPort"] = 65535;
  settings["appearance"] = "dark";
  EXPECT_EQ(call(app_, "save_settings", shell::Json{{"settings", settings}}.dump()),
            (Answer{true, "null"}));
  EXPECT_EQ(store_->get().appearance, storage::Appearance::Dark);
  EXPECT_TRUE(std::filesystem::exists(dir() / "data" / "settings.json"));
  // A partial settings object is refused while the arguments are being read, and the message names
  // both the argument and the command.
  EXPECT_EQ(call(app_, "save_settings", R"({"settings":{"downloadLocation":"/d"}})"),
            (Answer{false,
                    "invalid args `settings` for command `save_settings`: "
                    "missing field `askWhereToSave`"}));
}

}  // namespace
}  // namespace quillbrook::commands
