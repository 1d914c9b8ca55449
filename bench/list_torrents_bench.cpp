// list_torrents with many torrents in the session: the status query (served by the
// status cache) and the compact text of the list with display_status.
//
//   build/bench/list_torrents_bench --benchmark_filter=ListTorrents

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "benchmark_main.hpp"
#include "engine/session_engine.hpp"
#include "engine/engine_session.hpp"
#include "engine/engine_start.hpp"
#include "engine/record_mapping.hpp"
#include "engine/snapshot_text.hpp"
#include "support/runtime.hpp"
#include "synthetic_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillbrook;

struct Engine {
  fs::path root;
  std::shared_ptr<engine::SessionEngine> adapter;

  // The torrents are stored as a previous run would have left them and restored at
  // start, which is also how a large session comes to be.
  explicit Engine(int torrents, bool paused = false) {
    std::string pattern = (fs::temp_directory_path() / "qb-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    bench::write_synthetic_session(root / "session", root / "downloads",
                                   {.torrents = torrents, .paused = paused});
    engine::EngineSessionOptions options;
    options.download_folder = root / "downloads";
    options.session_folder = root / "session";
    options.listening_port = 0;
    options.dht = false;
    options.local_discovery = false;
    options.utp = false;
    auto started = support::Runtime::shared().block_on(engine::start_engine(options, nullptr));
    if (!started) throw std::runtime_error(started.error().to_string());
    adapter = *started;
    auto list = support::Runtime::shared().block_on(adapter->list_torrents());
    if (list->torrents.size() != static_cast<std::size_t>(torrents))
      throw std::runtime_error("not restored");
  }
  ~Engine() {
    adapter.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

void list_torrents(benchmark::State& state, bool paused) {
  Engine engine(static_cast<int>(state.range(0)), paused);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto list = support::Runtime::shared().block_on(engine.adapter->list_torrents());
    bytes = list->json.size();
    benchmark::DoNotOptimize(list->json.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_ListTorrents(benchmark::State& state) { list_torrents(state, false); }
BENCHMARK(BM_ListTorrents)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// A library at rest, every torrent paused, as the snapshot publisher lists it between
// two changes: the status updates bring nothing.
void BM_ListTorrentsAtRest(benchmark::State& state) { list_torrents(state, true); }
BENCHMARK(BM_ListTorrentsAtRest)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// The parts of a list: the records from the status cache, then the tree without text.
void BM_ListRecords(benchmark::State& state) {
  Engine engine(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto records = engine.adapter->engine_session()->list();
    benchmark::DoNotOptimize(records.data());
  }
}
BENCHMARK(BM_ListRecords)->Arg(1000)->Unit(benchmark::kMillisecond);

// The text written straight from the records, on the calling thread.
void BM_ListTextOnOneThread(benchmark::State& state) {
  Engine engine(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const std::string text =
        engine::torrent_snapshot_text(engine.adapter->engine_session()->list());
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ListTextOnOneThread)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// For comparison: the same text by way of a generic tree, built, written and freed on
// the calling thread.
void BM_ListTreeOnOneThread(benchmark::State& state) {
  Engine engine(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    engine::Json torrents = engine::Json::array();
    for (const auto& record : engine.adapter->engine_session()->list()) {
      engine::Json item = engine::to_json(record);
      item["display_status"] = engine::display_status_of(item);
      torrents.push_back(std::move(item));
    }
    const std::string text = engine::Json{{"torrents", std::move(torrents)}}.dump();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ListTreeOnOneThread)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return quillbrook::bench::benchmark_main(argc, argv); }
