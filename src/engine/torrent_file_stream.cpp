#include "engine/torrent_file_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <libtorrent/hasher.hpp>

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
  const int piece = static_cast<int>(at / layout_.piece_length);
  if (piece != kept_piece_) {
    auto loaded = co_await load_piece(piece);
    if (!loaded) co_return support::fail(std::move(loaded.error()));
  }
  const std::uint64_t piece_start = static_cast<std::uint64_t>(piece) * layout_.piece_length;
  const std::uint64_t in_piece = at - piece_start;
  if (in_piece >= kept_.size) co_return support::fail("the engine answered a short piece");
  const std::size_t count = static_cast<std::size_t>(
      std::min<std::uint64_t>({buffer.size(), layout_.length - position_, kept_.size - in_piece}));
  std::memcpy(buffer.data(), kept_.data.get() + in_piece, count);
  position_ += count;
  co_return count;
}

Task<Result<void>> TorrentFileStream::load_piece(int piece) {
  // At most one piece is kept: the old one goes before the new one is read.
  kept_piece_ = -1;
  kept_ = {};
  auto ready = co_await session_->wait_for_piece(torrent_id_, piece);
  if (!ready) co_return support::fail(std::move(ready.error()));
  auto from_file = co_await read_verified_from_file(piece);
  if (!from_file) co_return support::fail(std::move(from_file.error()));
  if (*from_file) {
    kept_ = std::move(**from_file);
  } else {
    auto read = co_await session_->read_piece(torrent_id_, piece);
    if (!read) co_return support::fail(std::move(read.error()));
    kept_ = std::move(*read);
  }
  kept_piece_ = piece;
  co_return Result<void>{};
}

Task<Result<std::optional<PieceBytes>>> TorrentFileStream::read_verified_from_file(int piece) {
  const auto& info = *layout_.info;
  // Only v1 piece hashes cover a piece's bytes directly.
  if (!info.v1()) co_return std::optional<PieceBytes>{};
  const lt::piece_index_t index(piece);
  const std::uint64_t piece_start = static_cast<std::uint64_t>(piece) * layout_.piece_length;
  const auto size = static_cast<std::uint64_t>(info.piece_size(index));
  // A piece shared with a neighbouring file has bytes outside this file.
  if (piece_start < layout_.torrent_offset ||
      piece_start + size > layout_.torrent_offset + layout_.length)
    co_return std::optional<PieceBytes>{};
  if (fd_ < 0) {
    fd_ = ::open(layout_.path.c_str(), O_RDONLY | O_CLOEXEC);
    // Not there yet: the engine may still be moving it out of its part file.
    if (fd_ < 0) co_return std::optional<PieceBytes>{};
  }
  const int fd = fd_;
  const std::uint64_t offset = piece_start - layout_.torrent_offset;
  const lt::sha1_hash expected = info.hash_for_piece(index);
  auto work = [fd, offset, size, expected]() -> Result<std::optional<PieceBytes>> {
    PieceBytes bytes{boost::shared_array<char>(new char[size]), static_cast<std::size_t>(size)};
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n =
          ::pread(fd, bytes.data.get() + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return support::fail(support::Error::from_errno(errno).context("could not read the file"));
      // The file may not have its full size until the engine has written it all.
      if (n == 0) return std::optional<PieceBytes>{};
      done += static_cast<std::size_t>(n);
    }
    lt::hasher hasher(bytes.data.get(), static_cast<int>(size));
    if (hasher.final() != expected) return std::optional<PieceBytes>{};
    return std::optional<PieceBytes>{std::move(bytes)};
  };
  co_return co_await support::Runtime::shared().run_blocking(std::move(work));
}

}  // namespace quillbrook::engine
