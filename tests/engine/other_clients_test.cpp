// A download from a BitTorrent program other than libtorrent, found through a tracker
// on loopback.

#include <gtest/gtest.h>

#include <unistd.h>

#include "engine/engine_fixtures.hpp"
#include "engine/peer_processes.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::engine {
namespace {

namespace fs = std::filesystem;
using testing::run;

class OtherClients : public testing::Sandbox {};

TEST_F(OtherClients, DownloadsFromAria2) {
  if (::access("/usr/bin/aria2c", X_OK) != 0) GTEST_SKIP() << "aria2c is not installed";
  const fs::path source = dir() / "source";
  testing::write_content(source / "Show", {{"episode.mkv", 700 * 1024 + 3}, {"episode.srt", 20 * 1024}});
  const std::uint16_t aria_port = testing::free_port();
  testing::LoopbackTracker tracker({aria_port});
  const std::string torrent = testing::make_torrent_bytes(source / "Show", 32 * 1024, {tracker.announce_url()});
  testing::write_file(dir() / "show.torrent", torrent);

  testing::ChildProcess aria2({"aria2c", "--dir=" + source.string(), "--seed-ratio=0.0", "--check-integrity=true",
                               "--listen-port=" + std::to_string(aria_port), "--enable-dht=false",
                               "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                               "--disable-ipv6=true", "--file-allocation=none", "--summary-interval=0",
                               "--console-log-level=warn", (dir() / "show.torrent").string()},
                              (dir() / "aria2.log").string());
  ASSERT_TRUE(aria2.running());
  ASSERT_TRUE(testing::wait_for([&] { return testing::accepts_connections(aria_port); }))
      << testing::read_file(dir() / "aria2.log");

  auto adapter = testing::start_quiet_engine(testing::quiet_options(dir() / "downloads", dir() / "session"));
  ASSERT_TRUE(adapter) << adapter.error().to_string();
  auto added = run((*adapter)->add_torrent(
      {{commands::TorrentSourceKind::File, (dir() / "show.torrent").string()}, (dir() / "downloads").string(), {}}));
  ASSERT_TRUE(added) << added.error().to_string();
  const std::uint64_t id = (*added)["id"];
  EXPECT_TRUE(testing::wait_for(
      [&] {
        auto list = run((*adapter)->list_torrents());
        return list && testing::find_item(*list, id)["stats"]["finished"] == true;
      },
      std::chrono::seconds(60)))
      << run((*adapter)->list_torrents())->dump() << "\n" << testing::read_file(dir() / "aria2.log");
  for (const char* name : {"Show/episode.mkv", "Show/episode.srt"}) {
    EXPECT_EQ(testing::read_file(dir() / "downloads" / name), testing::read_file(source / name)) << name;
  }
  auto details = run((*adapter)->torrent_details(id));
  ASSERT_TRUE(details);
  EXPECT_EQ((*details)["trackers"], engine::Json::array({tracker.announce_url()}));
}

}  // namespace
}  // namespace quillbrook::engine
