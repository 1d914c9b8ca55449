// The publisher against a real engine: two torrents whose data is complete on
// disk are announced once each at the first tick, and never again.

#include <gtest/gtest.h>

#include "app/setup_app.hpp"
#include "app/snapshot_publisher.hpp"
#include "test_support/recording_app.hpp"
#include "torrent_creator/torrent_creator.hpp"

namespace quillbrook::app {
namespace {

using testing::RecordedNotification;
using testing::RecordingApp;
using testing::wait_for;

class PublisherEngineTest : public testing::Sandbox {};

TEST_F(PublisherEngineTest, TwoFinishedTorrentsGiveTwoNotificationsAtTheFirstTick) {
  auto &runtime = support::Runtime::shared();
  const auto data = dir() / "data";
  testing::write_file(data / "alpha.bin", std::string(100'000, 'a'));
  testing::write_file(data / "beta.bin", std::string(70'000, 'b'));

  // The listening port comes from the process id so that test processes running side by side
  // rarely share one: a pid of 12345 gives 30000 + 12345 % 20000 = 42345, and any pid lands in
  // 30000..49999.
  auto started = runtime.block_on(engine_starter(/*offline=*/true)(
      data, dir() / "session", static_cast<std::uint16_t>(30000 + ::getpid() % 20000), {}));
  ASSERT_TRUE(started) << started.error().to_string();
  std::shared_ptr<engine::TorrentEngine> engine = *started;

  // Each .torrent is made from the data already in the data folder and added with that folder as
  // its destination, so the engine finds every piece on disk and only has to check them.
  for (const char *name : {"alpha.bin", "beta.bin"}) {
    const auto torrent_file = dir() / (std::string(name) + ".torrent");
    auto created = runtime.block_on(torrent_creator::make_torrent_file(
        torrent_creator::CreateTorrentRequest{(data / name).string(), torrent_file.string(), {}}));
    ASSERT_TRUE(created) << created.error().to_string();
    auto added = runtime.block_on(engine->add_torrent(engine::AddRequest{
        {engine::TorrentSourceKind::File, torrent_file.string()}, data.string(), {}}));
    ASSERT_TRUE(added) << added.error().to_string();
  }
  // Both finish once their data has been checked.
  ASSERT_TRUE(wait_for([&] {
    // A failed list counts as not finished yet, and a torrent without /stats/finished counts as
    // unfinished through value()'s default of false.
    auto list = runtime.block_on(engine->list_torrents());
    if (!list) return false;
    int finished = 0;
    const auto tree = list->tree();
    for (const auto &item : tree["torrents"])
      finished += item.value("/stats/finished"_json_pointer, false);
    return finished == 2;
  }));

  auto app = std::make_shared<RecordingApp>();
  // Notifications are always on here, and the ticker runs on real time every 50 ms.
  runtime.spawn(publish_snapshots(
      app, engine, [] { return true; },
      std::make_unique<IntervalTicker<>>(runtime.executor(), std::chrono::milliseconds(50))));
  ASSERT_TRUE(wait_for([&] { return app->events_named(kSnapshotEvent).size() >= 1; }));
  auto notifications = app->notifications();
  // Sorting by body makes the comparison independent of the order in which the engine lists the
  // torrents.
  std::ranges::sort(notifications, {}, &RecordedNotification::body);
  EXPECT_EQ(notifications, (std::vector<RecordedNotification>{{"Download complete", "alpha.bin"},
                                                              {"Download complete", "beta.bin"}}));
  // Six snapshots cover at least five more ticks in which both torrents are still finished; the
  // count staying at two shows that none is announced again.
  ASSERT_TRUE(wait_for([&] { return app->events_named(kSnapshotEvent).size() >= 6; }));
  EXPECT_EQ(app->notifications().size(), 2u);
}

}  // namespace
}  // namespace quillbrook::app
