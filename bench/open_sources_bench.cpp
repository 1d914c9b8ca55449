// A second launch's hand-over of many arguments: the open-source queue takes them
// (normalising each, dropping repeats) while a window, a page and the hand-over's
// sender wait. N distinct magnet links into an empty queue, then the same N again,
// which are all repeats.
//
//   build/bench/open_sources_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "benchmark_main.hpp"
#include "open_sources/open_sources.hpp"
#include "test_support/recording_app.hpp"

namespace {

using namespace quillbrook;

std::vector<std::string> magnets(int count) {
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    char hash[41];
    std::snprintf(hash, sizeof hash, "%040x", i);
    texts.push_back(std::string("magnet:?xt=urn:btih:") + hash + "&dn=file%20" + std::to_string(i));
  }
  return texts;
}

void BM_HandOverManyArguments(benchmark::State& state) {
  const auto texts = magnets(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto app = std::make_shared<quillbrook::testing::RecordingApp>();
    auto queue = std::make_shared<open_sources::OpenSourceState>();
    app->state().manage(queue);
    open_sources::enqueue_open_sources(app, texts, std::filesystem::path("/work"));
    open_sources::enqueue_open_sources(app, texts, std::filesystem::path("/work"));
    benchmark::DoNotOptimize(open_sources::take_pending_open_sources(*queue).size());
  }
}
BENCHMARK(BM_HandOverManyArguments)
    ->Arg(1000)
    ->Arg(40000)
    ->Arg(200000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return quillbrook::bench::benchmark_main(argc, argv); }
