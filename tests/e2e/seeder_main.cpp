// A seeding peer for the browser tests: generates a small folder of content below
// FOLDER/content, writes FOLDER/<name>.torrent whose only tracker is a loopback
// tracker answering with this seeder, and seeds it at a limited rate so that a
// download through the page stays in progress for a while. Prints the .torrent's path
// on one line once it seeds, and seeds until it is ended (SIGTERM).
//
//   quillbrook-test-seeder FOLDER UPLOAD_BYTES_PER_SECOND PEER_PORT
//
// It also dials the program under test at 127.0.0.1:PEER_PORT every second: a session
// listening on 0.0.0.0 may dial the tracker's 127.0.0.1 peer from a socket bound to
// another device, which never connects (seen again after a pause and resume).
//
// TCP on 127.0.0.1 only: no DHT, local discovery, uTP, UPnP or NAT-PMP.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_fixtures.hpp"
#include "engine/peer_processes.hpp"
#include "support/signals.hpp"
#include "test_support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace qt = quillbrook::testing;

volatile std::sig_atomic_t ended = 0;

}  // namespace

int main(int argc, char** argv) {
  quillbrook::support::ignore_sigpipe();
  if (argc != 4) {
    std::fprintf(stderr, "usage: quillbrook-test-seeder FOLDER UPLOAD_BYTES_PER_SECOND PEER_PORT\n");
    return 2;
  }
  try {
    const fs::path folder = argv[1];
    const int rate = std::stoi(argv[2]);
    const auto peer_port = static_cast<std::uint16_t>(std::stoi(argv[3]));
    const std::string name = "Harbour field recordings";
    const fs::path content = folder / "content";
    qt::write_content(content / name, {{"01 Morning tide.flac", 5 * 1024 * 1024},
                                       {"02 Gulls at noon.flac", 3 * 1024 * 1024},
                                       {"liner notes.txt", 12 * 1024}});

    // The tracker's port is chosen first: its address is part of the .torrent, which
    // the seeding session needs before it has a port to announce.
    const std::uint16_t tracker_port = qt::free_port();
    const std::string announce = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
    const std::string bytes = qt::make_torrent_bytes(content / name, 64 * 1024, {announce});
    const fs::path torrent = folder / (name + ".torrent");
    qt::write_file(torrent, bytes);

    // The seeding session itself never announces: the tracker would name this session
    // to itself. The info dictionary, and so the info hash, is the same without it.
    qt::Seeder seeder(qt::make_torrent_bytes(content / name, 64 * 1024), content);
    seeder.limit_upload(rate);
    seeder.reconnect_quickly();
    qt::LoopbackTracker tracker({seeder.port()}, tracker_port);

    std::signal(SIGTERM, [](int) { ended = 1; });
    std::signal(SIGINT, [](int) { ended = 1; });
    std::printf("%s\n", torrent.c_str());
    std::fflush(stdout);
    // Ended by its PID; the loop only waits for that.
    while (!ended) {
      // A no-op while the peer is connected.
      seeder.connect_to(peer_port);
      ::sleep(1);
    }
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "quillbrook-test-seeder: %s\n", failure.what());
    return 1;
  }
}
