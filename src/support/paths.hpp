#pragma once
// The platform's folders and path rules. Every place that asks "is this absolute?"
// or "where do per-user files go?" calls here, so another platform is one file.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/error.hpp"

namespace quillbrook::support {

namespace fs = std::filesystem;

// The product's identifier, which names every per-user folder.
inline constexpr std::string_view kAppIdentifier = "com.quillbrook.client";

// Absolute by this platform's rules: the text begins with "/".
bool is_absolute_path(std::string_view path);

// True when some component of the path is "..".
bool has_parent_component(std::string_view path);

// Whether a folder could be made at `path` with its missing parents, found without
// making anything: an existing folder passes; otherwise the system's error that
// making it would meet (a file on the way, a name too long for its file system, a
// deepest existing folder that takes no new entries, a NUL byte).
Result<void> check_folder_can_be_created(std::string_view path);

// $XDG_DATA_HOME, else ~/.local/share.
Result<fs::path> user_data_dir();
// $XDG_CACHE_HOME, else ~/.cache.
Result<fs::path> user_cache_dir();
// $XDG_CONFIG_HOME, else ~/.config.
Result<fs::path> user_config_dir();
// The user's Downloads folder (XDG user directory DOWNLOAD), when there is one.
std::optional<fs::path> user_downloads_dir();
// $XDG_RUNTIME_DIR when it is a folder of ours in which a Unix socket named with
// `socket_name_bytes` bytes still has an address, else "com.quillbrook.client-{uid}" in
// the temp folder (in /tmp when the temp folder's path is too long too), created with
// mode 0700 and checked to belong to us. Errors name the folder.
Result<fs::path> runtime_dir(std::size_t socket_name_bytes);

// The folder the application keeps its files in: user_data_dir()/identifier.
Result<fs::path> app_data_dir();
// The folder the application keeps its caches in: user_cache_dir()/identifier.
Result<fs::path> app_cache_dir();

// Creates a folder for private data, readable by its owner alone: the folder and each
// missing parent are made with mode 0700, parents that exist are left as they are, and
// the folder itself, when it exists, is ours and is open to others, is narrowed to
// 0700 (earlier versions made it 0755). Errors are the system's text.
Result<void> create_private_folder(const fs::path& folder);

}  // namespace quillbrook::support
