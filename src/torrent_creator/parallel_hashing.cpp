#include "torrent_creator/parallel_hashing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "torrent_creator/piece_hashing.hpp"

namespace quillbrook::torrent_creator {

namespace {

// The state shared by the threads of one pass.
class ParallelHashing {
 public:
  ParallelHashing(const std::vector<ContentFile>& files, bool follow_links)
      : files_(files), follow_links_(follow_links) {
    offsets_.reserve(files.size());
    ends_.reserve(files.size());
    for (const auto& file : files) {
      offsets_.push_back(total_);
      total_ += file.stat_size;
      ends_.push_back(total_);
    }
    piece_count_ = (total_ + kMetainfoPieceLength - 1) / kMetainfoPieceLength;
    digests_.resize(piece_count_ * kDigestSize);
  }

  std::uint64_t piece_count() const { return piece_count_; }

  // The calling thread's share; answers the digests when every piece matched.
  std::optional<std::string> run_and_collect() {
    work();
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [&] { return running_ == 0; });
    if (failed_.load()) return std::nullopt;
    return std::move(digests_);
  }

  // A helper's share; one that arrives after the end does nothing.
  void help() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      ++running_;
    }
    work();
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
  }

 private:
  class Worker {
   public:
    // One byte more than a read takes: see hash_piece.
    explicit Worker(ParallelHashing& owner) : owner_(owner), buffer_(kMetainfoReadSize + 1, 0) {}
    ~Worker() {
      if (fd_ >= 0) ::close(fd_);
    }

    bool hash_piece(std::uint64_t piece) {
      const std::uint64_t start = piece * kMetainfoPieceLength;
      const std::uint64_t end = std::min(start + kMetainfoPieceLength, owner_.total_);
      const bool last_piece = piece + 1 == owner_.piece_count_;
      const auto& offsets = owner_.offsets_;
      const auto& ends = owner_.ends_;
      std::size_t i = static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), start) -
                                               ends.begin());
      for (; i < offsets.size() && (offsets[i] < end || (last_piece && offsets[i] == end)); ++i) {
        const std::uint64_t size = ends[i] - offsets[i];
        // The piece that holds a file's last byte (or, for an empty file, its place in
        // the stream) opens it and checks that nothing follows that byte.
        const std::uint64_t owner_piece =
            size ? (ends[i] - 1) / kMetainfoPieceLength
                 : std::min(offsets[i] / kMetainfoPieceLength, owner_.piece_count_ - 1);
        const std::uint64_t from = std::max(start, offsets[i]);
        const std::uint64_t to = std::min(end, ends[i]);
        if (from >= to && owner_piece != piece) continue;
        if (!select_file(i)) return false;
        bool end_checked = false;
        for (std::uint64_t pos = from; pos < to;) {
          const std::size_t want =
              static_cast<std::size_t>(std::min<std::uint64_t>(kMetainfoReadSize, to - pos));
          // The read that takes a file's last bytes asks for one more: getting it means
          // the file grew, and a small file costs no read of its end of its own.
          const bool last = owner_piece == piece && pos + want == ends[i];
          if (read_at(pos - offsets[i], want + (last ? 1 : 0)) != static_cast<ssize_t>(want))
            return false;
          end_checked = end_checked || last;
          sha_.update(buffer_.data(), want);
          pos += want;
        }
        if (owner_piece == piece && !end_checked && read_at(size, 1) != 0) return false;
      }
      std::string digest;
      sha_.finish_into(digest);
      std::copy(digest.begin(), digest.end(),
                owner_.digests_.begin() + static_cast<std::ptrdiff_t>(piece * kDigestSize));
      return true;
    }

   private:
    // Opens the file, which must still be as the walk saw it: the stamps of this pass
    // are the walk's, while the sequential pass stamps each file as it opens it, so a
    // file changed in between would fail the check after hashing here and not there.
    bool select_file(std::size_t index) {
      if (index == fd_index_ && fd_ >= 0) return true;
      if (fd_ >= 0) ::close(fd_);
      const ContentFile& file = owner_.files_[index];
      fd_ = open_content_file(file.path, owner_.follow_links_);
      fd_index_ = index;
      struct stat opened {};
      return fd_ >= 0 && ::fstat(fd_, &opened) == 0 && S_ISREG(opened.st_mode) &&
             static_cast<std::uint64_t>(opened.st_size) == file.stat_size &&
             opened.st_ctim.tv_sec == file.changed.tv_sec &&
             opened.st_ctim.tv_nsec == file.changed.tv_nsec;
    }
    ssize_t read_at(std::uint64_t offset, std::size_t size) {
      for (;;) {
        const ssize_t got = ::pread(fd_, buffer_.data(), size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        return got;
      }
    }

    ParallelHashing& owner_;
    std::vector<char> buffer_;
    Sha1 sha_;
    int fd_ = -1;
    std::size_t fd_index_ = 0;
  };

  void work() {
    try {
      Worker worker(*this);
      while (!failed_.load(std::memory_order_relaxed)) {
        const std::uint64_t piece = next_piece_.fetch_add(1);
        if (piece >= piece_count_) break;
        if (!worker.hash_piece(piece)) failed_.store(true);
      }
    } catch (...) {
      failed_.store(true);
    }
  }

  const std::vector<ContentFile>& files_;
  const bool follow_links_;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint64_t> ends_;
  std::uint64_t total_ = 0;
  std::uint64_t piece_count_ = 0;
  std::string digests_;
  std::atomic<std::uint64_t> next_piece_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace

std::optional<std::string> hash_side_by_side(const std::vector<ContentFile>& files,
                                             bool follow_links,
                                             const MetainfoBuildOptions& options) {
  const bool sizes_known =
      std::all_of(files.begin(), files.end(), [](const ContentFile& f) { return f.size_known; });
  if (!sizes_known) return std::nullopt;
  // Helpers that start after the end must still find the state alive.
  auto hashing = std::make_shared<ParallelHashing>(files, follow_links);
  // With fewer than two pieces there is nothing to share.
  if (hashing->piece_count() < 2) return std::nullopt;
  const std::size_t helpers = static_cast<std::size_t>(
      std::min<std::uint64_t>(options.threads, hashing->piece_count()) - 1);
  std::vector<std::jthread> own_threads;
  for (std::size_t i = 0; i < helpers; ++i) {
    auto job = [hashing] { hashing->help(); };
    if (options.run_helper) {
      options.run_helper(job);
    } else {
      own_threads.emplace_back(job);
    }
  }
  return hashing->run_and_collect();
}

}  // namespace quillbrook::torrent_creator
