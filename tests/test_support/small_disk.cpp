/*
 * Runs the current test again under unshare, in new user and mount namespaces. There a script
 * mounts a tmpfs of the asked size and execs this binary with QB_TEST_SMALL_DISK naming that
 * folder, so small_disk() finds the variable and on_small_disk answers true. In the parent, the
 * child's exit code becomes a skip or a failure.
 */
#include "test_support/small_disk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_support/child_process.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::testing {

namespace {

constexpr const char* kVariable = "QB_TEST_SMALL_DISK";
constexpr const char* kUnshare = "/usr/bin/unshare";
// The script's exit code when the namespace exists but the tmpfs cannot be mounted.
constexpr int kNoMount = 77;

std::string current_test() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

std::optional<fs::path> small_disk() {
  const char* folder = std::getenv(kVariable);
  if (!folder || !*folder) return std::nullopt;
  return fs::path(folder);
}

bool on_small_disk(const fs::path& folder, std::size_t bytes) {
  if (small_disk()) return true;
  // GTEST_SKIP returns only from this lambda, so each caller returns false itself and the test
  // body must return on false.
  const auto skip = [](const std::string& why) { GTEST_SKIP() << why; };
  if (::access(kUnshare, X_OK) != 0) {
    skip("needs unshare for a mount namespace");
    return false;
  }
  fs::create_directories(folder);
  // Beside the folder, so dir/disk gives dir/disk.log. Both children open it truncated, so it
  // holds the output of the last run.
  const fs::path log = folder.parent_path() / (folder.filename().string() + ".log");
  {
    ChildProcess probe({kUnshare, "-Urm", "true"}, log.string());
    if (!probe.running() || probe.wait() != 0) {
      skip("no user and mount namespace can be made here: " + read_file(log));
      return false;
    }
  }
  // $0 is "sh", $1 the folder, $2 the size in bytes, $3 this binary and $4 the test name used as
  // the filter.
  const std::string script = "mount -t tmpfs -o size=\"$2\" tmpfs \"$1\" || exit " +
                             std::to_string(kNoMount) + "\n" + kVariable +
                             "=\"$1\" exec \"$3\" --gtest_filter=\"$4\"";
  ChildProcess child(
      {kUnshare, "-Urm", "sh", "-c", script, "sh", folder.string(), std::to_string(bytes),
       fs::read_symlink("/proc/self/exe").string(), current_test()},
      log.string());
  const int code = child.running() ? child.wait() : -1;
  if (code == kNoMount) {
    skip("no tmpfs can be mounted here: " + read_file(log));
  } else if (code != 0) {
    ADD_FAILURE() << "the run on the small disk ended with " << code << ":\n" << read_file(log);
  }
  return false;
}

void fill_disk(const fs::path& file, std::size_t leave_free) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << file;
  const std::string block(64 * 1024, 'f');
  off_t size = 0;
  // Halving on ENOSPC fills the last gaps, from 64 KiB down to 1 byte; the loop ends when a 1-byte
  // write fails and chunk becomes 0.
  for (std::size_t chunk = block.size(); chunk > 0;) {
    const ssize_t written = ::write(fd, block.data(), chunk);
    if (written > 0) {
      size += written;
    } else if (written < 0 && errno == ENOSPC) {
      chunk /= 2;  // down to the last byte that fits
    } else if (written < 0 && errno != EINTR) {
      ADD_FAILURE() << "filling " << file << ": " << std::strerror(errno);
      break;
    }
  }
  const auto freed = static_cast<off_t>(leave_free);
  // With 1,000,000 bytes written and leave_free 4096, the file is cut to 995,904 bytes; asking to
  // free more than was written truncates it to 0.
  if (freed > 0) EXPECT_EQ(::ftruncate(fd, size > freed ? size - freed : 0), 0);
  ::close(fd);
}

}  // namespace quillbrook::testing
