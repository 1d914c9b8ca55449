#pragma once
// Writing files that must never be seen half-written: the bytes go to a temporary
// sibling first, which is then renamed over the target. Each caller keeps its own
// temporary name and its own rule on syncing.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "support/error.hpp"

namespace quillbrook::support {

struct AtomicWriteOptions {
  // fsync the temporary file before the rename.
  bool sync = false;
  // The file's permission bits (less the process's umask): private by default. A
  // temporary file left from an earlier write keeps no wider bits than these.
  unsigned mode = 0600;
  // Remove the temporary file when a step fails (otherwise it is left in place).
  bool remove_temporary_on_failure = false;
};

// Writes `bytes` to `temporary` (created or truncated), then renames it over
// `target`. Errors are the system's text alone.
Result<void> write_file_atomically(const std::filesystem::path& target,
                                   const std::filesystem::path& temporary, std::string_view bytes,
                                   AtomicWriteOptions options = {});

// Writes every byte to an open descriptor, retrying short writes and interruptions;
// the system's text on failure.
Result<void> write_all(int fd, std::string_view bytes);

// Reads a whole regular file of at most `max_bytes` bytes, each caller giving the
// limit of its own files. The file is opened without blocking, so that a FIFO or a
// device in its place cannot hold the caller, and anything but a regular file is
// refused, a folder with the system's "Is a directory" and the rest with "Not a
// regular file"; a file past the limit (also one that grows while it is read) fails
// with "File is larger than {max_bytes} bytes". Otherwise the system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace quillbrook::support
