#include "engine/torrent_file_stream.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <libtorrent/hasher.hpp>
#include <vector>

#include "engine/completion.hpp"

namespace quillbrook::engine {

namespace {

// The most pieces hashed at once for one stream, and the reads a hash is fed with.
constexpr int kLargestCheckWindow = 8;
constexpr std::size_t kHashReadBytes = 256 * 1024;

// Whether the file holds the piece's bytes: read back and hashed. Any failure to read
// them only means they cannot be taken from the file.
bool file_matches(int fd, std::uint64_t offset, std::uint64_t size, const lt::sha1_hash& expected) {
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kHashReadBytes)));
  lt::hasher hasher;
  std::uint64_t done = 0;
  while (done < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A file shorter than the piece is still being written.
    if (n <= 0) return false;
    hasher.update(buffer.data(), static_cast<int>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return hasher.final() == expected;
}

}  // namespace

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
  auto slice = co_await locate(buffer.size());
  if (!slice) co_return support::fail(std::move(slice.error()));
  if (*slice) {
    auto got = co_await read_slice(**slice, buffer);
    if (!got) co_return support::fail(std::move(got.error()));
    if (*got > 0) {
      position_ += *got;
      co_return *got;
    }
    // The file ends early after all: the engine knows where the bytes are.
  }
  const std::uint64_t at = layout_.torrent_offset + position_;
  const int piece = static_cast<int>(at / layout_.piece_length);
  if (piece != kept_piece_) {
    auto loaded = co_await load_piece(piece);
    if (!loaded) co_return support::fail(std::move(loaded.error()));
  }
  const std::uint64_t in_piece = at - piece_start(piece);
  if (in_piece >= kept_.size) co_return support::fail("the engine answered a short piece");
  const std::size_t count = static_cast<std::size_t>(
      std::min<std::uint64_t>({buffer.size(), layout_.length - position_, kept_.size - in_piece}));
  std::memcpy(buffer.data(), kept_.data.get() + in_piece, count);
  position_ += count;
  co_return count;
}

Task<Result<std::optional<FileSlice>>> TorrentFileStream::file_slice(std::size_t limit) {
  auto slice = co_await locate(limit);
  if (!slice || !*slice) co_return slice;
  // Sending from the file would hold a worker while the disk reads bytes that are not
  // in the page cache; those go through read(), which reads them on the blocking pool.
  // The cache is asked once per piece, for the slice's first byte and the piece's last:
  // a checked piece was read whole, and the kernel drops pages in runs.
  const std::uint64_t at = layout_.torrent_offset + (*slice)->offset;
  const int piece = static_cast<int>(at / layout_.piece_length);
  if (piece == cached_piece_) co_return slice;
  const auto cached = [&](std::uint64_t offset) {
    char byte = 0;
    iovec one{&byte, 1};
    return ::preadv2((*slice)->fd, &one, 1, static_cast<off_t>(offset), RWF_NOWAIT) == 1;
  };
  const std::uint64_t end = piece_end(piece);
  if (!cached((*slice)->offset) || !cached(end - layout_.torrent_offset - 1))
    co_return std::optional<FileSlice>{};
  cached_piece_ = piece;
  co_return slice;
}

Task<Result<std::optional<FileSlice>>> TorrentFileStream::locate(std::size_t limit) {
  if (layout_.checked->retired()) co_return support::fail(EngineSession::not_found(torrent_id_));
  if (position_ >= layout_.length || limit == 0) co_return std::optional<FileSlice>{};
  const std::uint64_t at = layout_.torrent_offset + position_;
  const int piece = static_cast<int>(at / layout_.piece_length);
  if (piece == kept_piece_ || !lies_in_file(piece)) co_return std::optional<FileSlice>{};
  if (!layout_.checked->contains(piece)) {
    auto checked = co_await check_from(piece);
    if (!checked) co_return support::fail(std::move(checked.error()));
    if (!layout_.checked->contains(piece)) co_return std::optional<FileSlice>{};
  }
  if (!open_file()) co_return std::optional<FileSlice>{};
  const std::uint64_t end = piece_end(piece);
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(limit, end - at));
  co_return FileSlice{fd_, position_, size};
}

void TorrentFileStream::skip(std::size_t count) {
  position_ = std::min<std::uint64_t>(position_ + count, layout_.length);
}

