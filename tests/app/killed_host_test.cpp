// Fault tests of the whole native half: the test host killed with SIGKILL at random
// moments (as a crash or a power cut ends it) and started again on the same folders,
// during a download from the test seeder, during settings saves and during .torrent
// creations.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/host_fixture.hpp"
#include "engine/engine_fixtures.hpp"
#include "engine/peer_processes.hpp"
#include "engine/session_database.hpp"
#include "engine/side_files.hpp"
#include "test_support/small_disk.hpp"
#include "torrent_creator/metainfo_reader.hpp"

namespace quillbrook::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class KilledHostTest : public testing::HostTest {
 protected:
  std::chrono::milliseconds random_delay(int low_ms, int high_ms) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low_ms, high_ms)(random_));
  }

  std::mt19937 random_{std::random_device{}()};
};

// The bytes of the included files that lie in pieces the bitfield marks.
std::uint64_t recorded_bytes(const std::vector<bool>& pieces, const Json& files,
                             std::uint64_t piece_length) {
  std::uint64_t bytes = 0, offset = 0;
  for (const auto& file : files) {
    const std::uint64_t length = file["length"], end = offset + length;
    if (file["included"] == true) {
      for (std::uint64_t piece = offset / piece_length;
           piece * piece_length < end && piece < pieces.size(); ++piece) {
        if (!pieces[piece]) continue;
        bytes += std::min(end, (piece + 1) * piece_length) - std::max(offset, piece * piece_length);
      }
    }
    offset = end;
  }
  return bytes;
}

