/*
 * Tests how raw open-source texts become queued paths or magnet links, first through a table of
 * normalize_open_source cases and then through the enqueue entry points on a RecordingApp.
 * EnqueueTest shares one OpenSourceState between the app and the test, so texts that
 * enqueue_open_sources, enqueue_open_source_urls, enqueue_launch_arguments and on_second_instance
 * queue are the ones take_pending_open_sources drains. The tests pin down several rules: rejected
 * and already-pending texts are dropped, a call that adds anything emits one event and asks for
 * the window, the lock is released before that event, and a poisoned queue turns every later call
 * into a FatalError.
 */
#include "open_sources/open_sources.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support/recording_app.hpp"

namespace quillbrook::open_sources {
namespace {

using testing::RecordedEvent;
using testing::RecordingApp;

// An empty `base` means no base folder, so relative paths join onto "."; an empty `expected` means
// the text must be rejected.
struct NormalizeCase {
  std::string raw;
  std::optional<fs::path> base;
  std::optional<std::string> expected;
};

TEST(NormalizeOpenSourceTest, Table) {
  const std::vector<NormalizeCase> cases = {
      // Quotes and white space around the text go; the extension is any ASCII case.
      {"\"/films/a.TORRENT\"", std::nullopt, "/films/a.TORRENT"},
      {" \t\"\"/films/a.torrent\"\u3000\n", std::nullopt, "/films/a.torrent"},
      {"\u00A0/films/a.Torrent\u2029", std::nullopt, "/films/a.Torrent"},
      // White space inside the quotes is kept, and makes this a relative path.
      {"\" a.torrent\"", fs::path("/work"), "/work/ a.torrent"},
      {"/films/a.torrent.txt", std::nullopt, std::nullopt},
      {"/films/.torrent", std::nullopt, std::nullopt},
      {"/films/a.", std::nullopt, std::nullopt},
      {"/films/torrent", std::nullopt, std::nullopt},
      // Relative paths join onto the base folder, or onto "." without one.
      {"a.torrent", fs::path("/work"), "/work/a.torrent"},
      {"a.torrent", std::nullopt, "./a.torrent"},
      {"../x.torrent", fs::path("/work/sub"), "/work/sub/../x.torrent"},
      {"/abs/x.torrent", fs::path("/work"), "/abs/x.torrent"},
      // File URLs become local paths, percent-decoded.
      {"file:///My%20Files/a.torrent", std::nullopt, "/My Files/a.torrent"},
      {"FILE://localhost/tmp/b.TORRENT", std::nullopt, "/tmp/b.TORRENT"},
      {"file://server/share/a.torrent", std::nullopt, std::nullopt},
      {"file:///tmp/a.txt", std::nullopt, std::nullopt},
      // Magnet links are kept as written (not as the parser serialises them).
      {"  magnet:?xt=urn:btih:ABC&dn=a b  ", std::nullopt, "magnet:?xt=urn:btih:ABC&dn=a b"},
      {"MAGNET:?xt=urn:btih:abc", std::nullopt, "MAGNET:?xt=urn:btih:abc"},
      {"\"magnet:?xt=urn:btih:abc\"", std::nullopt, "magnet:?xt=urn:btih:abc"},
      // Other schemes give nothing, whatever the path says.
      {"https://example.com/a.torrent", std::nullopt, std::nullopt},
      {"C:\\Films\\a.torrent", std::nullopt, std::nullopt},
      // Nothing left after trimming.
      {"", std::nullopt, std::nullopt},
      {" \u2003 ", std::nullopt, std::nullopt},
      {"\"\"\"", std::nullopt, std::nullopt},
      // Bytes that are not UTF-8 are replaced in the path text.
      {"/dl/\xFF\xC3.torrent", std::nullopt, "/dl/\xEF\xBF\xBD\xEF\xBF\xBD.torrent"},
  };
  // Printing the raw text on failure tells which row broke, since all rows share one assertion.
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_open_source(c.raw, c.base), c.expected) << "raw: " << c.raw;
  }
}

