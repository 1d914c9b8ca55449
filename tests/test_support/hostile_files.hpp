#pragma once
// Files that are not what their names promise, as a hostile local process leaves them
// in the program's way: a FIFO that nobody writes, which holds a reader in open()
// for ever, and a link to a device without end.

#include <chrono>
#include <filesystem>
#include <functional>

namespace quillbrook::testing {

// A FIFO at `path`, its parent folders created.
void make_fifo(const std::filesystem::path& path);
// `path` as a symbolic link to /dev/zero, its parent folders created.
void link_to_dev_zero(const std::filesystem::path& path);

// Both kinds, for a table of cases.
struct HostileFile {
  const char* name;
  void (*make)(const std::filesystem::path&);
};
inline constexpr HostileFile kHostileFiles[] = {{"fifo", make_fifo},
                                                {"dev-zero", link_to_dev_zero}};

// Runs `work` on a thread of its own and answers whether it ended within `timeout`.
// A reader that the FIFO at `fifo` still holds after that is let go (the FIFO is
// opened for writing and closed, so its open returns and its read sees the end),
// so that the thread has ended, one way or the other, when this returns.
bool ends_in_time(const std::function<void()>& work, const std::filesystem::path& fifo,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Lets go of every reader the FIFO at `path` holds at this moment, as above.
void release_fifo_readers(const std::filesystem::path& path);

}  // namespace quillbrook::testing
