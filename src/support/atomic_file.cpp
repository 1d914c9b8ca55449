#include "support/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillbrook::support {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> write_file_atomically(const std::filesystem::path& target,
                                   const std::filesystem::path& temporary,
                                   std::string_view bytes, AtomicWriteOptions options) {
  auto cleanup = [&](Error error) -> Result<void> {
    if (options.remove_temporary_on_failure) ::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        static_cast<mode_t>(options.mode));
  if (fd < 0) return fail(Error::from_errno(errno));
  struct stat info {};
  if (::fstat(fd, &info) == 0 && (info.st_mode & 07777 & ~options.mode) != 0 &&
      ::fchmod(fd, info.st_mode & 07777 & options.mode) != 0) {
    const int saved = errno;
    ::close(fd);
    return cleanup(Error::from_errno(saved));
  }
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return cleanup(written.error());
  }
  if (options.sync && ::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    return cleanup(Error::from_errno(saved));
  }
  if (::close(fd) != 0) return cleanup(Error::from_errno(errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return cleanup(Error::from_errno(errno));
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return fail(Error::from_errno(saved));
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

}  // namespace quillbrook::support
