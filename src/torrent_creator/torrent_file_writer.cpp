#include "torrent_creator/torrent_file_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/atomic_file.hpp"
#include "support/uuid.hpp"
#include "torrent_creator/metainfo_reader.hpp"

namespace quillbrook::torrent_creator {

using support::Error;
using support::fail;
using support::Result;

namespace {

constexpr std::size_t kWriteBufferSize = 8192;
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kUuidLength = 36;
// ".", the UUID and ".tmp" after the output's name.
constexpr std::size_t kTemporaryExtra = 1 + kUuidLength + kTemporarySuffix.size();
constexpr std::size_t kDefaultNameMax = 255;
// A clean-up elsewhere may take a file for stale between its creation and its lock;
// a new name is tried then.
constexpr int kCreateAttempts = 4;

// The output path without trailing separators, as its folder and its own name.
struct OutputPlace {
  std::string folder;
  std::string name;
};

std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && (path.ends_with('/') || path.ends_with("/."))) {
    path.remove_suffix(path.ends_with('/') ? 1 : 2);
  }
  return path;
}

OutputPlace place_of(std::string_view output_path) {
  const std::string_view base = without_trailing_separators(output_path);
  const auto slash = base.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(base)};
  return {slash == 0 ? std::string("/") : std::string(base.substr(0, slash)),
          std::string(base.substr(slash + 1))};
}

std::string joined(const OutputPlace& place, std::string_view name) {
  std::string out = place.folder;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::size_t name_max_of(const std::string& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kDefaultNameMax;
}

// The start of the output's name that leaves room for the rest of a temporary name,
// cut where no UTF-8 sequence is split.
std::string short_stem(std::string_view name, std::size_t name_max) {
  std::size_t keep = name_max > kTemporaryExtra ? name_max - kTemporaryExtra : 0;
  if (keep >= name.size()) return std::string(name);
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
  return std::string(name.substr(0, keep));
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The form random_uuid_hyphenated gives: lower-case 8-4-4-4-12, version 4, RFC 4122.
bool is_temporary_uuid(std::string_view text) {
  if (text.size() != kUuidLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// Whether `entry` is "{stem}.{uuid}.tmp" for one of the stems.
bool is_temporary_name(std::string_view entry, std::string_view stem, std::string_view short_one) {
  if (entry.size() < kTemporaryExtra || !entry.ends_with(kTemporarySuffix)) return false;
  const std::size_t stem_size = entry.size() - kTemporaryExtra;
  const std::string_view stem_part = entry.substr(0, stem_size);
  if (stem_part != stem && stem_part != short_one) return false;
  return entry[stem_size] == '.' && is_temporary_uuid(entry.substr(stem_size + 1, kUuidLength));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Owns the temporary file until it has become the output: locked while it has its
// name, and deleted, then closed, on every other way out, exceptions included.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() {
    if (fd_ >= 0 && !kept_) ::unlink(path_.c_str());  // a failure to delete is ignored
    close();
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates the file under a new name and locks it. The long name is tried first;
  // when the folder's name limit refuses it, a shorter one in the same folder.
  Result<void> create(std::string_view output_path) {
    const OutputPlace place = place_of(output_path);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
      const std::string uuid = random_uuid_hyphenated();
      path_ = temporary_path_for(output_path, uuid);
      if (path_.find('\0') != std::string::npos) return fail(Error::from_errno(EINVAL));
      fd_ = open_new(path_);
      if (fd_ < 0 && errno == ENAMETOOLONG) {
        path_ = short_temporary_path_for(output_path, uuid, name_max_of(place.folder));
        fd_ = open_new(path_);
      }
      if (fd_ < 0) return fail(Error::from_errno(errno));
      if (::flock(fd_, LOCK_EX) != 0) {
        const int saved = errno;
        ::unlink(path_.c_str());
        close();
        return fail(Error::from_errno(saved));
      }
      // Removed as stale between the creation and the lock: the name is gone.
      struct stat opened {};
      struct stat named {};
      if (::fstat(fd_, &opened) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
          same_file(opened, named)) {
        return {};
      }
      close();
    }
    return fail(Error::from_errno(EEXIST));
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static int open_new(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  }

  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

std::string random_uuid_hyphenated() {
  const std::string simple = support::random_uuid_simple();
  return simple.substr(0, 8) + "-" + simple.substr(8, 4) + "-" + simple.substr(12, 4) + "-" +
         simple.substr(16, 4) + "-" + simple.substr(20);
}

std::string temporary_path_for(std::string_view output_path, std::string_view uuid) {
  // The extension is replaced on the last component, so trailing separators go.
  std::string out(without_trailing_separators(output_path));
  out += '.';
  out += uuid;
  out += kTemporarySuffix;
  return out;
}

std::string short_temporary_path_for(std::string_view output_path, std::string_view uuid,
                                     std::size_t name_max) {
  const OutputPlace place = place_of(output_path);
  return joined(place, short_stem(place.name, name_max) + "." + std::string(uuid) +
                           std::string(kTemporarySuffix));
}

std::size_t remove_stale_temporaries(std::string_view output_path) {
  const OutputPlace place = place_of(output_path);
  if (place.name.empty() || place.folder.find('\0') != std::string::npos) return 0;
  const std::string short_one = short_stem(place.name, name_max_of(place.folder));
  DIR* dir = ::opendir(place.folder.c_str());
  if (!dir) return 0;
  std::size_t removed = 0;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!is_temporary_name(name, place.name, short_one)) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    struct stat named {};
    // A writer that is alive holds the lock; a regular file that nobody holds, still
    // under this name, was left by one that is gone.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(opened, named) && ::unlinkat(dir_fd, entry->d_name, 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

Result<void> write_verified_torrent_file(const std::string& output_path, std::string_view metainfo,
                                         std::string_view expected_info_hash) {
  TemporaryFile temporary;
  if (auto created = temporary.create(output_path); !created) {
    return fail(std::move(created.error()).context("Could not create the torrent file"));
  }

  // Full buffers are written as the metainfo is serialised; the last, partial one is
  // the flush.
  std::string_view rest = metainfo;
  while (rest.size() > kWriteBufferSize) {
    if (auto written = support::write_all(temporary.fd(), rest.substr(0, kWriteBufferSize));
        !written) {
      return fail(std::move(written.error()).context("Could not serialize torrent metadata"));
    }
    rest.remove_prefix(kWriteBufferSize);
  }
  if (auto written = support::write_all(temporary.fd(), rest); !written) {
    return fail(std::move(written.error()).context("Could not finish writing the torrent file"));
  }
  if (::fsync(temporary.fd()) != 0) {
    return fail(Error::from_errno(errno).context("Could not sync the torrent file"));
  }

  auto bytes = support::read_whole_file(temporary.path(), metainfo.size());
  if (!bytes) return fail(std::move(bytes.error()).context("Could not verify the torrent file"));
  auto parsed = read_metainfo(*bytes);
  if (!parsed) {
    return fail(
        std::move(parsed.error()).context("Generated torrent metadata did not pass validation"));
  }
  if (parsed->info_hash != expected_info_hash) {
    return fail("Generated torrent info hash did not pass validation");
  }

  if (::rename(temporary.path().c_str(), output_path.c_str()) != 0) {
    return fail(Error::from_errno(errno).context("Could not save the torrent file"));
  }
  temporary.keep();
  return {};
}

}  // namespace quillbrook::torrent_creator
