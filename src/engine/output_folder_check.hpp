#pragma once
// Whether a torrent's files can be made in its output folder. The engine finds out
// only when the first piece is written, and for a folder on a read-only file system it
// then reports the read-only fallback's "No such file or directory"; without peers it
// never finds out, and the torrent shows as downloading for good.

#include <string>

#include "support/error.hpp"

namespace quillbrook::engine {

// Creates the folder with its missing parents (as the engine would before its first
// write) and makes sure a file can be created in it, leaving no file behind. The error
// is the system's text.
support::Result<void> check_output_folder_writable(const std::string& folder);

}  // namespace quillbrook::engine
