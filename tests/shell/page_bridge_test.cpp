/*
 * Tests PageBridge, which takes each JSON message the page sends and checks that it is a command
 * object of acceptable nesting. It tests the command against the permission list for the calling
 * window, then answers it with the built-in app, event, window, dialog, opener, autostart,
 * notification and deep-link commands backed by PageServices. It passes the remaining commands to
 * the program's CommandHandler. FixtureApp and RecordingResponder capture what reached the page
 * and the answers, and the fixture builds the bridge lazily so a test can change services_ or
 * handler_ first.
 */
#include "shell/page_bridge.hpp"

#include <gtest/gtest.h>

#include "test_support/sandbox.hpp"

namespace quillbrook::shell {
namespace {

// The answer a call got, as the page would see it.
struct Answer {
  bool answered = false;
  bool ok = false;
  std::string text;  // JSON text on success, the message on failure
};

class RecordingResponder final : public Responder {
 public:
  explicit RecordingResponder(Answer& answer) : answer_(answer) {}
  // Each answer overwrites the last, so a second answer would replace the first.
  void resolve(std::string json) override { answer_ = {true, true, std::move(json)}; }
  void reject(std::string message) override { answer_ = {true, false, std::move(message)}; }

 private:
  Answer& answer_;
};

// The application side a bridge talks to, with what reached the page kept in a list.
class FixtureApp final : public App {
 public:
  // No windows exist here, so window lookups get nullptr.
  std::shared_ptr<Window> get_window(std::string_view) override { return nullptr; }
  // Records "title|body" so a test can compare both in one string.
  Result<void> notify(const std::string& title, const std::string& body) override {
    notifications.push_back(title + "|" + body);
    return {};
  }
  Result<std::filesystem::path> app_data_folder() override { return std::filesystem::path("/x"); }
  // Returns whatever the test put in deep_link, which is nullopt until set.
  Result<std::optional<std::vector<std::string>>> deep_link_current() override { return deep_link; }
  void deep_link_handle_arguments(const std::vector<std::string>&) override {}

  std::vector<std::string> notifications;
  std::vector<std::pair<std::string, std::string>> to_page;
  std::optional<std::vector<std::string>> deep_link;

 protected:
  // Overrides the protected hook through which events reach the page, so every emit, including
  // held news released on listen, shows up in to_page.
  Result<void> emit_to_page(std::string_view event, const std::string& payload) override {
    to_page.emplace_back(std::string(event), payload);
    return {};
  }
};

class PageBridgeTest : public testing::Sandbox {
 protected:
  // Turns on the notification and opener services, points autostart at a file in the sandbox, and
  // installs reveal and window handlers that answer at once.
  void SetUp() override {
    Sandbox::SetUp();
    services_.notification = true;
    services_.opener = true;
    services_.autostart = AutostartEntry{dir() / "autostart" / "com.quillbrook.client.desktop",
                                         "Quillbrook Client",
                                         "/usr/bin/quillbrook-client",
                                         {}};
    services_.reveal = [this](std::vector<std::string> paths, std::shared_ptr<Responder> r) {
      revealed_ = paths;
      r->resolve("null");
    };
    // Handles only is_fullscreen, answering false; returning false for every other command leaves
    // it unhandled, which the bridge reports as not found.
    services_.window = [](std::string_view command, const Json&,
                          const std::shared_ptr<Responder>& r) {
      if (command != "window|is_fullscreen") return false;
      r->resolve("false");
      return true;
    };
  }
  // The bridge is built on first use, after a test body has changed services_ or handler_.
  PageBridge& bridge() {
    if (!bridge_) bridge_.emplace(context_, handler_, services_);
    return *bridge_;
  }
  // Caller {"main", true} is the main window of the embedded page; every call must be answered,
  // handled or not.
  Answer call(std::string_view text, Caller caller = {"main", true}) {
    Answer answer;
    bridge().handle_message(app_, text, caller, std::make_shared<RecordingResponder>(answer));
    EXPECT_TRUE(answer.answered) << text;
    return answer;
  }
  Answer invoke(const std::string& command, const Json& args = Json::object()) {
    // With "bytes" false, the args go to the program as JSON.
    return call(Json{{"cmd", command}, {"args", args}, {"bytes", false}}.dump());
  }

