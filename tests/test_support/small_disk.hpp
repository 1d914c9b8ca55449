#pragma once
// A full disk for a test: the test runs again in a child of the test binary, inside a
// private mount namespace (and a user namespace, so that it works unprivileged where
// the system allows that) in which one folder is a small tmpfs. The child fills the
// disk with a file and removes it to free the space again.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quillbrook::testing {

namespace fs = std::filesystem;

// The tmpfs folder when this process is the run on the small disk; nullopt otherwise.
std::optional<fs::path> small_disk();

// In a test body: `if (!testing::on_small_disk(dir() / "disk", bytes)) return;`. On the
// first run it runs the test again with `folder` a tmpfs of `bytes` bytes, takes over
// that run's outcome (a failure with its log, or a skip saying why no namespace could
// be made) and answers false; in the run on the small disk it answers true.
bool on_small_disk(const fs::path& folder, std::size_t bytes);

// Writes `file` until the disk that holds it has no byte left, then gives back
// `leave_free` bytes of it (0: the disk stays full). Removing the file frees the space.
void fill_disk(const fs::path& file, std::size_t leave_free = 0);

}  // namespace quillbrook::testing
