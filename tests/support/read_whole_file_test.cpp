/*
 * Tests read_whole_file(path, limit) on a file at its limit, one over it, a FIFO, a link to
 * /dev/zero, a folder, a missing path and a /proc file whose reported size is 0. Each read must
 * finish within ends_in_time, so an input that blocks or never ends also fails the test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/atomic_file.hpp"
#include "test_support/hostile_files.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::support {
namespace {

namespace fs = std::filesystem;

class ReadWholeFileTest : public testing::Sandbox {};

TEST_F(ReadWholeFileTest, OnlyRegularFilesWithinTheLimitAreRead) {
  testing::write_file(dir() / "at-limit", std::string(100, 'x'));
  testing::write_file(dir() / "over-limit", std::string(101, 'x'));
  testing::make_fifo(dir() / "fifo");
  testing::link_to_dev_zero(dir() / "zero");
  fs::create_directory(dir() / "folder");
  const struct {
    fs::path path;
    std::uint64_t limit;
    std::optional<std::string> text;  // what is read, or the failure
  } cases[] = {
      {dir() / "at-limit", 100, std::nullopt},
      {dir() / "over-limit", 100, "File is larger than 100 bytes"},
      {dir() / "fifo", 100, "Not a regular file"},
      {dir() / "zero", 100, "Not a regular file"},
      {dir() / "folder", 100, "Is a directory"},
      {dir() / "missing", 100, "No such file or directory"},
      // A regular file whose size says 0: its limit is held while it is read.
      {"/proc/self/status", 16, "File is larger than 16 bytes"},
  };
  for (const auto& c : cases) {
    // Starts as a failure, so a read that never ran cannot pass as content.
    Result<std::string> read = fail("not read");
    EXPECT_TRUE(
        testing::ends_in_time([&] { read = read_whole_file(c.path, c.limit); }, dir() / "fifo"))
        << c.path;
    if (c.text) {
      EXPECT_EQ(read ? "read" : read.error().to_string(), *c.text) << c.path;
    } else {
      // Comparing a failure's text against the expected 100 'x's makes a wrong failure print its
      // reason.
      EXPECT_EQ(read ? *read : read.error().to_string(), std::string(100, 'x')) << c.path;
    }
  }
  // With a 1 MiB limit (1 << 20 bytes), the whole status file is read and begins with its "Name:"
  // line.
  auto status = read_whole_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_TRUE(status->starts_with("Name:"));
}

}  // namespace
}  // namespace quillbrook::support