  AppContext context_ = build_app_context({});
  std::shared_ptr<FixtureApp> app_ = std::make_shared<FixtureApp>();
  std::vector<CommandCall> program_calls_;
  // Answers only list_torrents and keeps each call; returning false for other names lets the
  // bridge answer "not found".
  CommandHandler handler_ = [this](const AppHandle&, CommandCall& call) {
    if (call.name != "list_torrents") return false;
    program_calls_.push_back(call);
    call.responder->resolve(R"({"torrents":[]})");
    return true;
  };
  PageServices services_;
  std::optional<PageBridge> bridge_;
  std::vector<std::string> revealed_;
};

TEST_F(PageBridgeTest, MessagesThatAreNotCommandsAreRejected) {
  // Empty text, a non-object, an object without a string cmd, and unterminated JSON all get the
  // same rejection.
  for (const char* text : {"", "[]", "{}", R"({"cmd":1})", R"({"cmd":"x")", "null"}) {
    const Answer answer = call(text);
    EXPECT_FALSE(answer.ok) << text;
    EXPECT_EQ(answer.text, "the command message is not valid") << text;
  }
}

// Arrays or objects `levels` deep, the innermost one empty.
std::string nested(char open, std::size_t levels) {
  // For example nested('[', 3) is "[[[]]]".
  if (open == '[') return std::string(levels, '[') + std::string(levels, ']');
  std::string text;
  // Wraps levels - 1 layers of {"d": around an empty object, so nested('{', 3) is {"d":{"d":{}}}.
  for (std::size_t i = 1; i < levels; ++i) text += R"({"d":)";
  return text + "{}" + std::string(levels - 1, '}');
}

// The message's own object and its arguments are the first two levels of nesting.
TEST_F(PageBridgeTest, MessagesNestedTooDeepAreRejectedWhole) {
  struct Case {
    char open;
    std::size_t depth;
    bool answered_by_program;
  };
  const Case cases[] = {
      {'[', 128, true},
      {'[', 129, false},
      {'{', 128, true},
      {'{', 129, false},
      // Deep enough to exhaust the stack of any code that walks the tree recursively.
      {'[', 100000, false},
      {'{', 100000, false},
  };
  for (const Case& c : cases) {
    program_calls_.clear();
    const Answer answer =
        call(R"({"cmd":"list_torrents","args":{"deep":)" + nested(c.open, c.depth - 2) + "}}");
    const std::string name = std::string(1, c.open) + " " + std::to_string(c.depth);
    EXPECT_EQ(answer.ok, c.answered_by_program) << name;
    EXPECT_EQ(program_calls_.size(), c.answered_by_program ? 1u : 0u) << name;
    if (!c.answered_by_program) {
      EXPECT_EQ(answer.text, "the command message is not valid") << name;
    }
  }
}

TEST_F(PageBridgeTest, GateThenShellThenProgram) {
  struct Case {
    const char* command;
    Caller caller;
    bool ok;
    const char* text;
  };
  // The permission list is checked first, so denied commands fail with "not allowed by ACL" even
  // where a service exists, and is_fullscreen is allowed for "main" but not "other". Granted
  // commands without a service that handles them are "not found". App name, version and identifier
  // come from the configuration as JSON strings, and the rest reaches the program.
  const Case cases[] = {
      {"plugin:window|close",
       {"main", true},
       false,
       "Command plugin:window|close not allowed by ACL"},
      {"plugin:dialog|message",
       {"main", true},
       false,
       "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:window|is_fullscreen", {"main", true}, true, "false"},
      {"plugin:window|is_fullscreen",
       {"other", true},
       false,
       "Command plugin:window|is_fullscreen not allowed by ACL"},
      // Granted, but this backend has no such service.
      {"plugin:dialog|open", {"main", true}, false, "Command plugin:dialog|open not found"},
      {"plugin:window|title", {"main", true}, false, "Command plugin:window|title not found"},
      {"plugin:app|name", {"main", true}, true, "\"Quillbrook Client\""},
      {"plugin:app|version", {"main", true}, true, "\"0.1.7\""},
      {"plugin:app|identifier", {"main", true}, true, "\"com.quillbrook.client\""},
      {"list_torrents", {"main", true}, true, R"({"torrents":[]})"},
      {"no_such_command", {"main", true}, false, "Command no_such_command not found"},
      // Only the embedded page reaches the program's commands.
      {"list_torrents", {"main", false}, false, "Command list_torrents not found"},
  };
  for (const Case& c : cases) {
    Answer answer;
    bridge().handle_message(app_, Json{{"cmd", c.command}, {"args", Json::object()}}.dump(),
                            c.caller, std::make_shared<RecordingResponder>(answer));
    EXPECT_EQ(answer.ok, c.ok) << c.command;
    EXPECT_EQ(answer.text, c.text) << c.command;
  }
}

TEST_F(PageBridgeTest, ProgramCallsCarryArgumentsUnlessTheyWereBytes) {
  // Three forms: object args, args marked as bytes, and args left out.
  invoke("list_torrents", {{"a", 1}});
  call(R"({"cmd":"list_torrents","args":null,"bytes":true})");
  call(R"({"cmd":"list_torrents"})");
  ASSERT_EQ(program_calls_.size(), 3u);
  EXPECT_EQ(program_calls_[0].args, (Json{{"a", 1}}));
  // Bytes args reach the program with no JSON args, and missing args arrive as an empty object.
  EXPECT_FALSE(program_calls_[1].args);
  EXPECT_EQ(program_calls_[2].args, Json::object());
}

TEST_F(PageBridgeTest, EventHeadersNameTheListenersUntilTheyStop) {
  // Event ids count up from 1 across all events, not per event.
  EXPECT_EQ(
      invoke("plugin:event|listen", {{"event", "quillbrook://snapshot"}, {"handler", 7}}).text,
      "1");
  EXPECT_EQ(
      invoke("plugin:event|listen", {{"event", "quillbrook://snapshot"}, {"handler", 9}}).text,
      "2");
  EXPECT_EQ(invoke("plugin:event|listen", {{"event", "window://resize"}, {"handler", 8}}).text,
            "3");
  // Handler and event id of each listener, in the order they listened.
  EXPECT_EQ(bridge().event_header("quillbrook://snapshot"),
            R"({"event":"quillbrook://snapshot","targets":[[7,1],[9,2]]})");
  EXPECT_TRUE(
      invoke("plugin:event|unlisten", {{"event", "quillbrook://snapshot"}, {"eventId", 1}}).ok);
  EXPECT_EQ(bridge().event_header("quillbrook://snapshot"),
            R"({"event":"quillbrook://snapshot","targets":[[9,2]]})");
  EXPECT_EQ(bridge().event_header("drag://drop"), std::nullopt);
  bridge().reset_listeners();
  // reset_listeners drops every listener, but ids keep counting, so the next listen gets 4.
  EXPECT_EQ(bridge().event_header("window://resize"), std::nullopt);
  // A name that JSON must escape is written as a JSON string.
  EXPECT_EQ(invoke("plugin:event|listen", {{"event", "a\"b\n"}, {"handler", 4}}).text, "4");
  EXPECT_EQ(bridge().event_header("a\"b\n"), R"({"event":"a\"b\n","targets":[[4,4]]})");

  const Answer bad = invoke("plugin:event|listen", {{"event", "x"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "invalid args for command listen: expected event and handler");
}

TEST_F(PageBridgeTest, NewsKeptForThePageComesWithItsFirstListenerOfTheEvent) {
  // Held payloads are not sent when queued; each waits for the first listener of its own event, so
  // a snapshot listener releases nothing.
  app_->emit_when_page_listens("quillbrook://engine-error", Json("the folder is gone"));
  app_->emit_when_page_listens("quillbrook://other", Json(1));
  EXPECT_TRUE(app_->to_page.empty());
  invoke("plugin:event|listen", {{"event", "quillbrook://snapshot"}, {"handler", 1}});
  EXPECT_TRUE(app_->to_page.empty());
  invoke("plugin:event|listen", {{"event", "quillbrook://engine-error"}, {"handler", 2}});
  using Sent = std::vector<std::pair<std::string, std::string>>;
  // The payload reaches the page as JSON text, here a quoted string.
  EXPECT_EQ(app_->to_page, (Sent{{"quillbrook://engine-error", R"("the folder is gone")"}}));
  // Once: a later listener (a reloaded page) does not get it again.
  invoke("plugin:event|listen", {{"event", "quillbrook://engine-error"}, {"handler", 3}});
  EXPECT_EQ(app_->to_page.size(), 1u);
}

TEST_F(PageBridgeTest, PageEmitsReachNativeListenersAndThePage) {
  std::vector<std::string> heard;
  // A native listener receives the payload as JSON text.
  app_->listen("deep-link://new-url",
               [&](const std::string& payload) { heard.push_back(payload); });
  EXPECT_TRUE(
      invoke("plugin:event|emit", {{"event", "deep-link://new-url"}, {"payload", {"magnet:?a"}}})
          .ok);
  EXPECT_EQ(heard, std::vector<std::string>{R"(["magnet:?a"])"});
  // The page gets the same event as well.
  ASSERT_EQ(app_->to_page.size(), 1u);
  EXPECT_EQ(app_->to_page[0].first, "deep-link://new-url");
}

TEST_F(PageBridgeTest, FeatureCommands) {
  // When there is no current deep link, the answer is JSON null.
  EXPECT_EQ(invoke("plugin:deep-link|get_current").text, "null");
  app_->deep_link = std::vector<std::string>{"magnet:?xt=1"};
  EXPECT_EQ(invoke("plugin:deep-link|get_current").text, R"(["magnet:?xt=1"])");

  EXPECT_EQ(invoke("plugin:autostart|is_enabled").text, "false");
  EXPECT_TRUE(invoke("plugin:autostart|enable").ok);
  EXPECT_EQ(invoke("plugin:autostart|is_enabled").text, "true");
  // enable writes the desktop entry at the sandbox path that SetUp configured.
  EXPECT_TRUE(std::filesystem::exists(dir() / "autostart" / "com.quillbrook.client.desktop"));
  EXPECT_TRUE(invoke("plugin:autostart|disable").ok);
  EXPECT_EQ(invoke("plugin:autostart|is_enabled").text, "false");

  EXPECT_TRUE(invoke("plugin:opener|reveal_item_in_dir", {{"paths", {"/a/b.torrent"}}}).ok);
  EXPECT_EQ(revealed_, std::vector<std::string>{"/a/b.torrent"});
  // Missing paths are rejected with the command's short name in the message.
  EXPECT_EQ(invoke("plugin:opener|reveal_item_in_dir").text,
            "invalid args for command reveal_item_in_dir: expected paths");
  // A path that holds U+0000 would name another file.
  revealed_.clear();
  // The whole call is rejected, so even the valid first path is not revealed.
  EXPECT_EQ(invoke("plugin:opener|reveal_item_in_dir",
                   {{"paths", {"/a/b.torrent", std::string("/a/secret\0.torrent", 18)}}})
                .text,
            "invalid args for command reveal_item_in_dir: expected paths without NUL characters");
  EXPECT_TRUE(revealed_.empty());
  EXPECT_EQ(invoke("plugin:opener|open_path", {{"path", "/etc"}}).text,
            "Not allowed to open path /etc");

  EXPECT_TRUE(invoke("plugin:notification|notify",
                     {{"options", {{"title", "Download complete"}, {"body", "x"}}}})
                  .ok);
  // The notify options reach App::notify as title and body.
  EXPECT_EQ(app_->notifications, std::vector<std::string>{"Download complete|x"});
}

TEST_F(PageBridgeTest, DialogsRefuseADefaultPathHoldingNul) {
  std::vector<Json> shown;
  // Records each dialog's options and answers null; the bool argument is not used here.
  services_.dialog = [&](bool, const Json& options, std::shared_ptr<Responder> responder) {
    shown.push_back(options);
    responder->resolve("null");
  };
  EXPECT_TRUE(invoke("plugin:dialog|open", {{"options", {{"defaultPath", "/home/u"}}}}).ok);
  EXPECT_EQ(invoke("plugin:dialog|save",
                   {{"options", {{"defaultPath", std::string("/home/u\0.torrent", 16)}}}})
                .text,
            "invalid args for command save: expected a defaultPath without NUL characters");
  // Only the open call reached the dialog service; the save with a NUL path was rejected first.
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(PageBridgeTest, WithoutTheFeaturesTheirCommandsAreNotFound) {
  // Resetting services_ before the bridge is first built leaves every feature off.
  services_ = PageServices{};
  for (const char* command :
       {"plugin:autostart|enable", "plugin:opener|reveal_item_in_dir", "plugin:notification|notify",
        "plugin:dialog|save", "plugin:window|is_fullscreen"}) {
    // Arguments are given so the result cannot come from an argument check; each command is still
    // reported as not found.
    EXPECT_EQ(invoke(command, {{"paths", {"/a"}}}).text,
              std::string("Command ") + command + " not found");
  }
}

TEST_F(PageBridgeTest, BrokenInvariantInTheProgramsHandlerIsFatal) {
  // A FatalError from the program's handler is not turned into a rejection; the process exits with
  // code 101 and the message.
  handler_ = [](const AppHandle&, CommandCall&) -> bool {
    throw support::FatalError("settings lock poisoned");
  };
  EXPECT_EXIT(invoke("list_torrents"), ::testing::ExitedWithCode(101), "settings lock poisoned");
}

}  // namespace
}  // namespace quillbrook::shell
