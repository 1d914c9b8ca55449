/*
 * Drives publish_snapshots with a scripted engine and a clock that moves only when a test advances
 * it, so every tick is under the test's control. ScriptedEngine hands out list answers in order.
 * IntervalTicker on ManualClock releases the cycles, and RecordingApp records snapshot events,
 * engine-error events and notifications. next_cycle advances one interval and waits for that
 * cycle's event. The tests cover one-time completion notices, the notification setting switched on
 * later, how ids and names are read, failed lists, and catching up after late ticks.
 */
#include "app/snapshot_publisher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>

#include "test_support/recording_app.hpp"

namespace quillbrook::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::RecordedNotification;
using testing::RecordingApp;
using testing::wait_for;

// Time that moves only when the test says so; asio's timer queue looks at it at
// least every millisecond.
struct ManualClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;
  // now() is the offset in nanoseconds. The offset is static, shared by every test in the process
  // and never reset here, so tests only ever advance it relative to where it stands.
  static time_point now() { return time_point(duration(offset.load())); }
  // The offset is atomic because the test thread moves it while runtime threads read it.
  static void advance(duration by) { offset += by.count(); }
  static inline std::atomic<rep> offset{0};
};
struct ManualWaitTraits {
  // Clamping every wait to 0..1 ms makes the timer thread wake at least once a millisecond and
  // read now() again; otherwise a wait computed before advance() would sleep in real time for the
  // whole remaining interval. With 1 s left, the wait is 1 ms; with a deadline already past, it is
  // 0.
  static ManualClock::duration to_wait_duration(const ManualClock::duration& d) {
    return std::clamp<ManualClock::duration>(d, 0ns, 1ms);
  }
  static ManualClock::duration to_wait_duration(const ManualClock::time_point& t) {
    // A deadline becomes the time left until it, and is then clamped in the same way.
    return to_wait_duration(t - ManualClock::now());
  }
};

// Answers the list from a script: each list takes the next answer, the last one
// repeats. The publisher calls nothing else.
class ScriptedEngine : public engine::TorrentEngine {
 public:
  explicit ScriptedEngine(std::deque<support::Result<Json>> answers)
      : answers_(std::move(answers)) {}
  // The lock guards answers_ against calls from runtime threads. The front is removed only while
  // more than one answer remains, so the last one repeats: {error, list} gives the error once and
  // the list on every later call.
  support::Task<support::Result<engine::TorrentSnapshot>> list_torrents() override {
    std::lock_guard lock(mutex_);
    auto answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return engine::TorrentSnapshot::from_tree(*answer);
  }
  support::Task<support::Result<Json>> inspect_torrent(engine::TorrentSource,
                                                       std::string) override {
    co_return unused();
  }
  support::Task<support::Result<Json>> add_torrent(engine::AddRequest) override {
    co_return unused();
  }
  support::Task<support::Result<void>> pause_torrent(std::uint64_t) override { co_return unused(); }
  support::Task<support::Result<void>> resume_torrent(std::uint64_t) override {
    co_return unused();
  }
  support::Task<support::Result<void>> remove_torrent(std::uint64_t, bool) override {
    co_return unused();
  }
  support::Task<support::Result<Json>> torrent_details(std::uint64_t) override {
    co_return unused();
  }
  support::Result<std::string> media_stream_url(std::uint64_t, std::uint64_t) override {
    return unused();
  }

 private:
  // Every operation other than list_torrents answers with this failure.
  static std::unexpected<support::Error> unused() {
    return support::fail("not used by the publisher");
  }
  std::mutex mutex_;
  std::deque<support::Result<Json>> answers_;
};

// Passing kAbsent leaves that key out of the element; display_status follows finished.
Json torrent(Json id, Json name, bool finished) {
  Json element = {{"stats", {{"finished", finished}}},
                  {"display_status", finished ? "completed" : "downloading"}};
  if (!id.is_discarded()) element["id"] = id;
  if (!name.is_discarded()) element["name"] = name;
  return element;
}
// A discarded Json serves only as a marker for a key to leave out.
const Json kAbsent = Json(Json::value_t::discarded);

class PublisherTest : public ::testing::Test {
 protected:
  void start(std::deque<support::Result<Json>> answers) {
    // The notification lambda reads notifications_on_ at each check, so a test can switch the
    // setting while the publisher runs.
    runtime_.spawn(publish_snapshots(
        app_, std::make_shared<ScriptedEngine>(std::move(answers)),
        [this] { return notifications_on_.load(); },
        std::make_unique<IntervalTicker<ManualClock, ManualWaitTraits>>(runtime_.executor(),
                                                                        kSnapshotInterval)));
  }
  std::size_t snapshots() const { return app_->events_named(kSnapshotEvent).size(); }
  // Moves time on by one interval and waits for the cycle it releases.
  void next_cycle() {
    // Both kinds of event are counted, because a cycle gives either a snapshot or, when the list
    // fails, an engine error.
    const auto before = snapshots() + app_->events_named(kEngineErrorEvent).size();
    ManualClock::advance(kSnapshotInterval);
    ASSERT_TRUE(wait_for(
        [&] { return snapshots() + app_->events_named(kEngineErrorEvent).size() > before; }));
  }