TEST_F(KilledHostTest, KilledDuringADownloadEveryTorrentComesBackAsItWas) {
  constexpr std::uint64_t kSize = 256u << 20;        // the two recordings
  constexpr std::uint64_t kPieceLength = 64 * 1024;  // the seeder's
  constexpr int kRate = 4 << 20;
  constexpr int kKills = 10;
  const std::uint16_t port = testing::free_port();
  testing::ChildProcess seeder({QB_TEST_SEEDER, (dir() / "seed").string(), std::to_string(kRate),
                                std::to_string(port), std::to_string(kSize)},
                               (dir() / "seeder.log").string());
  std::string torrent_path;
  ASSERT_TRUE(testing::wait_for(
      [&] {
        const std::string log = testing::read_file(dir() / "seeder.log");
        if (log.find('\n') == std::string::npos) return false;
        torrent_path = log.substr(0, log.find('\n'));
        return true;
      },
      180s))
      << testing::read_file(dir() / "seeder.log");

  // Beside it, a small torrent of our own, complete on disk and paused.
  testing::write_content(dir() / "local" / "Sketches", {{"one.png", 70000}, {"two.png", 90000}});
  write_settings(settings(port));
  auto bridge = start();
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(create(*bridge, dir() / "local" / "Sketches", dir() / "local" / "sketches.torrent")
                  .is_object());

  // The recordings without the liner notes, chosen by name: libtorrent lists a
  // folder's files in the order the directory gives them.
  const Json source = {{"kind", "file"}, {"value", torrent_path}};
  const Json inspected =
      call(*bridge, "inspect_torrent", {{"source", source}, {"destination", downloads().string()}});
  Json selection = Json::array();
  const Json& listed_files = inspected["details"]["files"];
  for (std::size_t index = 0; index < listed_files.size(); ++index) {
    if (listed_files[index]["name"].get<std::string>().ends_with(".flac"))
      selection.push_back(index);
  }
  ASSERT_EQ(selection.size(), 2u) << inspected.dump();
  ASSERT_EQ(add_file(*bridge, torrent_path, downloads(), selection), 1u);
  ASSERT_EQ(add_file(*bridge, dir() / "local" / "sketches.torrent", dir() / "local"), 2u);
  call(*bridge, "pause_torrent", {{"id", 2}});
  const Json details = call(*bridge, "torrent_details", {{"id", 1}});
  const Json files = details["files"];
  const std::string hash = details["info_hash"];
  const std::string name = details["name"];

  const engine::SideFiles side_files(session());
  std::uint64_t progress = 0;
  for (int kill = 1; kill <= kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    // Each kill lands at a random moment of a running download, before or after the
    // host recorded its newest pieces (every few seconds).
    Json running;
    ASSERT_TRUE(testing::wait_for(
        [&] {
          running = item(call(*bridge, "list_torrents"), 1);
          return running["stats"]["progress_bytes"].get<std::uint64_t>() > progress;
        },
        120s))
        << "the download does not go on: " << running.dump();
    std::this_thread::sleep_for(random_delay(500, 7000));
    progress = item(call(*bridge, "list_torrents"), 1)["stats"]["progress_bytes"];
    ASSERT_LT(progress, kSize)
        << "the download ended before the last kill; lower the seeder's rate";
    bridge.reset();
    host_->kill_now();

    // What the killed host left: a whole session database, and the pieces it had
    // recorded as verified, which the next start must take as they are.
    const auto stored = engine::load_session_database(session());
    ASSERT_TRUE(stored) << stored.error().to_string();
    ASSERT_EQ(stored->torrents.size(), 2u);
    const auto bits = side_files.read_bitfield(hash, kSize / kPieceLength + 1);
    const std::optional<std::uint64_t> recorded =
        bits ? std::optional(recorded_bytes(*bits, files, kPieceLength)) : std::nullopt;

    // The seeder waits meanwhile, so that what the restarted host lists comes from
    // its own files alone.
    seeder.pause();
    bridge = start();
    ASSERT_TRUE(bridge);
    const Json listing = call(*bridge, "list_torrents");
    ASSERT_EQ(listing["torrents"].size(), 2u) << listing.dump();
    EXPECT_EQ(item(listing, 2)["stats"]["state"], "paused") << listing.dump();
    EXPECT_NE(item(listing, 1)["stats"]["state"], "paused") << listing.dump();
    const Json restored = call(*bridge, "torrent_details", {{"id", 1}});
    EXPECT_EQ(restored["info_hash"], hash);
    EXPECT_EQ(restored["files"], files) << "the selection changed";
    Json checked;
    ASSERT_TRUE(testing::wait_for(
        [&] {
          checked = item(call(*bridge, "list_torrents"), 1);
          return checked["stats"]["state"] == "live";
        },
        60s))
        << checked.dump();
    // A full check of the files would also find the pieces written after the last
    // record; taking the record as it is finds exactly those it names.
    if (recorded) {
      EXPECT_EQ(checked["stats"]["progress_bytes"], *recorded)
          << "the start did not take the recorded pieces as they were";
    }
    progress = checked["stats"]["progress_bytes"];
    seeder.resume();
  }

  Json done;
  ASSERT_TRUE(testing::wait_for(
      [&] {
        done = item(call(*bridge, "list_torrents"), 1);
        return done["stats"]["progress_bytes"] == kSize;
      },
      300s))
      << done.dump();
  const fs::path content = dir() / "seed" / "content" / name;
  for (const auto& file : files) {
    if (file["included"] != true) continue;
    const fs::path relative = file["name"].get<std::string>();
    EXPECT_TRUE(testing::read_file(downloads() / name / relative) ==
                testing::read_file(content / relative))
        << relative << " differs from the seeder's";
  }
}

TEST_F(KilledHostTest, KilledDuringSettingsSavesTheFileIsAlwaysWhole) {
  const storage::Settings initial = settings(testing::free_port());
  write_settings(initial);
  for (int kill = 1; kill <= 10; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    auto bridge = start();
    ASSERT_TRUE(bridge);
    // Saves one after another, each different, until the host is gone.
    std::vector<storage::Settings> sent = {
        storage::read_settings_json(testing::read_file(app_data() / "settings.json")).value()};
    std::atomic<bool> stop = false;
    std::thread saver([&] {
      for (std::uint64_t n = 1; !stop; ++n) {
        storage::Settings next = initial;
        next.download_limit_kbps = n;
        next.upload_limit_kbps = static_cast<std::uint64_t>(kill);
        sent.push_back(next);
        if (!bridge->invoke(
                "save_settings",
                {{"settings", nlohmann::json::parse(storage::write_settings_json(next))}}, 5s)) {
          break;
        }
      }
    });
    std::this_thread::sleep_for(random_delay(100, 800));
    host_->kill_now();
    stop = true;
    saver.join();

    const auto saved =
        storage::read_settings_json(testing::read_file(app_data() / "settings.json"));
    ASSERT_TRUE(saved) << "half a file: " << saved.error().to_string();
    EXPECT_NE(std::ranges::find(sent, *saved), sent.end()) << "a file that was never saved";
  }
  // The last file is the one the next start reads.
  auto bridge = start();
  ASSERT_TRUE(bridge);
  EXPECT_EQ(call(*bridge, "get_settings"),
            nlohmann::json::parse(storage::write_settings_json(
                *storage::read_settings_json(testing::read_file(app_data() / "settings.json")))));
}

