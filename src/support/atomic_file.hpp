#pragma once
// Writing files that must never be seen half-written: the bytes go to a temporary
// sibling first, which is then renamed over the target. Each caller keeps its own
// temporary name and its own rule on syncing.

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

// Reads a whole file; the system's text on failure.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace quillbrook::support
