// list_torrents of the real EngineAdapter with 1,000 and 10,000 torrents in the session:
// the status query from the cache, the JSON tree with display_status, and the compact
// text the command answers. Targets: 10 ms and 100 ms per call on one core.
//
// The torrents are small generated metainfo whose data is absent and which have no
// trackers; the session runs with DHT, local discovery and uTP off, so nothing is
// fetched and no connection is made. They come in the way a restart brings them: a
// "session.json" with a ".torrent" side file each, read by start_engine. Every other
// torrent is stored paused, so the list holds both paused and live torrents.

#include <benchmark/benchmark.h>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/engine_adapter.hpp"
#include "engine/engine_session.hpp"
#include "engine/engine_start.hpp"
#include "engine/session_database.hpp"
#include "engine/side_files.hpp"
#include "support/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using quillbrook::engine::EngineAdapter;
using quillbrook::engine::Json;

constexpr int kPieceSize = 64 * 1024;

// Metainfo of a torrent of one folder with two files; `index` makes names, sizes and
// piece hashes distinct so that every info hash differs.
std::string make_metainfo(int index) {
  lt::file_storage files;
  const std::string folder = "bench-torrent-" + std::to_string(index);
  files.add_file(folder + "/video-" + std::to_string(index) + ".mkv", 3 * kPieceSize + index % 997);
  files.add_file(folder + "/subtitles.srt", 4096 + index % 61);
  lt::create_torrent creator(files, kPieceSize, lt::create_torrent::v1_only);
  for (lt::piece_index_t piece(0); piece < creator.end_piece(); ++piece) {
    // Any non-zero value will do: the data is never checked against it.
    lt::sha1_hash hash;
    const std::uint32_t words[2] = {static_cast<std::uint32_t>(index) + 1, static_cast<std::uint32_t>(static_cast<int>(piece)) + 1};
    std::memcpy(hash.data(), words, sizeof words);
    creator.set_hash(piece, hash);
  }
  std::string bytes;
  lt::bencode(std::back_inserter(bytes), creator.generate());
  return bytes;
}

std::string info_hash_of(const std::string& metainfo) {
  lt::torrent_info info(metainfo, lt::from_span);
  return lt::aux::to_hex(info.info_hashes().v1);
}

class SessionFixture {
 public:
  explicit SessionFixture(int count) {
    char pattern[] = "/tmp/qb-list-bench-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot create a temporary folder");
    root_ = pattern;
    const fs::path session_folder = root_ / "session";
    const fs::path downloads = root_ / "downloads";
    fs::create_directories(session_folder);
    quillbrook::engine::SideFiles side_files(session_folder);
    quillbrook::engine::SessionDatabase database;
    for (int i = 0; i < count; ++i) {
      const std::string metainfo = make_metainfo(i);
      const std::string hash = info_hash_of(metainfo);
      if (!side_files.write_metainfo(hash, metainfo)) throw std::runtime_error("cannot write a .torrent side file");
      database.torrents[static_cast<std::uint64_t>(i + 1)] =
          quillbrook::engine::PersistedTorrent{hash, {}, downloads.string(), std::nullopt, i % 2 == 0};
    }
    if (!quillbrook::engine::save_session_database(session_folder, database)) {
      throw std::runtime_error("cannot write session.json");
    }

    quillbrook::engine::EngineSessionOptions options;
    options.download_folder = downloads;
    options.session_folder = session_folder;
    options.listening_port = 0;
    options.dht = false;
    options.local_discovery = false;
    options.utp = false;
    auto started = quillbrook::support::Runtime::shared().block_on(
        quillbrook::engine::start_engine(std::move(options), nullptr));
    if (!started) throw std::runtime_error("the engine did not start: " + started.error().to_string());
    adapter_ = std::move(*started);
    wait_until_settled(count);
  }

  ~SessionFixture() {
    adapter_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  EngineAdapter& adapter() { return *adapter_; }

 private:
  // Waits (at most two minutes) until every torrent is listed and none is still being
  // checked, so the benchmark measures the steady list the publisher sees.
  void wait_until_settled(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      const Json answer = list_once(*adapter_);
      const Json& torrents = answer.at("torrents");
      int preparing = 0;
      for (const Json& item : torrents) preparing += item.at("display_status") == "preparing" ? 1 : 0;
      if (static_cast<int>(torrents.size()) == count && preparing == 0) return;
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "warning: %zu of %d torrents listed, %d still preparing after two minutes\n",
                     torrents.size(), count, preparing);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

 public:
  // Runs the coroutine on an io_context of the calling thread, so the whole call is
  // done (and its CPU time counted) on this thread.
  static Json list_once(EngineAdapter& adapter) {
    boost::asio::io_context io;
    std::optional<Json> answer;
    boost::asio::co_spawn(io, adapter.list_torrents(), [&](std::exception_ptr error, auto result) {
      if (error) std::rethrow_exception(error);
      if (!result) throw std::runtime_error(result.error().to_string());
      answer = std::move(*result);
    });
    io.run();
    return std::move(*answer);
  }

 private:
  fs::path root_;
  std::shared_ptr<EngineAdapter> adapter_;
};

// One fixture per size, made on first use and kept for the process.
SessionFixture& fixture(int count) {
  static std::map<int, std::unique_ptr<SessionFixture>> fixtures;
  auto& slot = fixtures[count];
  if (!slot) {
    fixtures.clear();  // one session at a time
    auto& fresh = fixtures[count];
    fresh = std::make_unique<SessionFixture>(count);
    return *fresh;
  }
  return *slot;
}

// What the command answers: the JSON tree and its compact text.
void BM_ListTorrents(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  EngineAdapter& adapter = fixture(count).adapter();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = SessionFixture::list_once(adapter).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["torrents"] = count;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// The JSON tree alone, to tell the tree from the text.
void BM_ListTorrentsTreeOnly(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  EngineAdapter& adapter = fixture(count).adapter();
  for (auto _ : state) {
    Json answer = SessionFixture::list_once(adapter);
    benchmark::DoNotOptimize(answer);
  }
  state.counters["torrents"] = count;
}

// The engine session's records from its status cache alone, before any JSON.
void BM_ListRecordsOnly(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  EngineAdapter& adapter = fixture(count).adapter();
  for (auto _ : state) {
    auto records = adapter.engine_session()->list();
    benchmark::DoNotOptimize(records.data());
  }
  state.counters["torrents"] = count;
}

BENCHMARK(BM_ListTorrents)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListTorrentsTreeOnly)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRecordsOnly)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListTorrents)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListTorrentsTreeOnly)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRecordsOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