TEST_F(KilledHostTest, KilledWithAFullDataDiskEveryAcknowledgedChangeComesBack) {
  if (!testing::on_small_disk(dir() / "disk", 2 << 20)) return;
  const fs::path disk = *testing::small_disk();
  // The data folder lies on the small disk; the torrents' data, complete, beside it.
  fs::create_directory_symlink(disk, dir() / "data");
  constexpr int kTorrents = 5;
  std::vector<fs::path> sources;
  std::vector<std::string> hashes;
  for (int i = 0; i < kTorrents; ++i) {
    const std::string name = "item-" + std::to_string(i);
    testing::write_content(downloads() / name, {{"a.bin", 20000u + static_cast<unsigned>(i)}});
    const std::string bytes = testing::make_torrent_bytes(downloads() / name);
    sources.push_back(dir() / "torrents" / (name + ".torrent"));
    testing::write_file(sources.back(), bytes);
    hashes.push_back(testing::info_hash_of(bytes));
  }
  write_settings(settings(testing::free_port()));
  const std::string full = "error writing session file \"" + (session() / "session.json").string() +
                           "\": No space left on device";

  // What a restart must bring back: the acknowledged torrents, by their position in
  // `sources`, each with its acknowledged pause.
  std::map<int, bool> paused;
  const auto ids = [&](testing::BridgeClient& bridge) {
    std::map<int, std::uint64_t> found;
    const Json listing = call(bridge, "list_torrents");
    for (const auto& torrent : listing["torrents"]) {
      const auto at = std::ranges::find(hashes, torrent["info_hash"].get<std::string>());
      if (at != hashes.end()) found[static_cast<int>(at - hashes.begin())] = torrent["id"];
    }
    return found;
  };
  const auto expect_restored = [&](testing::BridgeClient& bridge) {
    Json listing;
    const bool restored = testing::wait_for(
        [&] {
          listing = call(bridge, "list_torrents");
          std::map<int, bool> found;
          for (const auto& torrent : listing["torrents"]) {
            const auto at = std::ranges::find(hashes, torrent["info_hash"].get<std::string>());
            if (at == hashes.end()) return false;
            found[static_cast<int>(at - hashes.begin())] = torrent["stats"]["state"] == "paused";
          }
          return found == paused;
        },
        30s);
    EXPECT_TRUE(restored) << listing.dump();
  };
  const auto add = [&](testing::BridgeClient& bridge, int index) {
    return bridge.invoke("add_torrent",
                         {{"request",
                           {{"source", {{"kind", "file"}, {"value", sources[index].string()}}},
                            {"destination", downloads().string()},
                            {"fileIndices", Json::array()}}}});
  };
  const auto set_paused = [&](testing::BridgeClient& bridge, int index, bool pause) {
    call(bridge, pause ? "pause_torrent" : "resume_torrent", {{"id", ids(bridge).at(index)}});
  };

  // Each round: changes with room are acknowledged; then, on the full disk, an add is
  // refused and a pause or resume stands but is reported as not stored; then the
  // host is killed, the space freed and the host started again.
  struct Round {
    std::vector<int> adds;
    int pause;
    int refused_add;
    int unstored;  // paused or resumed on the full disk
    bool unstored_pause;
  };
  const std::vector<Round> rounds = {
      {{0, 1}, 0, 2, 1, true},
      {{2, 3}, 3, 4, 0, false},
  };
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE("round " + std::to_string(r + 1));
    const Round& round = rounds[r];
    auto bridge = start();
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->listen("quillbrook://engine-error"));
    expect_restored(*bridge);
    for (const int index : round.adds) {
      ASSERT_TRUE(add(*bridge, index)) << index;
      paused[index] = false;
    }
    set_paused(*bridge, round.pause, true);
    paused[round.pause] = true;

    testing::fill_disk(disk / "filler");
    auto refused = add(*bridge, round.refused_add);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "error adding torrent: " + full);
    set_paused(*bridge, round.unstored, round.unstored_pause);
    EXPECT_EQ(bridge->next_event("quillbrook://engine-error", 10s), Json(full));

    bridge.reset();
    host_->kill_now();
    fs::remove(disk / "filler");
  }
  auto bridge = start();
  ASSERT_TRUE(bridge);
  expect_restored(*bridge);
  EXPECT_FALSE(fs::exists(session() / "session.json.tmp"));
  EXPECT_FALSE(fs::exists(session() / (hashes[4] + ".torrent")));
}

