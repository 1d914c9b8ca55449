// A download from a BitTorrent program other than libtorrent, found through a tracker
// on loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "engine/engine_fixtures.hpp"
#include "engine/peer_processes.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::engine {
namespace {

namespace fs = std::filesystem;
using testing::run;

class OtherClients : public testing::Sandbox {
 protected:
  // Adds the source to a fresh engine, waits for the download and compares the files;
  // `between_polls` runs while it waits.
  std::shared_ptr<SessionEngine> download(const TorrentSource& source,
                                          const fs::path& content_parent,
                                          const std::vector<std::string>& names,
                                          const fs::path& peer_log,
                                          const std::function<void()>& between_polls = {}) {
    auto adapter =
        testing::start_quiet_engine(testing::quiet_options(dir() / "downloads", dir() / "session"));
    if (!adapter) {
      ADD_FAILURE() << adapter.error().to_string();
      return nullptr;
    }
    auto added = run((*adapter)->add_torrent({source, (dir() / "downloads").string(), {}}));
    if (!added) {
      ADD_FAILURE() << added.error().to_string();
      return nullptr;
    }
    const std::uint64_t id = (*added)["id"];
    EXPECT_TRUE(testing::wait_for(
        [&] {
          if (between_polls) between_polls();
          auto list = run((*adapter)->list_torrents());
          return list && testing::find_item(*list, id)["stats"]["finished"] == true;
        },
        std::chrono::seconds(60)))
        << run((*adapter)->list_torrents())->json << "\n"
        << testing::read_file(peer_log);
    for (const auto& name : names) {
      EXPECT_EQ(testing::read_file(dir() / "downloads" / name),
                testing::read_file(content_parent / name))
          << name;
    }
    return *adapter;
  }
};

TEST_F(OtherClients, DownloadsFromAria2) {
  if (::access("/usr/bin/aria2c", X_OK) != 0) GTEST_SKIP() << "aria2c is not installed";
  const fs::path source = dir() / "source";
  testing::write_content(source / "Show",
                         {{"episode.mkv", 700 * 1024 + 3}, {"episode.srt", 20 * 1024}});
  const std::uint16_t aria_port = testing::free_port();
  testing::LoopbackTracker tracker({aria_port});
  const std::string torrent =
      testing::make_torrent_bytes(source / "Show", 32 * 1024, {tracker.announce_url()});
  testing::write_file(dir() / "show.torrent", torrent);

  testing::ChildProcess aria2(
      {"aria2c", "--dir=" + source.string(), "--seed-ratio=0.0", "--check-integrity=true",
       "--listen-port=" + std::to_string(aria_port), "--enable-dht=false", "--enable-dht6=false",
       "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
       "--file-allocation=none", "--summary-interval=0", "--console-log-level=warn",
       (dir() / "show.torrent").string()},
      (dir() / "aria2.log").string());
  ASSERT_TRUE(aria2.running());
  ASSERT_TRUE(testing::wait_for([&] { return testing::accepts_connections(aria_port); }))
      << testing::read_file(dir() / "aria2.log");

  auto adapter = download({TorrentSourceKind::File, (dir() / "show.torrent").string()}, source,
                          {"Show/episode.mkv", "Show/episode.srt"}, dir() / "aria2.log");
  ASSERT_TRUE(adapter);
  auto details = run(adapter->torrent_details(1));
  ASSERT_TRUE(details);
  EXPECT_EQ((*details)["trackers"], engine::Json::array({tracker.announce_url()}));
}

// Transmission drops 127.x peers that a tracker names, so our engine dials it itself,
// from the magnet link's peer address, and fetches the metadata from it too.
TEST_F(OtherClients, DownloadsAMagnetFromTransmission) {
  if (::access("/usr/bin/transmission-cli", X_OK) != 0)
    GTEST_SKIP() << "transmission-cli is not installed";
  const fs::path source = dir() / "source";
  testing::write_content(source / "Album",
                         {{"track1.flac", 500 * 1024 + 9}, {"cover.jpg", 30 * 1024}});
  const std::string torrent = testing::make_torrent_bytes(source / "Album");
  testing::write_file(dir() / "album.torrent", torrent);
  // Loopback only: no DHT, discovery, peer exchange, port mapping or uTP.
  testing::write_file(
      dir() / "transmission/settings.json",
      R"({"dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": false,)"
      R"( "port-forwarding-enabled": false, "bind-address-ipv4": "127.0.0.1", "ratio-limit-enabled": false})");
  const std::uint16_t port = testing::free_port();
  // It checks the files of a new torrent by itself, which takes it about ten seconds.
  // On a busy machine transmission-cli was seen to end by itself during or right after
  // that check; then it is started again with the same settings. What the first one
  // kept of the torrent goes first: after an end in the middle of the check, the next
  // start was seen to trust a part of the pieces without checking again and to wait for
  // peers to bring the rest. The download starts once it seeds: a peer that goes away
  // under the engine is tried again only a minute later.
  const std::vector<std::string> arguments{
      "transmission-cli",   "-g", (dir() / "transmission").string(), "-w", source.string(), "-p",
      std::to_string(port), "-M", (dir() / "album.torrent").string()};
  const fs::path log = dir() / "transmission.log";
  std::optional<testing::ChildProcess> transmission;
  transmission.emplace(arguments, log.string());
  ASSERT_TRUE(transmission->running());
  int restarts = 0;
  const auto keep_seeding = [&] {
    if (restarts < 3 && transmission->exited()) {
      ++restarts;
      std::error_code ignored;
      fs::remove_all(dir() / "transmission/resume", ignored);
      fs::remove_all(dir() / "transmission/torrents", ignored);
      fs::rename(log, dir() / ("transmission.log." + std::to_string(restarts)), ignored);
      transmission.emplace(arguments, log.string());
    }
  };
  ASSERT_TRUE(testing::wait_for(
      [&] {
        keep_seeding();
        return fs::exists(log) && testing::read_file(log).find("Seeding") != std::string::npos &&
               testing::accepts_connections(port);
      },
      std::chrono::seconds(90)))
      << testing::read_file(log);

  const std::string magnet = "magnet:?xt=urn:btih:" + testing::info_hash_of(torrent) +
                             "&x.pe=127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(download({TorrentSourceKind::Magnet, magnet}, source,
                       {"Album/track1.flac", "Album/cover.jpg"}, log, keep_seeding));
}

}  // namespace
}  // namespace quillbrook::engine
