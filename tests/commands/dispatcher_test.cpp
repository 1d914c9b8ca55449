/*
 * Calls dispatch_command directly, as the shell does, with a RecordingResponder that keeps every
 * answer. The tests check which command names are claimed, the exact rejection text for each bad
 * argument, and how failures and exceptions thrown beneath a command are answered. Most cases use
 * a RecordingApp with no managed state: a call whose arguments all parse then fails at the state
 * lookup, which tests argument reading without any engine. Other tests manage an OpenSourceState
 * or a CommandState around ThrowingEngine. Every claimed call must be answered exactly once, which
 * answers() counts.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

#include "commands/command_state.hpp"
#include "open_sources/open_sources.hpp"
#include "storage/settings.hpp"
#include "test_support/recording_app.hpp"
#include "test_support/recording_responder.hpp"

namespace quillbrook::commands {
namespace {

using engine::AddRequest;
using engine::TorrentSource;

using support::Result;
using support::Task;
using testing::Answer;
using testing::RecordingApp;
using testing::RecordingResponder;

// claimed is what dispatch_command returned; responder gathers the answers, which may arrive after
// dispatch returns.
struct Dispatched {
  bool claimed = false;
  std::shared_ptr<RecordingResponder> responder;
};

// Calls the handler as the shell does; `args_text` is the page's JSON text, or
// nullopt for a raw bytes payload.
Dispatched dispatch(const shell::AppHandle& app, std::string name,
                    std::optional<std::string> args_text) {
  auto responder = std::make_shared<RecordingResponder>();
  // args stays nullopt when there is no text, and the dispatcher treats that as a bytes payload.
  shell::CommandCall call{std::move(name), std::nullopt, responder};
  // parse throws on text that is not JSON; every text given in these tests parses.
  if (args_text) call.args = shell::Json::parse(*args_text);
  const bool claimed = dispatch_command(app, call);
  return {claimed, responder};
}

// The exact text of a call that got past its arguments and reached the state lookup.
std::string missing_state(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

// Only exact names are claimed: different case, extra spaces or a newline, a letter too few or too
// many, the empty name and a plugin-style name are all declined. A declined call gets no answer at
// all.
TEST(DispatcherTest, NamesOtherThanTheFourteenAreDeclinedUntouched) {
  auto app = std::make_shared<RecordingApp>();
  for (const char* name :
       {"List_torrents", "list_torrents ", " list_torrents", "list_torrent", "list_torrentss", "",
        "get_settings\n", "plugin:dialog|open", "GET_SETTINGS"}) {
    const auto result = dispatch(app, name, "{}");
    EXPECT_FALSE(result.claimed) << name;
    EXPECT_EQ(result.responder->answers(), 0) << name;
  }
}

// args set to nullopt stands for a bytes payload.
struct ArgumentCase {
  std::string command;
  std::optional<std::string> args;
  std::string rejection;
};

// Each call made without managed state is rejected once with its text.
void expect_rejections(const std::vector<ArgumentCase>& cases) {
  auto app = std::make_shared<RecordingApp>();
  for (const auto& c : cases) {
    const auto result = dispatch(app, c.command, c.args);
    ASSERT_TRUE(result.claimed) << c.command;
    // wait() gives the first answer, and answers() == 1 rules out a second one.
    EXPECT_EQ(result.responder->wait(), (Answer{false, c.rejection}))
        << c.command << " " << c.args.value_or("bytes");
    EXPECT_EQ(result.responder->answers(), 1);
  }
}

// No managed state is registered, so a call whose arguments all read reaches the
// state lookup and is rejected there: the work is never reached.
TEST(DispatcherTest, ArgumentsAreReadInOrderWithTheirWholeTexts) {
  const std::string u64 = ", expected u64";
  // Each argument is read in the command's own order, and the first failure decides the text:
  // remove_torrent reports id before deleteFiles. No number is coerced: 5.0 is refused as a float.
  // 18446744073709551615, which is 2^64 - 1 and the largest u64, is accepted. Unknown keys are
  // ignored. create_torrent_file accepts its request as an array of three elements as well as an
  // object. make_default_torrent_client is refused with its own message, whatever its arguments,
  // before any state is needed.
  const std::vector<ArgumentCase> cases = {
      {"pause_torrent", "{}",
       "invalid args `id` for command `pause_torrent`: command pause_torrent missing required key "
       "id"},
      {"pause_torrent", R"({"id":"5"})",
       "invalid args `id` for command `pause_torrent`: invalid type: string \"5\"" + u64},
      {"pause_torrent", R"({"id":null})",
       "invalid args `id` for command `pause_torrent`: invalid type: null" + u64},
      {"pause_torrent", R"({"id":1.5})",
       "invalid args `id` for command `pause_torrent`: invalid type: floating point `1.5`" + u64},
      {"pause_torrent", R"({"id":5.0})",
       "invalid args `id` for command `pause_torrent`: invalid type: floating point `5.0`" + u64},
      {"pause_torrent", R"({"id":-1})",
       "invalid args `id` for command `pause_torrent`: invalid value: integer `-1`" + u64},
      {"resume_torrent", R"({"id":true})",
       "invalid args `id` for command `resume_torrent`: invalid type: boolean `true`" + u64},
      {"torrent_details", R"({"id":[1]})",
       "invalid args `id` for command `torrent_details`: invalid type: sequence" + u64},
      {"pause_torrent", std::nullopt,
       "invalid args `id` for command `pause_torrent`: command pause_torrent expected a value for "
       "key id but the "
       "IPC call used a bytes payload"},
      {"pause_torrent", R"({"id":18446744073709551615})", missing_state("pause_torrent")},
      {"remove_torrent", "{}",
       "invalid args `id` for command `remove_torrent`: command remove_torrent missing required "
       "key id"},
      {"remove_torrent", R"({"id":1})",
       "invalid args `deleteFiles` for command `remove_torrent`: command remove_torrent missing "
       "required key "
       "deleteFiles"},
      {"remove_torrent", R"({"id":1,"deleteFiles":"yes"})",
       "invalid args `deleteFiles` for command `remove_torrent`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"remove_torrent", R"({"id":1,"deleteFiles":false})", missing_state("remove_torrent")},
      {"media_stream_url", R"({"id":1})",
       "invalid args `fileId` for command `media_stream_url`: command media_stream_url missing "
       "required key fileId"},
      {"media_stream_url", R"({"fileId":1,"id":{}})",
       "invalid args `id` for command `media_stream_url`: invalid type: map" + u64},
      {"media_stream_url", R"({"id":1,"fileId":2,"other":"ignored"})",
       missing_state("media_stream_url")},
      {"inspect_torrent", R"({"source":{"kind":"magnet","value":"magnet:?xt=1"}})",
       "invalid args `destination` for command `inspect_torrent`: command inspect_torrent missing "
       "required key "
       "destination"},
      {"inspect_torrent", R"({"source":{"kind":"magnet","value":"m"},"destination":5})",
       "invalid args `destination` for command `inspect_torrent`: invalid type: integer `5`, "
       "expected a string"},
      {"inspect_torrent", R"({"destination":"/d","source":{"kind":"Magnet","value":"m"}})",
       "invalid args `source` for command `inspect_torrent`: unknown variant `Magnet`, expected "
       "`magnet` or `file`"},
      {"add_torrent", R"({"request":5})",
       "invalid args `request` for command `add_torrent`: invalid type: integer `5`, expected "
       "struct AddRequest"},
      {"create_torrent_file", R"({"request":["/a","/b"]})",
       "invalid args `request` for command `create_torrent_file`: invalid length 2, expected "
       "struct "
       "CreateTorrentRequest with 3 elements"},
      {"save_settings", "{}",
       "invalid args `settings` for command `save_settings`: command save_settings missing "
       "required key settings"},
      {"list_torrents", "{}", missing_state("list_torrents")},
      {"get_settings", "{}", missing_state("get_settings")},
      {"take_pending_open_sources", "{}", missing_state("take_pending_open_sources")},
      {"make_default_torrent_client", R"({"anything":1})",
       "Changing the default torrent client is currently supported on macOS only"},
  };
  expect_rejections(cases);
}

// A path that holds U+0000 is refused as its argument, before the work or the state
// is reached; a magnet link is no path and is not judged here.
TEST(DispatcherTest, PathTextsHoldingNulAreRefusedAsTheirArgument) {
  const std::string secret = R"("/home/u/secret.txt\u0000.torrent")";
  const std::string refused =
      R"(invalid value: string "/home/u/secret.txt\0.torrent", expected a path without NUL characters)";
  const std::string file_source = R"({"kind":"file","value":)" + secret + "}";
  // The settings start from the defaults, so only the download location is wrong.
  auto settings = shell::Json::parse(storage::write_settings_json(storage::default_settings()));
  // The explicit length of 27 keeps the NUL and the text after it; without the length, the
  // constructor would stop at the NUL after 18 characters.
  settings["downloadLocation"] = std::string("/home/u/secret.txt\0.torrent", 27);
  // A magnet holding a NUL gets past argument reading and only fails at the state lookup.
  const std::vector<ArgumentCase> cases = {
      {"inspect_torrent", R"({"source":)" + file_source + R"(,"destination":"/d"})",
       "invalid args `source` for command `inspect_torrent`: " + refused},
      {"inspect_torrent",
       R"({"source":{"kind":"file","value":"/a.torrent"},"destination":)" + secret + "}",
       "invalid args `destination` for command `inspect_torrent`: " + refused},
      {"inspect_torrent",
       R"({"source":{"kind":"magnet","value":"magnet:?xt=1\u0000"},"destination":"/d"})",
       missing_state("inspect_torrent")},
      {"add_torrent",
       R"({"request":{"source":)" + file_source + R"(,"destination":"/d","fileIndices":[]}})",
       "invalid args `request` for command `add_torrent`: " + refused},
      {"add_torrent",
       R"({"request":{"source":{"kind":"magnet","value":"magnet:?xt=1"},"destination":)" + secret +
           R"(,"fileIndices":[]}})",
       "invalid args `request` for command `add_torrent`: " + refused},
      {"create_torrent_file",
       R"({"request":{"sourcePath":)" + secret + R"(,"outputPath":"/o.torrent","trackers":[]}})",
       "invalid args `request` for command `create_torrent_file`: " + refused},
      {"create_torrent_file",
       R"({"request":{"sourcePath":"/s","outputPath":)" + secret + R"(,"trackers":[]}})",
       "invalid args `request` for command `create_torrent_file`: " + refused},
      {"save_settings", shell::Json{{"settings", settings}}.dump(),
       "invalid args `settings` for command `save_settings`: " + refused},
  };
  expect_rejections(cases);
}

// The same constant answer comes back for any arguments, even a bytes payload, and no state is
// managed.
TEST(DispatcherTest, DefaultClientStatusIsAConstant) {
  auto app = std::make_shared<RecordingApp>();
  for (std::optional<std::string> args :
       {std::optional<std::string>("{}"), std::optional<std::string>(R"({"x":[1]})"),
        std::optional<std::string>()}) {
    const auto result = dispatch(app, "get_default_client_status", args);
    ASSERT_TRUE(result.claimed);
    EXPECT_EQ(result.responder->wait(),
              (Answer{true, R"({"supported":false,"isDefault":false,"currentHandler":null})"}));
  }
}

TEST(DispatcherTest, PendingOpenSourcesAreDrainedOldestFirst) {
  auto app = std::make_shared<RecordingApp>();
  // The third argument is nullopt here. The queue is drained oldest first, and the quote inside
  // the path comes back escaped in the JSON answer; the second take finds it empty.
  app->state().manage(std::make_shared<open_sources::OpenSourceState>());
  open_sources::enqueue_open_sources(
      app, std::vector<std::string>{"magnet:?xt=1", "/a \"b\".torrent"}, std::nullopt);
  EXPECT_EQ(dispatch(app, "take_pending_open_sources", "{}").responder->wait(),
            (Answer{true, R"(["magnet:?xt=1","/a \"b\".torrent"])"}));
  EXPECT_EQ(dispatch(app, "take_pending_open_sources", "{}").responder->wait(),
            (Answer{true, "[]"}));
}

// An engine whose every operation throws what it is given, as libtorrent throws from
// beneath the adapter (its errors are boost::system::system_error, which is no
// std::system_error).
class ThrowingEngine final : public engine::TorrentEngine {
 public:
  // Each coroutine operation runs the thrower inside its task body. media_stream_url is not a
  // coroutine, so it throws straight out of the call.
  explicit ThrowingEngine(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
  Task<Result<engine::TorrentSnapshot>> list_torrents() override {
    co_return fail_now<engine::TorrentSnapshot>();
  }
  Task<Result<engine::Json>> inspect_torrent(TorrentSource, std::string) override {
    co_return fail_now<engine::Json>();
  }
  Task<Result<engine::Json>> add_torrent(AddRequest) override {
    co_return fail_now<engine::Json>();
  }
  Task<Result<void>> pause_torrent(std::uint64_t) override { co_return fail_now<void>(); }
  Task<Result<void>> resume_torrent(std::uint64_t) override { co_return fail_now<void>(); }
  Task<Result<void>> remove_torrent(std::uint64_t, bool) override { co_return fail_now<void>(); }
  Task<Result<engine::Json>> torrent_details(std::uint64_t) override {
    co_return fail_now<engine::Json>();
  }
  Result<std::string> media_stream_url(std::uint64_t, std::uint64_t) override {
    return fail_now<std::string>();
  }

 private:
  template <class T>
  Result<T> fail_now() {
    thrower_();
    // This line is reached only if the thrower returns, and every thrower in these tests throws.
    return support::fail("not thrown");
  }
  std::function<void()> thrower_;
};

// A system error of either library is answered with its code's message, bad_alloc with "Cannot
// allocate memory", any other std::exception with its what(), and a thrown non-exception with
// "unknown exception". Every engine command is tried with each thrower.
TEST(DispatcherTest, WhateverIsThrownBeneathACommandItIsAnsweredOnce) {
  struct Case {
    std::string label;
    std::function<void()> thrower;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a Boost system error",
       [] {
         throw boost::system::system_error(
             boost::system::errc::make_error_code(boost::system::errc::file_exists));
       },
       "File exists"},
      {"a standard system error",
       [] { throw std::system_error(std::make_error_code(std::errc::permission_denied)); },
       "Permission denied"},
      {"a failed allocation", [] { throw std::bad_alloc(); }, "Cannot allocate memory"},
      {"any exception", [] { throw std::runtime_error("out of luck"); }, "out of luck"},
      {"something that is no exception", [] { throw 42; }, "unknown exception"},
  };
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"list_torrents", "{}"},
      {"inspect_torrent", R"({"source":{"kind":"magnet","value":"m"},"destination":"/d"})"},
      {"add_torrent",
       R"({"request":{"source":{"kind":"magnet","value":"m"},"destination":"/d","fileIndices":[]}})"},
      {"pause_torrent", R"({"id":1})"},
      {"resume_torrent", R"({"id":1})"},
      {"remove_torrent", R"({"id":1,"deleteFiles":true})"},
      {"torrent_details", R"({"id":1})"},
      {"media_stream_url", R"({"id":1,"fileId":0})"},
  };
  for (const auto& c : cases) {
    // A fresh app for each thrower keeps the answers of one case apart from the next.
    auto app = std::make_shared<RecordingApp>();
    // Only the engine is given; the other member is left null.
    app->state().manage(std::make_shared<CommandState>(
        CommandState{std::make_shared<ThrowingEngine>(c.thrower), nullptr}));
    for (const auto& [command, args] : calls) {
      const auto result = dispatch(app, command, args);
      ASSERT_TRUE(result.claimed);
      // The wait is bounded, so an answer that never comes fails the case instead of hanging the
      // test.
      EXPECT_EQ(result.responder->wait(std::chrono::seconds(5)), (Answer{false, c.text}))
          << c.label << ": " << command;
      EXPECT_EQ(result.responder->answers(), 1) << c.label << ": " << command;
    }
  }
}

TEST(DispatcherTest, ABrokenInvariantInATaskStillAnswersItsCall) {
  auto app = std::make_shared<RecordingApp>();
  // A FatalError thrown inside the task is still answered once, as a failure carrying its message.
  app->state().manage(std::make_shared<CommandState>(CommandState{
      std::make_shared<ThrowingEngine>([] { throw support::FatalError("settings lock poisoned"); }),
      nullptr}));
  const auto result = dispatch(app, "pause_torrent", R"({"id":1})");
  EXPECT_EQ(result.responder->wait(std::chrono::seconds(5)),
            (Answer{false, "settings lock poisoned"}));
}

}  // namespace
}  // namespace quillbrook::commands
