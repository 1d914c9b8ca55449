#include "engine/torrent_file_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/engine_session.hpp"

namespace quillbrook::engine {

TorrentFileStream::TorrentFileStream(std::shared_ptr<EngineSession> session,
                                     std::uint64_t torrent_id, FileStreamLayout layout)
    : session_(std::move(session)), torrent_id_(torrent_id), layout_(std::move(layout)) {}

TorrentFileStream::~TorrentFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

Task<Result<void>> TorrentFileStream::seek(std::uint64_t offset) {
  if (offset > layout_.length) co_return support::fail("seek beyond the end of the file");
  position_ = offset;
  co_return Result<void>{};
}

Task<Result<std::size_t>> TorrentFileStream::read(std::span<char> buffer) {
  if (position_ >= layout_.length || buffer.empty()) co_return std::size_t{0};
  const std::uint64_t at = layout_.torrent_offset + position_;
  const std::uint64_t piece = at / layout_.piece_length;
  // One piece at a time: the bytes of the next piece may not be verified yet.
  const std::uint64_t piece_end = (piece + 1) * layout_.piece_length;
  const std::size_t count = static_cast<std::size_t>(
      std::min<std::uint64_t>({buffer.size(), layout_.length - position_, piece_end - at}));
  auto ready = co_await session_->wait_for_piece(torrent_id_, static_cast<int>(piece));
  if (!ready) co_return support::fail(std::move(ready.error()));
  if (fd_ < 0) {
    fd_ = ::open(layout_.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      co_return support::fail(support::Error::from_errno(errno).context("could not open the file"));
  }
  const int fd = fd_;
  const std::uint64_t offset = position_;
  char* data = buffer.data();
  const auto got = co_await support::Runtime::shared().run_blocking([fd, data, count, offset]()
                                                                        -> Result<std::size_t> {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::pread(fd, data + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return support::fail(support::Error::from_errno(errno).context("could not read the file"));
      if (n == 0) return support::fail("could not read the file: it ends early");
      done += static_cast<std::size_t>(n);
    }
    return done;
  });
  if (!got) co_return support::fail(got.error());
  position_ += *got;
  co_return *got;
}

}  // namespace quillbrook::engine
