/*
 * Writes files through a temporary sibling and a rename, and reads whole regular files under a
 * size limit. write_file_atomically opens the temporary, narrows its permissions, writes every
 * byte, optionally syncs, closes and renames it, sending each later failure through one cleanup
 * step. read_whole_file opens without blocking and hands the descriptor to read_open_file. That
 * function checks the file's type and size, then reads into a growing buffer.
 */
#include "support/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace quillbrook::support {

// write may accept fewer bytes than asked, so the view advances by what was taken and loops; EINTR
// retries without advancing.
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
  // The temporary is removed only when the option asks for it; an open failure returns before
  // cleanup exists for it.
  auto cleanup = [&](Error error) -> Result<void> {
    if (options.remove_temporary_on_failure) ::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        static_cast<mode_t>(options.mode));
  if (fd < 0) return fail(Error::from_errno(errno));
  // The open mode applies only when the file is created, so a leftover temporary keeps its old
  // bits. Example: an existing 0644 file with mode 0600 has 0044 extra, and fchmod sets 0644 &
  // 0600 = 0600.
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
  // A close error is reported, since a delayed write error can surface only there.
  if (::close(fd) != 0) return cleanup(Error::from_errno(errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return cleanup(Error::from_errno(errno));
  return {};
}

namespace {

Result<std::string> read_open_file(int fd, std::uint64_t max_bytes) {
  // The limit is capped one below the string's maximum size, so the limit + 1 buffer below always
  // fits.
  const std::uint64_t limit = std::min<std::uint64_t>(max_bytes, std::string().max_size() - 1);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(Error::from_errno(errno));
  if (S_ISDIR(info.st_mode)) return fail(Error::from_errno(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("Not a regular file");
  const auto too_large = [max_bytes] {
    return fail("File is larger than " + std::to_string(max_bytes) + " bytes");
  };
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > limit) return too_large();
  // Only a FIFO or a device could block; a regular file reads as it always would.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(Error::from_errno(errno));
  }
  std::string out;
  try {
    // One byte more than the file holds, so that a file that grew is seen at once.
    out.resize(static_cast<std::size_t>(size + 1));
    std::size_t filled = 0;
    for (;;) {
      if (filled == out.size()) {
        if (filled > limit) return too_large();
        // Growth doubles with a floor of 65536, capped at limit + 1. With a 1 MiB limit, a full
        // 301-byte buffer becomes 65536 bytes. Filling limit + 1 bytes proves the file is past the
        // limit.
        out.resize(static_cast<std::size_t>(
            std::min<std::uint64_t>(limit + 1, std::max<std::uint64_t>(filled * 2, 65536))));
      }
      const ssize_t got = ::read(fd, out.data() + filled, out.size() - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno));
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    if (filled > limit) return too_large();
    out.resize(filled);
  } catch (const std::bad_alloc&) {
    return fail(Error::from_errno(ENOMEM));
  }
  return out;
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  auto bytes = read_open_file(fd, max_bytes);
  ::close(fd);
  return bytes;
}

}  // namespace quillbrook::support
