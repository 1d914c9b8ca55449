#pragma once
// Each test gets its own temporary folder, removed afterwards; wait_for polls a
// condition with a bounded timeout instead of sleeping a fixed time.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillbrook::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temp folder.
fs::path make_temp_dir(std::string_view prefix = "qb-test");

// Writes bytes to a file, creating its parent folders.
void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);

// The permission bits of the file or folder (0 when it cannot be read).
unsigned mode_of(const fs::path& path);

// Sets the process's umask for a test's lifetime and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool wait_for(const std::function<bool()>& condition,
              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Until the system's coarse clock, which stamps file changes, has moved on from the
// change time of `path`: a change made after that has a later time.
void wait_until_changes_show(const fs::path& path);

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override;
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

}  // namespace quillbrook::testing
