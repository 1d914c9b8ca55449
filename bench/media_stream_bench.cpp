// Serves one completed file through the media stream server for bench/media_stream_bench.sh:
// prints the file's URL on standard output and serves until it is ended by its PID.
//
//   media_stream_bench engine FILE WORK   through the engine: a torrent of FILE (made in
//                                         WORK) is added over the complete file, checked,
//                                         and read through the engine's file stream
//   media_stream_bench files FILE         through the tests' folder-backed media source
//                                         (pread only), to tell the server's own cost

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "engine/session_engine.hpp"
#include "engine/engine_session.hpp"
#include "engine/engine_start.hpp"
#include "media_stream/folder_media_source_double.hpp"
#include "media_stream/server.hpp"
#include "support/runtime.hpp"
#include "support/signals.hpp"

namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace quillbrook;

support::Result<std::string> serve_through_engine(const fs::path& file, const fs::path& work) {
  lt::file_storage files;
  lt::add_files(files, file.string());
  lt::create_torrent creator(files, 2 * 1024 * 1024, lt::create_torrent::v1_only);
  lt::set_piece_hashes(creator, file.parent_path().string());
  const fs::path torrent = work / "bench.torrent";
  {
    std::ofstream out(torrent, std::ios::binary);
    lt::bencode(std::ostream_iterator<char>(out), creator.generate());
  }

  engine::EngineSessionOptions options;
  options.download_folder = file.parent_path();
  options.session_folder = work / "session";
  options.listening_port = 0;
  options.dht = false;
  options.local_discovery = false;
  options.utp = false;
  auto& runtime = support::Runtime::shared();
  auto started = runtime.block_on(engine::start_engine(options, media_stream::start_media_server));
  if (!started) return std::unexpected(started.error());
  // Kept for the life of the process, like the program's engine.
  static std::shared_ptr<engine::SessionEngine> adapter = *started;
  auto added = runtime.block_on(adapter->add_torrent(
      {{engine::TorrentSourceKind::File, torrent.string()}, file.parent_path().string(), {0}}));
  if (!added) return std::unexpected(added.error());
  const std::uint64_t id = (*added)["id"];
  // The engine checks the file on disk; it is complete once every piece is verified.
  for (int i = 0; i < 1200; ++i) {
    auto list = runtime.block_on(adapter->list_torrents());
    if (!list) return std::unexpected(list.error());
    for (const auto& item : list->torrents) {
      // Built by hand: the engine hands out URLs only for files of a known media type.
      if (item.id == id && item.finished) {
        return adapter->media_base_url() + "/" + std::to_string(id) + "/0";
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return support::fail("the engine did not finish checking the file");
}

support::Result<std::string> serve_through_files(const fs::path& file) {
  static auto source = std::make_shared<media_stream::testing::FolderMediaSourceDouble>();
  source->add_torrent(0, {file});
  auto started = support::Runtime::shared().block_on(media_stream::start_media_server(source));
  if (!started) return started;
  return *started + "/0/0";
}

}  // namespace

int main(int argc, char** argv) {
  quillbrook::support::ignore_sigpipe();
  const std::string mode = argc > 1 ? argv[1] : "";
  support::Result<std::string> url = support::fail("usage: media_stream_bench engine FILE WORK | files FILE");
  if (mode == "engine" && argc == 4) url = serve_through_engine(argv[2], argv[3]);
  if (mode == "files" && argc == 3) url = serve_through_files(argv[2]);
  if (!url) {
    std::fprintf(stderr, "%s\n", url.error().to_string().c_str());
    return 1;
  }
  std::printf("%s\n", url->c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
