/*
 * Tests four support pieces in turn: error chains with context, the coroutine runtime's block_on,
 * run_blocking and spawn, atomic file replacement with its permission rules, and random UUID
 * formatting. The atomic-file tests use the Sandbox fixture, whose dir() gives a scratch
 * directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "support/atomic_file.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"
#include "support/uuid.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::support {
namespace {

// Context wraps outward. The newest message comes first in messages(), and to_string() joins the
// messages with ": ".
TEST(ErrorTest, ChainsJoinOutermostFirst) {
  const Error error = Error("No such file or directory").context("Could not read settings");
  EXPECT_EQ(error.outermost(), "Could not read settings");
  EXPECT_EQ(error.to_string(), "Could not read settings: No such file or directory");
  Result<int> failed = with_context(Result<int>(fail("inner")), "outer");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().messages(), (std::vector<std::string>{"outer", "inner"}));
}

// The closure passed to run_blocking must run on another thread, not the one blocked in block_on.
TEST(RuntimeTest, BlockOnAndBlockingPool) {
  Runtime runtime(2, 1);
  const auto caller = std::this_thread::get_id();
  auto task = [&]() -> Task<std::thread::id> {
    co_return co_await runtime.run_blocking([] { return std::this_thread::get_id(); });
  };
  const auto worker = runtime.block_on(task());
  EXPECT_NE(worker, caller);
}

// The throwing task ends alone, and the runtime must still complete the next block_on.
TEST(RuntimeTest, AnEscapingExceptionEndsOnlyItsTask) {
  Runtime runtime(2, 1);
  runtime.spawn([]() -> Task<void> {
    throw FatalError("settings lock poisoned");
    co_return;
  }());
  auto answer = []() -> Task<int> { co_return 42; };
  EXPECT_EQ(runtime.block_on(answer()), 42);
}

class AtomicFileTest : public testing::Sandbox {};

TEST_F(AtomicFileTest, ReplacesTargetAndLeavesNoTemporary) {
  const auto target = dir() / "a.json";
  const auto temporary = dir() / "a.json.tmp";
  testing::write_file(target, "old");
  ASSERT_TRUE(write_file_atomically(target, temporary, "new", {.sync = true}));
  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

// A non-empty directory at the target makes the rename fail. By default the temporary keeps the
// written bytes. With remove_temporary_on_failure it is deleted, and the directory is untouched
// either way.
TEST_F(AtomicFileTest, FailedRenameKeepsTargetAndOptionallyTheTemporary) {
  const auto target = dir() / "target";
  std::filesystem::create_directories(target / "inside");  // a non-empty folder cannot be replaced
  const auto temporary = dir() / "target.tmp";
  auto kept = write_file_atomically(target, temporary, "bytes");
  ASSERT_FALSE(kept);
  EXPECT_FALSE(kept.error().to_string().empty());
  EXPECT_EQ(testing::read_file(temporary), "bytes");
  ASSERT_FALSE(write_file_atomically(target, temporary, "bytes", {.remove_temporary_on_failure = true}));
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
}

// The target gets mode 0600 whatever the umask, even over a leftover 0644 temporary. Only an
// explicit mode option widens it.
TEST_F(AtomicFileTest, TheFileIsItsOwnersAloneUnlessAskedOtherwise) {
  // A umask that lets everyone read, as most desktops have.
  const testing::ScopedUmask umask(022);
  const auto target = dir() / "private";
  const auto temporary = dir() / "private.tmp";
  ASSERT_TRUE(write_file_atomically(target, temporary, "a"));
  EXPECT_EQ(testing::mode_of(target), 0600u);
  // A temporary file left by an earlier write, open to everyone, is narrowed.
  testing::write_file(temporary, "left");
  ::chmod(temporary.c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(target, temporary, "b"));
  EXPECT_EQ(testing::mode_of(target), 0600u);
  ASSERT_TRUE(write_file_atomically(dir() / "shared", dir() / "shared.tmp", "c", {.mode = 0644}));
  EXPECT_EQ(testing::mode_of(dir() / "shared"), 0644u);
}

// The simple form is 32 lowercase hex digits with no hyphens. Index 12 holds the version digit 4,
// and index 16 holds a variant digit among 8, 9, a and b. Two calls must differ.
TEST(UuidTest, VersionFourInSimpleForm) {
  const std::string a = random_uuid_simple();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a[12], '4');
  EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos);
  EXPECT_NE(a, random_uuid_simple());
}

}  // namespace
}  // namespace quillbrook::support