// SetUp hands state_ to the app's managed state, so functions that receive only app_ reach the
// same queue that queued() drains.
class EnqueueTest : public ::testing::Test {
 protected:
  void SetUp() override { app_->state().manage(state_); }

  // Draining empties the queue, so a second call with nothing enqueued in between returns an empty
  // list.
  std::vector<std::string> queued() { return take_pending_open_sources(*state_); }

  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<OpenSourceState> state_ = std::make_shared<OpenSourceState>();
};

// The order in which the window is expected to be shown, restored and focused.
const std::vector<std::string> kWindowForward = {"show", "unminimize", "set_focus"};

// Of the five texts, the https URL is rejected and the second "magnet:?xt=1" repeats one already
// pending. "a.torrent" joins onto /work and the quotes around "/b.torrent" are stripped, leaving
// three entries and a single event whose payload is "null".
TEST_F(EnqueueTest, ThreeNewTextsGiveOneEventAndBringTheWindowForward) {
  const std::vector<std::string> texts = {"magnet:?xt=1", "a.torrent", "https://x/y.torrent",
                                          "\"/b.torrent\"", "magnet:?xt=1"};
  enqueue_open_sources(app_, texts, fs::path("/work"));
  EXPECT_EQ(app_->events(),
            (std::vector<RecordedEvent>{{std::string(kOpenSourceAvailableEvent), "null"}}));
  EXPECT_EQ(app_->window_calls(), kWindowForward);
  EXPECT_EQ(queued(), (std::vector<std::string>{"magnet:?xt=1", "/work/a.torrent", "/b.torrent"}));
  EXPECT_EQ(queued(), std::vector<std::string>{});
}

// The first call queues "/a.torrent"; clear() resets only the recorded events and window calls,
// not the queue. The second call then adds nothing, because "/a.torrent" is already pending and
// "notes.txt" and "" are rejected.
TEST_F(EnqueueTest, NothingNewEmitsNothingAndLeavesTheWindowAlone) {
  enqueue_open_sources(app_, std::vector<std::string>{"/a.torrent"}, std::nullopt);
  app_->clear();
  enqueue_open_sources(app_, std::vector<std::string>{"/a.torrent", "notes.txt", ""}, std::nullopt);
  enqueue_open_sources(app_, std::vector<std::string>{}, std::nullopt);
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(app_->window_calls().empty());
  EXPECT_EQ(queued(), std::vector<std::string>{"/a.torrent"});
  // Once taken, the same text may be queued again.
  enqueue_open_sources(app_, std::vector<std::string>{"/a.torrent"}, std::nullopt);
  // Exactly one event, since the records were cleared and only this call added something.
  EXPECT_EQ(app_->events().size(), 1u);
}

// With no main window there are no window calls, yet the event is still emitted.
TEST_F(EnqueueTest, WithoutAMainWindowTheEventStillGoesOut) {
  app_->set_window(false);
  enqueue_open_sources(app_, std::vector<std::string>{"magnet:?xt=2"}, std::nullopt);
  EXPECT_EQ(app_->events().size(), 1u);
  EXPECT_TRUE(app_->window_calls().empty());
}

TEST_F(EnqueueTest, TheLockIsReleasedBeforeTheEvent) {
  // A native listener that drains the queue at once would deadlock if the queue
  // were still locked while the event goes out.
  std::vector<std::string> seen;
  // The listener runs during the emit, so `seen` is filled before enqueue_open_sources returns.
  app_->listen(std::string(kOpenSourceAvailableEvent),
               [&](const std::string&) { seen = take_pending_open_sources(*state_); });
  enqueue_open_sources(app_, std::vector<std::string>{"magnet:?xt=3"}, std::nullopt);
  EXPECT_EQ(seen, std::vector<std::string>{"magnet:?xt=3"});
}

