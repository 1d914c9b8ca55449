#include "test_support/hostile_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace quillbrook::testing {

namespace fs = std::filesystem;

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

void link_to_dev_zero(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::create_symlink("/dev/zero", path);
}

void release_fifo_readers(const fs::path& path) {
  // Without a reader the open fails at once (ENXIO) and there is nothing to let go.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

bool ends_in_time(const std::function<void()>& work, const fs::path& fifo,
                  std::chrono::milliseconds timeout) {
  auto done = std::async(std::launch::async, work);
  const bool in_time = done.wait_for(timeout) == std::future_status::ready;
  // A reader may reach its open only after a release: let go until it has ended,
  // for a bounded time.
  for (int i = 0; i < 1000; ++i) {
    if (done.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    release_fifo_readers(fifo);
  }
  done.get();
  return in_time;
}

}  // namespace quillbrook::testing
