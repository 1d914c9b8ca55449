// run_blocking hands a job with captured state to the blocking pool and back; the
// captures must be destroyed exactly once (GCC 12 once destroyed them twice).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/runtime.hpp"

namespace quillbrook::support {
namespace {

TEST(RunBlocking, AnswersTheJobsResultAndDestroysItsCapturesOnce) {
  Runtime runtime(2, 2);
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> captured(3, std::string(100, 'x'));
    auto task = [&runtime, captured]() -> Task<std::size_t> {
      auto job = [captured]() { return captured.size() * captured.front().size(); };
      const std::size_t size = co_await runtime.run_blocking(std::move(job));
      co_return size;
    };
    EXPECT_EQ(runtime.block_on(task()), 300u);
  }
  int ran = 0;
  auto void_task = [&]() -> Task<void> { co_await runtime.run_blocking([&ran] { ++ran; }); };
  runtime.block_on(void_task());
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace quillbrook::support