// An exception thrown inside with_queue poisons the state. After that, both enqueueing and
// draining raise FatalError, and no event goes out.
TEST_F(EnqueueTest, APoisonedQueueIsFatal) {
  EXPECT_THROW(
      state_->with_queue([](SourceQueue&) -> int { throw std::runtime_error("holder failed"); }),
      std::runtime_error);
  try {
    enqueue_open_sources(app_, std::vector<std::string>{"magnet:?xt=4"}, std::nullopt);
    FAIL() << "no fatal error";
  } catch (const support::FatalError& fatal) {
    EXPECT_EQ(fatal.message(), "open source queue poisoned");
  }
  EXPECT_THROW(take_pending_open_sources(*state_), support::FatalError);
  EXPECT_TRUE(app_->events().empty());
}

// These texts pass through Url parsing and serialising: the magnet's scheme comes back lower-case,
// the file URL becomes "/d/a.torrent", and the https URL is dropped.
TEST_F(EnqueueTest, UrlListIntakeQueuesTheSerialisedUrls) {
  std::vector<support::Url> urls;
  for (const char* text :
       {"MAGNET:?xt=urn:btih:abc", "file:///d/a.torrent", "https://x/a.torrent"}) {
    urls.push_back(support::Url::parse(text).value());
  }
  enqueue_open_source_urls(app_, urls);
  EXPECT_EQ(queued(), (std::vector<std::string>{"magnet:?xt=urn:btih:abc", "/d/a.torrent"}));
  EXPECT_EQ(app_->events().size(), 1u);
}

// The trimmed launch argument and the serialised URL are the same text, so the second intake finds
// it pending and adds no entry or event.
TEST_F(EnqueueTest, LaunchArgumentAndLaunchUrlOfOneMagnetQueueItOnce) {
  enqueue_launch_arguments(app_, std::vector<std::string>{" magnet:?xt=urn:btih:abc "},
                           fs::path("/w"));
  std::vector<support::Url> urls{support::Url::parse("magnet:?xt=urn:btih:abc").value()};
  enqueue_open_source_urls(app_, urls);
  EXPECT_EQ(queued(), std::vector<std::string>{"magnet:?xt=urn:btih:abc"});
  EXPECT_EQ(app_->events().size(), 1u);
}

// Each call forwards its full argument list to the deep-link handler unchanged. The working
// directory serves as the base for relative paths, and a lone magnet argument is not queued here.
// Because queued() drains every iteration, the cases do not affect one another.
TEST_F(EnqueueTest, SecondInstanceLeavesALoneMagnetToTheDeepLinkFeature) {
  struct Case {
    std::vector<std::string> arguments;
    std::string working_directory;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/quillbrook-client", "magnet:?xt=1"}, "/home/u", {}},
      {{"/usr/bin/quillbrook-client", "magnet:?xt=1", "magnet:?xt=2"},
       "/home/u",
       {"magnet:?xt=1", "magnet:?xt=2"}},
      // The filter compares the exact bytes "magnet:".
      {{"/usr/bin/quillbrook-client", "MAGNET:?xt=3"}, "/home/u", {"MAGNET:?xt=3"}},
      {{"/usr/bin/quillbrook-client", "x.torrent"}, "/home/u", {"/home/u/x.torrent"}},
      // An unreadable working directory is handed over as the empty text.
      {{"/usr/bin/quillbrook-client", "x.torrent"}, "", {"x.torrent"}},
      {{"/usr/bin/quillbrook-client"}, "/home/u", {}},
  };
  for (const auto& c : cases) {
    on_second_instance(app_, c.arguments, c.working_directory);
    EXPECT_EQ(app_->deep_link_arguments().back(), c.arguments);
    EXPECT_EQ(queued(), c.expected) << c.arguments.back();
  }
}

}  // namespace
}  // namespace quillbrook::open_sources
