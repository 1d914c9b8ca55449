// Reads a completed 256 MiB file of a torrent through the engine's file stream: whole,
// in 64 KiB reads as the media server does, and as random 1 MiB ranges.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/settings_pack.hpp>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchmark_main.hpp"
#include "engine/engine_session.hpp"
#include "support/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillbrook;

// A 256 MiB file in 1 MiB pieces makes a torrent of 256 pieces.
constexpr std::uint64_t kFileSize = 256ull << 20;
constexpr int kPieceSize = 1 << 20;

struct Fixture {
  fs::path root;
  std::shared_ptr<engine::EngineSession> session;
  std::uint64_t id = 0;
};

// The fixture is built once, on the first call, by the static's initializer; it is allocated with
// new and never deleted, so its session is not destroyed at exit, and main removes the folder.
Fixture& fixture() {
  static Fixture* made = [] {
    auto* f = new Fixture;
    // The process id in the folder name keeps concurrent runs apart, and main removes the folder
    // by the same name.
    f->root = fs::temp_directory_path() / ("file_stream_bench." + std::to_string(::getpid()));
    fs::create_directories(f->root / "data");
    {
      // The fixed seed gives the same content on every run. Each write is 65536 words, 512 KiB, so
      // 512 writes make exactly 256 MiB. The stream closes at the end of this block, before
      // hashing reads the file.
      std::ofstream out(f->root / "data/film.mkv", std::ios::binary);
      std::mt19937_64 random(7);
      std::vector<std::uint64_t> block(1 << 16);
      for (std::uint64_t done = 0; done < kFileSize; done += block.size() * 8) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
      }
    }
    lt::file_storage files;
    lt::add_files(files, (f->root / "data/film.mkv").string());
    lt::create_torrent creator(files, kPieceSize, lt::create_torrent::v1_only);
    lt::settings_pack hashing;
    hashing.set_int(lt::settings_pack::hashing_threads, 4);
    // Hashing starts from the data folder because add_files recorded the path relative to it.
    lt::set_piece_hashes(creator, (f->root / "data").string(), hashing, [](lt::piece_index_t) {});
    std::string metainfo;
    lt::bencode(std::back_inserter(metainfo), creator.generate());
    engine::EngineSessionOptions options;
    options.download_folder = f->root / "data";
    options.session_folder = f->root / "session";
    options.listening_port = 0;
    options.dht = false;
    options.local_discovery = false;
    // Only the loopback port chosen by the system is used: DHT, local discovery and uTP are off.
    options.utp = false;
    auto started = support::Runtime::shared().block_on(engine::EngineSession::start(options));
    if (!started) std::abort();
    f->session = *started;
    // The destination is the folder that already holds the file, so the engine can find every
    // piece there instead of downloading it.
    auto added = f->session->add(engine::TorrentSourceKind::File, metainfo,
                                 (f->root / "data").string(), std::nullopt);
    if (!added || !added->id) std::abort();
    f->id = *added->id;
    // The check against the file on disk finds every piece.
    for (int i = 0; i < 600; ++i) {
      auto stats = f->session->stats(f->id);
      if (stats && stats->finished && stats->progress_bytes == kFileSize) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return f;
  }();
  return *made;
}

void BM_ReadWhole(benchmark::State& state) {
  auto& f = fixture();
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    // Each iteration opens a new stream on file 0 and reads it to the end in 64 KiB reads. The
    // total must equal the file size, or the run aborts.
    auto stream = support::Runtime::shared().block_on(f.session->open_file_stream(f.id, 0));
    if (!stream) std::abort();
    auto task = [&]() -> support::Task<std::uint64_t> {
      std::uint64_t total = 0;
      for (;;) {
        auto n = co_await (*stream)->read(std::span<char>(buffer));
        // A failed read or a zero-byte read ends the loop.
        if (!n || *n == 0) break;
        total += *n;
      }
      co_return total;
    };
    const auto total = support::Runtime::shared().block_on(task());
    if (total != kFileSize) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
// Times are reported as wall time, in milliseconds.
BENCHMARK(BM_ReadWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadRandomRanges(benchmark::State& state) {
  auto& f = fixture();
  // Only one stream is opened, and every iteration reuses it by seeking to a new start.
  auto stream = support::Runtime::shared().block_on(f.session->open_file_stream(f.id, 0));
  if (!stream) std::abort();
  std::mt19937_64 random(3);
  std::vector<char> buffer(64 * 1024);
  constexpr std::uint64_t kRange = 1 << 20;
  for (auto _ : state) {
    // The largest start is 255 MiB − 1, so each 1 MiB range ends inside the 256 MiB file.
    const std::uint64_t start = random() % (kFileSize - kRange);
    auto task = [&]() -> support::Task<std::uint64_t> {
      // A failed seek returns 0, which fails the size check below and aborts.
      if (!co_await (*stream)->seek(start)) co_return 0;
      std::uint64_t total = 0;
      while (total < kRange) {
        auto n = co_await (*stream)->read(
            std::span<char>(buffer.data(), std::min<std::uint64_t>(buffer.size(), kRange - total)));
        if (!n || *n == 0) break;
        total += *n;
      }
      co_return total;
    };
    if (support::Runtime::shared().block_on(task()) != kRange) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRange));
}
BENCHMARK(BM_ReadRandomRanges)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int code = quillbrook::bench::benchmark_main(argc, argv);
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing, and main returns the benchmarks'
  // exit code either way.
  fs::remove_all(fs::temp_directory_path() / ("file_stream_bench." + std::to_string(::getpid())),
                 ignored);
  return code;
}
