// The pieces of the download comparison (bench/download_compare.sh), one mode each:
//
//   download_bench make-torrent CONTENT TRACKER_URL OUT.torrent
//   download_bench seed TORRENT SAVE_PATH TRACKER_PORT   seeds until killed, with the
//                                                        loopback tracker on TRACKER_PORT
//   download_bench ours TORRENT DOWNLOAD_DIR [tcp|default]
//       downloads through our engine adapter and prints "wall_s cpu_s"
//
// Every peer finds the seeder through the tracker on 127.0.0.1.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <string>
#include <thread>

#include "engine/engine_session.hpp"
#include "engine/engine_start.hpp"
#include "engine/peer_processes.hpp"
#include "support/atomic_file.hpp"
#include "support/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillbrook;

// Returns the user plus system CPU time this process has used so far, in seconds; ours() subtracts
// a reading taken at its start, so only the work since then is counted.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Seconds and microseconds are summed separately, and the microsecond sum may pass one million,
  // which the division still handles: 0.6 s user plus 0.7 s system gives 1300000 µs, that is 1.3
  // s.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Writes a v1 torrent of CONTENT, a file or a folder, announcing to TRACKER. Pieces are hashed
// with one thread per hardware thread.
int make_torrent(const fs::path& content, const std::string& tracker, const fs::path& out) {
  lt::file_storage storage;
  lt::add_files(storage, content.string());
  // 2 MiB pieces, as our creator makes them.
  lt::create_torrent creator(storage, 2 * 1024 * 1024, lt::create_torrent::v1_only);
  creator.add_tracker(tracker);
  lt::settings_pack hashing;
  hashing.set_int(lt::settings_pack::hashing_threads,
                  static_cast<int>(std::thread::hardware_concurrency()));
  // The root given is CONTENT's parent, because add_files records paths relative to that folder.
  // The empty callback ignores per-piece progress.
  lt::set_piece_hashes(creator, content.parent_path().string(), hashing, [](lt::piece_index_t) {});
  std::string bytes;
  lt::bencode(std::back_inserter(bytes), creator.generate());
  std::ofstream(out, std::ios::binary) << bytes;
  return 0;
}

// Seeds one torrent from SAVE_PATH, and the loopback tracker names this seeder; the function never
// returns, so the process ends only when it is killed.
int seed(const fs::path& torrent, const fs::path& save_path, std::uint16_t tracker_port) {
  lt::settings_pack pack;
  // Port 0 lets the system pick the listening port, which is why the loop below waits for
  // listen_port to turn nonzero before the tracker is given that port.
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  for (auto setting : {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd,
                       lt::settings_pack::enable_upnp, lt::settings_pack::enable_natpmp}) {
    pack.set_bool(setting, false);
  }
  lt::session session{lt::session_params(pack)};
  auto params = lt::load_torrent_file(torrent.string());
  params.save_path = save_path.string();
  // In seed mode libtorrent treats the data as complete instead of checking it before seeding.
  params.flags = lt::torrent_flags::seed_mode;
  // Both tracker lists are emptied, so the seeder never announces and the tracker does not name
  // the seeder to itself.
  params.trackers.clear();
  params.tracker_tiers.clear();
  session.add_torrent(std::move(params));
  while (session.listen_port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  testing::LoopbackTracker tracker({session.listen_port()}, tracker_port);
  std::printf("seeding on %d, tracker %s\n", session.listen_port(), tracker.announce_url().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

int ours(const fs::path& torrent, const fs::path& downloads, bool tcp_only) {
  const auto started_at = std::chrono::steady_clock::now();
  const double cpu_at_start = cpu_seconds();
  engine::EngineSessionOptions options;
  options.download_folder = downloads;
  options.session_folder = downloads / ".session";
  options.listening_port = 0;
  options.dht = false;
  options.local_discovery = false;
  options.utp = !tcp_only;
  // start_engine and add_torrent are run to completion on the shared runtime with block_on. The
  // clock already started before start-up, so the figures include engine start-up and the add; an
  // error is printed and gives exit code 1.
  auto adapter = support::Runtime::shared().block_on(engine::start_engine(options, nullptr));
  if (!adapter) {
    std::cerr << adapter.error().to_string() << "\n";
    return 1;
  }
  auto added = support::Runtime::shared().block_on((*adapter)->add_torrent(
      {{commands::TorrentSourceKind::File, torrent.string()}, downloads.string(), {}}));
  if (!added) {
    std::cerr << added.error().to_string() << "\n";
    return 1;
  }
  // The id from the add result is matched against each listed entry below.
  const std::uint64_t id = (*added)["id"];
  for (;;) {
    // Polls every 50 ms with no time limit, so a download that never finishes keeps the process
    // running.
    auto list = support::Runtime::shared().block_on((*adapter)->list_torrents());
    bool done = false;
    // Only the entry with this id counts, and only once its finished flag is set; other torrents
    // are ignored.
    for (const auto& item : list->torrents) done = done || (item.id == id && item.finished);
    if (done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  std::printf("%.2f %.2f\n", wall, cpu_seconds() - cpu_at_start);
  std::fflush(stdout);
  // std::_Exit ends the process without destructors or atexit handlers, and it does not flush
  // stdio, hence the explicit fflush above.
  std::_Exit(0);  // the session's orderly shut-down is not part of the figure
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make-torrent" && argc == 5) return make_torrent(argv[2], argv[3], argv[4]);
  if (mode == "seed" && argc == 5)
    return seed(argv[2], argv[3], static_cast<std::uint16_t>(std::stoi(argv[4])));
  if (mode == "ours" && argc >= 4)
    return ours(argv[2], argv[3], argc < 5 || std::string(argv[4]) != "default");
  // No mode, an unknown mode or a wrong argument count lands here with exit code 2.
  std::cerr << "usage: download_bench make-torrent|seed|ours ...\n";
  return 2;
}
