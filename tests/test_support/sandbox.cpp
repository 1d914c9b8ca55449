/*
 * Filesystem helpers for tests: temp folders, whole-file reads and writes, permission bits, a
 * scoped umask and deadline polling. Sandbox makes each test's folder in SetUp. In TearDown it
 * makes every folder in the tree writable, then removes the tree.
 */
#include "test_support/sandbox.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace quillbrook::testing {

fs::path make_temp_dir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in the string's own buffer and creates the folder with mode 0700.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return fs::path(pattern);
}

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Read in blocks, not a character at a time: the tests compare downloads of hundreds
// of MiB, and under ThreadSanitizer every inlined character access is instrumented.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string bytes;
  char block[64 * 1024];
  // A short last block fails the read but still sets gcount, so it is appended: 100 KiB comes in
  // as 64 then 36 KiB, and a read with gcount 0 ends the loop.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    bytes.append(block, static_cast<std::size_t>(in.gcount()));
  }
  // bad() tells a failed read apart from the end of file.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a zero timeout still tests the condition once.
  return condition();
}

void wait_until_changes_show(const fs::path& path) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  ASSERT_TRUE(wait_for([&] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec > info.st_ctim.tv_sec ||
           (now.tv_sec == info.st_ctim.tv_sec && now.tv_nsec > info.st_ctim.tv_nsec);
  }));
}

void Sandbox::TearDown() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Symlinks are skipped because chmod follows them and would change the mode of their target.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(dir_.c_str(), 0700);
  fs::remove_all(dir_, ignored);
}

}  // namespace quillbrook::testing
