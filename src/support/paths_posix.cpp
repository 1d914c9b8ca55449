#include <glib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace quillbrook::support {

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

Result<void> check_folder_can_be_created(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail(Error::from_errno(EINVAL));
  // The names below the deepest folder that exists, which making the folder would add.
  std::vector<std::string> missing;
  for (fs::path at(text);; at = at.parent_path()) {
    if (at.empty()) at = ".";
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0) {
      if (errno != ENOENT || at == at.parent_path()) return fail(Error::from_errno(errno));
      missing.push_back(at.filename().string());
      continue;
    }
    if (!S_ISDIR(info.st_mode)) return fail(Error::from_errno(ENOTDIR));
    if (missing.empty()) return {};
    if (::access(at.c_str(), W_OK | X_OK) != 0) return fail(Error::from_errno(errno));
    long name_max = ::pathconf(at.c_str(), _PC_NAME_MAX);
    if (name_max <= 0) name_max = NAME_MAX;
    for (const auto& name : missing) {
      if (name.size() > static_cast<std::size_t>(name_max))
        return fail(Error::from_errno(ENAMETOOLONG));
    }
    return {};
  }
}

namespace {

Result<fs::path> xdg_dir(const char* variable, const char* fallback_below_home) {
  if (const char* value = std::getenv(variable); value && is_absolute_path(value)) {
    return fs::path(value);
  }
  const char* home = std::getenv("HOME");
  if (!home || !is_absolute_path(home)) {
    return fail(std::string("cannot find the home folder for ") + variable);
  }
  return fs::path(home) / fallback_below_home;
}

}  // namespace

Result<fs::path> user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> user_cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }
Result<fs::path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> user_downloads_dir() {
  // GLib reads user-dirs.dirs and falls back to the home folder itself when the
  // entry is missing; only a real DOWNLOAD entry counts as a Downloads folder.
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir || !*dir) return std::nullopt;
  const char* home = g_get_home_dir();
  if (home && fs::path(dir) == fs::path(home)) return std::nullopt;
  return fs::path(dir);
}

Result<fs::path> runtime_dir(std::size_t socket_name_bytes) {
  // A socket's path and its NUL fill at most sun_path.
  const auto holds_socket = [socket_name_bytes](const fs::path& folder) {
    return folder.native().size() + 1 + socket_name_bytes < sizeof(sockaddr_un::sun_path);
  };
  // A launch through su, cron or ssh may carry a runtime folder that does not exist or
  // belongs to another user, and one may lie too deep for a socket's address; each is
  // taken as no runtime folder at all.
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && is_absolute_path(value)) {
    struct stat info {};
    if (::stat(value, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
        holds_socket(value)) {
      return fs::path(value);
    }
  }
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) {
    const char* named = std::getenv("TMPDIR");
    return fail(std::string(named ? named : "/tmp") + ": " + ec.message());
  }
  const std::string name = std::string(kAppIdentifier) + "-" + std::to_string(::getuid());
  if (!holds_socket(temp / name)) temp = "/tmp";
  const fs::path dir = temp / name;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(dir.string() + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return fail(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return fail("runtime folder " + dir.string() + " is not a private folder of this user");
  }
  return dir;
}

Result<fs::path> app_data_dir() {
  auto base = user_data_dir();
  if (!base) return base;
  return *base / kAppIdentifier;
}

Result<fs::path> app_cache_dir() {
  auto base = user_cache_dir();
  if (!base) return base;
  return *base / kAppIdentifier;
}

namespace {

// Makes the folder and its missing parents with mode 0700; nothing that exists changes.
Result<void> make_missing_folders(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return fail(Error::from_errno(ENOTDIR));
    return {};
  }
  if (errno != ENOENT) return fail(Error::from_errno(errno));
  if (const fs::path parent = folder.parent_path(); !parent.empty() && parent != folder) {
    if (auto made = make_missing_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace

Result<void> create_private_folder(const fs::path& folder) {
  if (auto made = make_missing_folders(folder); !made) return made;
  struct stat info {};
  // Narrowing is a courtesy: a folder whose mode cannot be changed still serves.
  if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & 077) != 0 &&
      info.st_uid == ::geteuid()) {
    (void)::chmod(folder.c_str(), 0700);
  }
  return {};
}

}  // namespace quillbrook::support
