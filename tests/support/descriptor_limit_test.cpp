#include "support/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace quillbrook::support {
namespace {

// The soft limit that raise_descriptor_limit(ceiling) leaves in a child started with
// the given limits; nullopt when the child could not set them.
std::optional<rlim_t> soft_limit_after_raise(rlim_t soft, rlim_t hard, std::size_t ceiling) {
  int answer[2];
  if (::pipe(answer) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit start{soft, hard};
    rlim_t raised = 0;
    if (::setrlimit(RLIMIT_NOFILE, &start) == 0) {
      raise_descriptor_limit(ceiling);
      rlimit now{};
      ::getrlimit(RLIMIT_NOFILE, &now);
      raised = now.rlim_cur;
    }
    (void)!::write(answer[1], &raised, sizeof raised);
    ::_exit(0);
  }
  ::close(answer[1]);
  rlim_t raised = 0;
  const bool read = ::read(answer[0], &raised, sizeof raised) == sizeof raised;
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read || raised == 0) return std::nullopt;
  return raised;
}

TEST(DescriptorLimit, TheSoftLimitRisesToTheHardOneUpToTheCeiling) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  struct Case {
    rlim_t soft;
    rlim_t hard;
    std::size_t ceiling;
    rlim_t expected;
  };
  const Case cases[] = {
      {256, 4096, kDescriptorLimitCeiling, 4096},
      {512, 512, kDescriptorLimitCeiling, 512},
      {256, 8192, 4096, 4096},
      // One already above the ceiling is never lowered.
      {5000, 8192, 4096, 5000},
      // The system's huge hard limits (raising a hard limit needs the privilege).
      {1024, 1u << 20, kDescriptorLimitCeiling, kDescriptorLimitCeiling},
      {1024, RLIM_INFINITY, kDescriptorLimitCeiling, kDescriptorLimitCeiling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.soft) + " / " + std::to_string(c.hard));
    const auto raised = soft_limit_after_raise(c.soft, c.hard, c.ceiling);
    if (!raised) {
      EXPECT_GT(c.hard, ours.rlim_max) << "the child could not set limits below ours";
      continue;
    }
    EXPECT_EQ(*raised, c.expected);
  }
}

}  // namespace
}  // namespace quillbrook::support
