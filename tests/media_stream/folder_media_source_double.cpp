/*
 * Implements the folder-backed media source double: add_torrent fills a map from torrent id to
 * file paths, and find turns a (torrent, file index) pair into a path or into the error text the
 * server passes on. open_file_stream opens that path, takes its size from fstat and wraps the
 * descriptor in a FileStreamDouble. Each stream gets its own copy of the seek and read failure
 * settings and the slice switch as they are at open time, and shares the Counters object with the
 * source. Streams update the counters from the constructor, the destructor, read and file_slice,
 * so tests can watch them from another thread.
 */
#include "media_stream/folder_media_source_double.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillbrook::media_stream::testing {

namespace {

using support::Result;
using support::Task;

// A stream over one open descriptor. It keeps its own position, moved by seek, read and skip, and
// the bytes it has handed out so far, which is what the read failure setting is checked against.
class FileStreamDouble : public engine::FileStream {
 public:
  FileStreamDouble(int fd, std::uint64_t length,
                   std::shared_ptr<FolderMediaSourceDouble::Counters> counters,
                   std::optional<std::string> seek_failure,
                   std::optional<std::uint64_t> read_failure_after, bool offer_slices)
      : fd_(fd),
        length_(length),
        counters_(std::move(counters)),
        seek_failure_(std::move(seek_failure)),
        read_failure_after_(read_failure_after),
        offer_slices_(offer_slices) {
    // The count of open streams rises here and falls only in the destructor, so a test sees a
    // stream as closed only once its owner has destroyed it.
    ++counters_->open_streams;
  }
  ~FileStreamDouble() override {
    ::close(fd_);
    --counters_->open_streams;
  }

  std::uint64_t length() const override { return length_; }

  // A configured seek failure refuses every seek, whatever the offset. Otherwise only the position
  // changes; an offset past the end is not checked here.
  Task<Result<void>> seek(std::uint64_t offset) override {
    if (seek_failure_) co_return support::fail(*seek_failure_);
    position_ = offset;
    co_return Result<void>{};
  }

  // The requested size is recorded before the failure check, so largest_read also covers a read
  // that is then refused. pread reads at the stream's own position, so the descriptor's file
  // offset plays no part.
  Task<Result<std::size_t>> read(std::span<char> buffer) override {
    note_largest(counters_->largest_read, buffer.size());
    // take() runs before the bytes are read. With a limit of 1 the first read still passes,
    // because nothing has been counted yet, and every read after it fails.
    if (auto refused = take(); !refused) co_return std::unexpected(refused.error());
    const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(position_));
    if (got < 0) co_return support::fail(support::Error::from_errno(errno));
    position_ += static_cast<std::uint64_t>(got);
    count(static_cast<std::uint64_t>(got));
    co_return static_cast<std::size_t>(got);
  }

  // Offers the next bytes as a slice of the file and does not move the position; the caller moves
  // it with skip. A slice ends at the next multiple of kSliceBytes or at the file's end. With
  // kSliceBytes 131072 and position 130000, slice_end is 131072 and the size is at most 1072.
  Task<Result<std::optional<engine::FileSlice>>> file_slice(std::size_t limit) override {
    // An empty optional, not an error, tells the caller that no slice is offered.
    if (!offer_slices_) co_return std::optional<engine::FileSlice>{};
    const std::uint64_t at = std::min(position_, length_);
    const std::uint64_t slice_end =
        std::min(length_, (at / FolderMediaSourceDouble::kSliceBytes + 1) *
                              FolderMediaSourceDouble::kSliceBytes);
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(limit, slice_end - at));
    note_largest(counters_->largest_slice, size);
    // A slice counts as bytes read, so the read failure limit and bytes_read treat slices like
    // reads.
    if (auto refused = take(); !refused) co_return std::unexpected(refused.error());
    count(size);
    co_return engine::FileSlice{fd_, position_, size};
  }

  void skip(std::size_t count) override { position_ += count; }

 private:
  int fd_;
  std::uint64_t length_;
  std::shared_ptr<FolderMediaSourceDouble::Counters> counters_;
  std::optional<std::string> seek_failure_;
  std::optional<std::uint64_t> read_failure_after_;
  std::uint64_t position_ = 0;
  std::uint64_t read_so_far_ = 0;
  bool offer_slices_;

  // Raises the recorded maximum without a lock. On failure compare_exchange_weak reloads `seen`,
  // so the loop ends once `size` is stored or another thread has stored a value at least as large.
  static void note_largest(std::atomic<std::size_t>& largest, std::size_t size) {
    std::size_t seen = largest.load();
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
  }
  // Fails once the configured amount has been read.
  Result<void> take() const {
    // The check is on bytes handed out before this call, not on the size asked for now.
    if (read_failure_after_ && read_so_far_ >= *read_failure_after_)
      return support::fail("read failed");
    return {};
  }
  void count(std::uint64_t bytes) {
    read_so_far_ += bytes;
    counters_->bytes_read += bytes;
  }
};

}  // namespace

// Registering a torrent id again replaces its file list.
void FolderMediaSourceDouble::add_torrent(std::uint64_t torrent_id,
                                          std::vector<std::filesystem::path> files) {
  torrents_[torrent_id] = std::move(files);
}

// The two error texts here reach clients as 404 bodies, for example "torrent 99 not found".
Result<std::filesystem::path> FolderMediaSourceDouble::find(std::uint64_t torrent_id,
                                                            std::uint64_t file_index) const {
  const auto torrent = torrents_.find(torrent_id);
  if (torrent == torrents_.end())
    return support::fail("torrent " + std::to_string(torrent_id) + " not found");
  if (file_index >= torrent->second.size()) return support::fail("file index out of range");
  return torrent->second[file_index];
}

Task<Result<std::unique_ptr<engine::FileStream>>> FolderMediaSourceDouble::open_file_stream(
    std::uint64_t torrent_id, std::uint64_t file_index) {
  auto path = find(torrent_id, file_index);
  if (!path) co_return std::unexpected(std::move(path.error()));
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  // The system error reaches the caller.
  if (fd < 0) co_return support::fail(support::Error::from_errno(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // errno is saved before close, since close can change it.
    const int error = errno;
    ::close(fd);
    co_return support::fail(support::Error::from_errno(error));
  }
  // The shared_ptr to the counters goes to every stream, so the counters live as long as any
  // stream.
  co_return std::make_unique<FileStreamDouble>(fd, static_cast<std::uint64_t>(info.st_size),
                                               counters_, seek_failure_, read_failure_after_,
                                               offer_slices_);
}

// Chooses the media type from the file extension alone; an unknown one such as ".xyz" is an error.
Result<std::string> FolderMediaSourceDouble::media_type(std::uint64_t torrent_id,
                                                        std::uint64_t file_index) {
  auto path = find(torrent_id, file_index);
  if (!path) return std::unexpected(std::move(path.error()));
  static const std::map<std::string, std::string> kTypes = {
      {".mp4", "video/mp4"}, {".webm", "video/webm"}, {".mp3", "audio/mpeg"}, {".vtt", "text/vtt"}};
  const auto type = kTypes.find(path->extension().string());
  if (type == kTypes.end()) return support::fail("cannot determine mime type for file");
  return type->second;
}

}  // namespace quillbrook::media_stream::testing