// Waits, up to `timeout`, for a file whose name ends in ".tmp" to be created in `folder`.
bool wait_for_temporary_file(const fs::path& folder, std::chrono::milliseconds timeout) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) return false;
  bool seen = false;
  if (::inotify_add_watch(watch, folder.c_str(), IN_CREATE) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    alignas(inotify_event) char events[4096];
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      const ssize_t got = ::read(watch, events, sizeof events);
      for (ssize_t at = 0; at < got && !seen;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        seen = event->len > 0 && std::string_view(event->name).ends_with(".tmp");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  ::close(watch);
  return seen;
}

TEST_F(KilledHostTest, KilledDuringATorrentCreationNothingHalfWrittenStays) {
  // Many small files make a large .torrent, so that writing it takes a while.
  const fs::path source = dir() / "pack";
  for (int i = 0; i < 4000; ++i) {
    testing::write_file(
        source / ("part-" + std::to_string(i / 100)) / ("file-" + std::to_string(i)),
        std::string(1000 + i % 7, static_cast<char>('a' + i % 26)));
  }
  const fs::path out = dir() / "out";
  fs::create_directories(out);
  const fs::path output = out / "pack.torrent";
  write_settings(settings(testing::free_port()));

  std::string info_hash;
  int left_behind = 0;
  for (int kill = 1; kill <= 8; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    auto bridge = start();
    ASSERT_TRUE(bridge);
    if (info_hash.empty()) {
      ASSERT_TRUE(create(*bridge, source, dir() / "reference.torrent").is_object());
      info_hash = torrent_creator::read_metainfo(testing::read_file(dir() / "reference.torrent"))
                      .value()
                      .info_hash;
    }
    std::thread creator([&] {
      (void)bridge->invoke("create_torrent_file",
                           {{"request",
                             {{"sourcePath", source.string()},
                              {"outputPath", output.string()},
                              {"trackers", Json::array()}}}},
                           60s);
    });
    // Half the kills come while the temporary file is written, half at random moments.
    if (kill % 2) {
      wait_for_temporary_file(out, 30s);
    } else {
      std::this_thread::sleep_for(random_delay(0, 300));
    }
    host_->kill_now();
    creator.join();

    for (const auto& entry : fs::directory_iterator(out)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".tmp")) {
        ++left_behind;
        continue;
      }
      ASSERT_EQ(entry.path(), output) << "a file no creation writes";
      const auto parsed = torrent_creator::read_metainfo(testing::read_file(output));
      ASSERT_TRUE(parsed) << "half a .torrent at the final path: " << parsed.error().to_string();
      EXPECT_EQ(parsed->info_hash, info_hash);
    }
  }
  EXPECT_GT(left_behind, 0) << "no kill came while a temporary file was written";

  // The next creation of the same output removes what the killed ones left.
  auto bridge = start();
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(create(*bridge, source, output).is_object());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"pack.torrent"});
  EXPECT_EQ(torrent_creator::read_metainfo(testing::read_file(output)).value().info_hash,
            info_hash);
}

}  // namespace
}  // namespace quillbrook::app
