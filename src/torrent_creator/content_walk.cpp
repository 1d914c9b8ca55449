/*
 * Lists a folder's regular files depth first through directory descriptors. Each folder is opened
 * relative to its parent's descriptor, with links refused. A single components vector carries the
 * current relative path: a name is pushed on entry and popped on leave, and path_below joins the
 * vector to the source prefix. An error at any depth closes every open listing on the way up and
 * ends the walk.
 */
#include "torrent_creator/content_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "torrent_creator/metainfo_text.hpp"

namespace quillbrook::torrent_creator {

using support::Error;
using support::fail;
using support::Result;

namespace {

// The text of a path below the walk's prefix.
std::string path_below(const std::string& prefix, const std::vector<std::string>& components) {
  // With prefix "music/" and components {"a", "b.flac"} this gives "music/a/b.flac".
  std::string path = prefix;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) path += '/';
    path += components[i];
  }
  return path;
}

Result<void> walk_listing(int dir_fd, const std::string& prefix,
                          std::vector<std::string>& components, bool with_sizes,
                          std::vector<ContentFile>& out) {
  // On success the stream owns dir_fd and closedir closes it; on failure it is closed here, so the
  // caller never closes it.
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    const int saved = errno;
    ::close(dir_fd);
    return fail(Error::from_errno(saved).context("error opening " +
                                                 quote_path(path_below(prefix, components))));
  }
  for (;;) {
    // Cleared so that a null entry can tell the end of the listing (errno still 0) from a read
    // error.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      const int saved = errno;
      ::closedir(dir);
      if (saved == 0) return {};
      return fail(Error::from_errno(saved).context("error reading " +
                                                   quote_path(path_below(prefix, components))));
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    struct stat info {};
    bool have_info = false;
    if (type == DT_UNKNOWN || (type == DT_REG && with_sizes)) {
      // Looked at without following links; an entry of unknown type that cannot be looked at is
      // skipped.
      have_info = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0;
      if (type == DT_UNKNOWN) {
        if (!have_info) continue;
        // Anything that is neither a regular file nor a folder is marked as a link, which neither
        // branch below takes.
        type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_LNK;
      }
    }
    if (type == DT_REG) {
      components.emplace_back(name);
      ContentFile file;
      file.path = path_below(prefix, components);
      file.components = components;
      // A file listed as regular stays in the content even when it cannot be looked
      // at now, as it does without sizes; it only rules out hashing side by side.
      if (have_info && S_ISREG(info.st_mode)) {
        // Checked again, since the entry may have been replaced between listing and looking.
        file.stat_size = static_cast<std::uint64_t>(info.st_size);
        file.size_known = true;
        file.changed = info.st_ctim;
      }
      out.push_back(std::move(file));
      components.pop_back();
    } else if (type == DT_DIR) {
      components.emplace_back(name);
      // A folder replaced by a link after listing fails to open under O_NOFOLLOW, and that fails
      // the walk.
      const int sub =
          ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      auto walked = sub < 0 ? fail(Error::from_errno(errno).context(
                                  "error opening " + quote_path(path_below(prefix, components))))
                            : walk_listing(sub, prefix, components, with_sizes, out);
      components.pop_back();
      if (!walked) {
        ::closedir(dir);
        return walked;
      }
    }
  }
}

}  // namespace

Result<std::vector<ContentFile>> walk_folder(const std::string& source, bool with_sizes) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno).context("error opening " + quote_path(source)));
  std::vector<std::string> components;
  // "music" becomes "music/"; a source that already ends in '/' is kept as it is.
  const std::string prefix = source.ends_with('/') ? source : source + "/";
  std::vector<ContentFile> files;
  if (auto walked = walk_listing(fd, prefix, components, with_sizes, files); !walked)
    return fail(std::move(walked.error()));
  return files;
}

int open_content_file(const std::string& path, bool follow_links) {
  // Without follow_links, a path whose last component is a link fails to open.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
}

ContentFileStamp stamp_of(const ContentFile& file, bool follow_links, const timespec& changed) {
  return ContentFileStamp{file.path, follow_links, static_cast<std::int64_t>(changed.tv_sec),
                          static_cast<std::int64_t>(changed.tv_nsec)};
}

}  // namespace quillbrook::torrent_creator
