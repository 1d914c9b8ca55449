#include "torrent_creator/content_check.hpp"

#include <sys/stat.h>

#include "torrent_creator/metainfo_text.hpp"

namespace quillbrook::torrent_creator {

support::Result<void> check_content_unchanged(const MetainfoContent& content) {
  for (std::size_t i = 0; i < content.stamps.size() && i < content.files.size(); ++i) {
    const ContentFileStamp& stamp = content.stamps[i];
    struct stat now {};
    const int looked =
        stamp.follow_links ? ::stat(stamp.path.c_str(), &now) : ::lstat(stamp.path.c_str(), &now);
    // A write, a truncation or a change of the file's status moves its change time;
    // growing or shrinking also shows in the length.
    const bool same = looked == 0 && S_ISREG(now.st_mode) &&
                      static_cast<std::uint64_t>(now.st_size) == content.files[i].length &&
                      now.st_ctim.tv_sec == stamp.changed_seconds &&
                      now.st_ctim.tv_nsec == stamp.changed_nanoseconds;
    if (!same) {
      return support::fail(quote_path(stamp.path) + " changed while it was hashed");
    }
  }
  return {};
}

}  // namespace quillbrook::torrent_creator