  std::atomic<bool> notifications_on_{true};
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  support::Runtime runtime_{2, 1};
};

TEST_F(PublisherTest, FinishedTorrentsAreAnnouncedOnceAtTheFirstTick) {
  // Alpha and Gamma are finished and Beta is not, so two notifications are expected in list order.
  const Json list = {{"torrents", Json::array({torrent(1, "Alpha", true), torrent(2, "Beta", false),
                                               torrent(3, "Gamma", true)})}};
  start({list});
  // The first tick comes at once, before any time has passed.
  ASSERT_TRUE(wait_for([&] { return snapshots() == 1; }));
  EXPECT_EQ(app_->events_named(kSnapshotEvent).front().payload_json, list.dump());
  EXPECT_EQ(app_->notifications(),
            (std::vector<RecordedNotification>{{"Download complete", "Alpha"},
                                               {"Download complete", "Gamma"}}));
  // The same list repeats in both cycles and adds no notification.
  next_cycle();
  next_cycle();
  EXPECT_EQ(app_->notifications().size(), 2u);
}

TEST_F(PublisherTest, ATorrentFinishedWhileTheSettingWasOffIsAnnouncedWhenItIsOn) {
  // The setting is off at the first tick, so Delta is finished but not announced.
  notifications_on_ = false;
  start({Json{{"torrents", Json::array({torrent(4, "Delta", true)})}}});
  ASSERT_TRUE(wait_for([&] { return snapshots() == 1; }));
  next_cycle();
  EXPECT_TRUE(app_->notifications().empty());
  notifications_on_ = true;
  // Two cycles give the publisher time to see the switch; Delta is then announced exactly once.
  next_cycle();
  next_cycle();
  EXPECT_EQ(app_->notifications(),
            (std::vector<RecordedNotification>{{"Download complete", "Delta"}}));
}

TEST_F(PublisherTest, ElementsWithoutAnUnsignedIdShareIdZero) {
  // The first four elements have a missing id, a string id, a negative id and 0, so all four share
  // id 0, and only the first, which has no name, is announced as "Your download". Id 8 keeps its
  // empty name as the body, while id 9's number in place of a name gives "Your download".
  start(
      {Json{{"torrents", Json::array({torrent(kAbsent, kAbsent, true), torrent("7", "Seven", true),
                                      torrent(-3, "Minus", true), torrent(0, "Zero", true),
                                      torrent(8, "", true), torrent(9, 42, true)})}}});
  ASSERT_TRUE(wait_for([&] { return snapshots() == 1; }));
  EXPECT_EQ(app_->notifications(),
            (std::vector<RecordedNotification>{{"Download complete", "Your download"},
                                               {"Download complete", ""},
                                               {"Download complete", "Your download"}}));
}

TEST_F(PublisherTest, AFailedListEmitsTheOutermostMessageAndTheNextTickGoesOn) {
  const Json list = {{"torrents", Json::array()}};
  // The first answer fails with context added, and the answers after it repeat the empty list.
  // Only the outermost message reaches the page, as a JSON string; "engine stopped" does not.
  start({support::fail(support::Error("engine stopped").context("error listing torrents")), list});
  ASSERT_TRUE(wait_for([&] { return app_->events_named(kEngineErrorEvent).size() == 1; }));
  EXPECT_EQ(app_->events_named(kEngineErrorEvent).front().payload_json,
            "\"error listing torrents\"");
  // A failed list publishes no snapshot for that tick.
  EXPECT_EQ(snapshots(), 0u);
  next_cycle();
  EXPECT_EQ(snapshots(), 1u);
}

TEST_F(PublisherTest, LateCyclesCatchUpWithoutSkippingOrRunningAhead) {
  start({Json{{"torrents", Json::array()}}});
  ASSERT_TRUE(wait_for([&] { return snapshots() == 1; }));
  // Three intervals pass at once: the three ticks that fell due fire one after another.
  ManualClock::advance(3 * kSnapshotInterval);
  ASSERT_TRUE(wait_for([&] { return snapshots() == 4; }));
  // The schedule has caught up: the next tick waits for the next interval.
  ManualClock::advance(kSnapshotInterval - 1ms);
  EXPECT_FALSE(wait_for([&] { return snapshots() > 4; }, 100ms));
  ManualClock::advance(1ms);
  ASSERT_TRUE(wait_for([&] { return snapshots() == 5; }));
}

}  // namespace
}  // namespace quillbrook::app