bool TorrentFileStream::lies_in_file(int piece) const {
  // Only v1 piece hashes cover a piece's bytes directly.
  if (!layout_.info->v1()) return false;
  return piece_start(piece) >= layout_.torrent_offset &&
         piece_end(piece) <= layout_.torrent_offset + layout_.length;
}

std::uint64_t TorrentFileStream::piece_start(int piece) const {
  return static_cast<std::uint64_t>(piece) * layout_.piece_length;
}

std::uint64_t TorrentFileStream::piece_end(int piece) const {
  return piece_start(piece) +
         static_cast<std::uint64_t>(layout_.info->piece_size(lt::piece_index_t(piece)));
}

bool TorrentFileStream::open_file() {
  // Not there yet: the engine may still be moving it out of its part file.
  if (fd_ < 0) fd_ = ::open(layout_.path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

Task<Result<void>> TorrentFileStream::check_from(int piece) {
  auto ready = co_await session_->wait_for_piece(torrent_id_, piece);
  if (!ready) co_return support::fail(std::move(ready.error()));
  check_window_ = piece == next_unchecked_ ? std::min(check_window_ * 2, kLargestCheckWindow) : 1;
  std::vector<int> batch{piece};
  if (check_window_ > 1) {
    // Ahead of a forward read, the pieces the engine already has are hashed alongside.
    auto had = session_->have_pieces(torrent_id_, piece + 1, check_window_ - 1);
    if (!had) co_return support::fail(std::move(had.error()));
    for (int ahead = 0; ahead < static_cast<int>(had->size()); ++ahead) {
      const int next = piece + 1 + ahead;
      if (!(*had)[ahead] || !lies_in_file(next)) break;
      if (!layout_.checked->contains(next)) batch.push_back(next);
    }
  }
  next_unchecked_ = piece + check_window_;
  if (!open_file()) co_return Result<void>{};

  std::vector<std::shared_ptr<Completion<bool>>> checks;
  checks.reserve(batch.size());
  for (const int index : batch) {
    const std::uint64_t offset = piece_start(index) - layout_.torrent_offset;
    const std::uint64_t size = piece_end(index) - piece_start(index);
    auto done = std::make_shared<Completion<bool>>();
    checks.push_back(done);
    boost::asio::post(
        support::Runtime::shared().blocking_pool(),
        [fd = fd_, offset, size, expected = layout_.info->hash_for_piece(lt::piece_index_t(index)),
         checked = layout_.checked, index, done] {
          bool matches = false;
          try {
            matches = file_matches(fd, offset, size, expected);
          } catch (const std::exception&) {
          }
          if (matches) checked->insert(index);
          done->complete(matches);
        });
  }
  // The descriptor stays open until every hash that reads it is done.
  for (auto& done : checks) co_await done->wait();
  co_return Result<void>{};
}

Task<Result<std::size_t>> TorrentFileStream::read_slice(const FileSlice& slice,
                                                        std::span<char> buffer) {
  buffer = buffer.first(std::min(buffer.size(), slice.size));
  const auto offset = static_cast<off_t>(slice.offset);
  // Bytes in the page cache are copied at once; only a read that would wait for the
  // disk goes to the blocking pool.
  iovec span{buffer.data(), buffer.size()};
  for (;;) {
    const ssize_t n = ::preadv2(slice.fd, &span, 1, offset, RWF_NOWAIT);
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) break;
    co_return support::fail(support::Error::from_errno(errno).context("could not read the file"));
  }
  auto work = [fd = slice.fd, buffer, offset]() -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) {
        return support::fail(support::Error::from_errno(errno).context("could not read the file"));
      }
    }
  };
  co_return co_await support::Runtime::shared().run_blocking(std::move(work));
}

Task<Result<void>> TorrentFileStream::load_piece(int piece) {
  // At most one piece is kept: the old one goes before the new one is read.
  kept_piece_ = -1;
  kept_ = {};
  auto ready = co_await session_->wait_for_piece(torrent_id_, piece);
  if (!ready) co_return support::fail(std::move(ready.error()));
  auto read = co_await session_->read_piece(torrent_id_, piece);
  if (!read) co_return support::fail(std::move(read.error()));
  kept_ = std::move(*read);
  kept_piece_ = piece;
  co_return Result<void>{};
}

}  // namespace quillbrook::engine
