#pragma once
// The main of a Google Benchmark program of the project, which first ignores SIGPIPE
// as every program here does.

#include <benchmark/benchmark.h>

#include "support/signals.hpp"

namespace quillbrook::bench {

inline int benchmark_main(int argc, char** argv) {
  support::ignore_sigpipe();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace quillbrook::bench
