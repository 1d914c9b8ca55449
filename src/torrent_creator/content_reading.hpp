#pragma once
// The sequential pass's reading: every file of the content in order, to its end, the
// bytes handed to a consumer in the order read. Private to the creator.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/error.hpp"
#include "torrent_creator/content_walk.hpp"
#include "torrent_creator/metainfo_builder.hpp"
#include "torrent_creator/metainfo_text.hpp"

namespace quillbrook::torrent_creator {

// What the sequential pass found: the bytes read from each file, and each file as it
// stood when it was opened.
struct ReadFiles {
  std::vector<std::uint64_t> lengths;
  std::vector<ContentFileStamp> stamps;
};

// Where the next read may go.
struct ReadSpace {
  char* data = nullptr;
  std::size_t size = 0;
};

// Reads every file in order, to its end. `sink.space()` is where the next read may go
// (`data` nullptr: the consumer gave up), `sink.take(size)` hands the bytes over.
// Each file is stamped as it is opened, before it is read.
//
// A read takes up to 64 KiB: one core copies from the page cache at 5.2-5.7 GB/s in
// 8 KiB reads and at 11.6-12.1 GB/s in 64 KiB ones, and on small files the reading,
// not the SHA-1, is the slower side. A file ends on a read that answers nothing; for
// a regular file the read that reaches the size seen at opening asks for one byte
// more, and not getting it ends the file as well, without a read of its own. A file
// that grew gives that byte and is read on.
template <class Sink>
support::Result<void> read_content(const std::vector<ContentFile>& files, bool follow_links,
                                   ReadFiles& read, Sink& sink) {
  using support::Error;
  using support::fail;
  std::vector<std::uint64_t>& lengths = read.lengths;
  lengths.assign(files.size(), 0);
  read.stamps.clear();
  read.stamps.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ContentFile& file = files[i];
    const int fd = open_content_file(file.path, follow_links);
    if (fd < 0)
      return fail(Error::from_errno(errno).context("error opening " + quote_path(file.path)));
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      const int saved = errno;
      ::close(fd);
      return fail(Error::from_errno(saved).context("error reading " + quote_path(file.path)));
    }
    read.stamps.push_back(stamp_of(file, follow_links, opened.st_ctim));
    // Devices and pipes tell no size: those are read until a read answers nothing.
    const bool sized = S_ISREG(opened.st_mode);
    const auto expected = static_cast<std::uint64_t>(opened.st_size);
    std::uint64_t& length = lengths[i];
    for (;;) {
      const auto space = sink.space();
      if (!space.data) {
        ::close(fd);
        return fail("hashing stopped");
      }
      std::size_t want = kMetainfoReadSize;
      if (sized && length < expected && expected - length < kMetainfoReadSize) {
        want = static_cast<std::size_t>(expected - length) + 1;
      }
      want = std::min(want, space.size);
      const ssize_t got = ::read(fd, space.data, want);
      if (got < 0) {
        if (errno == EINTR) continue;
        const int saved = errno;
        ::close(fd);
        return fail(Error::from_errno(saved).context("error reading " + quote_path(file.path)));
      }
      if (got == 0) break;
      sink.take(static_cast<std::size_t>(got));
      length += static_cast<std::uint64_t>(got);
      if (sized && length == expected && static_cast<std::size_t>(got) < want) break;
    }
    ::close(fd);
  }
  return {};
}

}  // namespace quillbrook::torrent_creator
