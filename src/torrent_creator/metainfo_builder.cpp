#include "torrent_creator/metainfo_builder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "torrent_creator/metainfo_text.hpp"

namespace quillbrook::torrent_creator {

namespace lt = libtorrent;
using support::Error;
using support::fail;

namespace {

constexpr std::size_t kDigestSize = 20;

// SHA-1 from libcrypto. Each piece, and the info dictionary, gets a fresh state.
class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    reset();
  }
  ~Sha1() { EVP_MD_CTX_free(ctx_); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_, data, size) != 1) throw std::runtime_error("SHA-1 update failed");
  }
  // Appends the 20-byte digest to `out` and starts over.
  void finish_into(std::string& out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &size) != 1 || size != kDigestSize) {
      throw std::runtime_error("SHA-1 digest failed");
    }
    out.append(reinterpret_cast<const char*>(digest), size);
    reset();
  }

 private:
  static const EVP_MD* algorithm() {
    // Fetched once: the implicit fetch of EVP_sha1() costs a lookup per init.
    static const EVP_MD* fetched = [] {
      const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
      return md ? md : EVP_sha1();
    }();
    return fetched;
  }
  void reset() {
    if (EVP_DigestInit_ex(ctx_, algorithm(), nullptr) != 1) {
      throw std::runtime_error("SHA-1 init failed");
    }
  }

  EVP_MD_CTX* ctx_;
};

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

// A file of the content as the walk found it.
struct ContentFile {
  std::string path;                     // as opened: the source path joined with `components`
  std::vector<std::string> components;  // relative to the source folder
  // Filled only when the pieces are hashed side by side.
  std::uint64_t stat_size = 0;
  bool size_known = false;
  // The status change time seen with that size.
  timespec changed{};
};

// The text of a path below the walk's prefix.
std::string path_below(const std::string& prefix, const std::vector<std::string>& components) {
  std::string path = prefix;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) path += '/';
    path += components[i];
  }
  return path;
}

// The last component of the path, ignoring empty and "." components (a trailing
// separator); nullopt for the root or a path ending in "..".
std::optional<std::string> last_component(std::string_view path) {
  const auto components = path_components(path);
  if (components.empty() || components.back() == "..") return std::nullopt;
  return std::string(components.back());
}

Error missing_basename_error(std::string_view path) {
  return Error("cannot determine basename of " + quote_path(path));
}

// A walked file's relative path as the names stored in the metainfo, which must be
// UTF-8: this system's names are bytes, and one that is not UTF-8 cannot be stored.
Result<std::vector<std::string>> path_component_strings(const ContentFile& file) {
  for (const auto& part : file.components) {
    if (!is_valid_utf8(part)) {
      return fail("the name of " + quote_path(file.path) + " is not valid UTF-8");
    }
  }
  return file.components;
}

// One tier per tracker, in the normalised order.
lt::entry::list_type announce_list_from_trackers(const std::vector<std::string>& trackers) {
  lt::entry::list_type tiers;
  for (const auto& tracker : trackers) tiers.emplace_back(lt::entry::list_type{lt::entry(tracker)});
  return tiers;
}

// Depth first, in the order the system lists each folder; only entries listed as
// regular files are content. Links are never followed below the source. A folder
// that cannot be opened or listed fails the walk, naming it: skipping it would leave
// its files out of the torrent without a word.
Result<void> walk_folder(int dir_fd, const std::string& prefix,
                         std::vector<std::string>& components, bool with_sizes,
                         std::vector<ContentFile>& out) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    const int saved = errno;
    ::close(dir_fd);
    return fail(Error::from_errno(saved).context("error opening " +
                                                 quote_path(path_below(prefix, components))));
  }
  for (;;) {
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
      have_info = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0;
      if (type == DT_UNKNOWN) {
        if (!have_info) continue;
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
        file.stat_size = static_cast<std::uint64_t>(info.st_size);
        file.size_known = true;
        file.changed = info.st_ctim;
      }
      out.push_back(std::move(file));
      components.pop_back();
    } else if (type == DT_DIR) {
      components.emplace_back(name);
      const int sub =
          ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      auto walked = sub < 0 ? fail(Error::from_errno(errno).context(
                                  "error opening " + quote_path(path_below(prefix, components))))
                            : walk_folder(sub, prefix, components, with_sizes, out);
      components.pop_back();
      if (!walked) {
        ::closedir(dir);
        return walked;
      }
    }
  }
}

// The running state of the content stream: the current piece's SHA-1 and room.
class PieceStream {
 public:
  // Pieces run across reads as they run across files.
  void feed(const char* data, std::size_t size) {
    while (size > 0) {
      const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(size, room_));
      sha_.update(data, part);
      data += part;
      size -= part;
      room_ -= part;
      if (room_ == 0) {
        sha_.finish_into(digests_);
        room_ = kMetainfoPieceLength;
      }
    }
  }
  std::string finish() && {
    if (room_ != kMetainfoPieceLength) sha_.finish_into(digests_);
    return std::move(digests_);
  }

 private:
  Sha1 sha_;
  std::uint64_t room_ = kMetainfoPieceLength;
  std::string digests_;
};

int open_content_file(const std::string& path, bool follow_links) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
}

ContentFileStamp stamp_of(const ContentFile& file, bool follow_links, const timespec& changed) {
  return ContentFileStamp{file.path, follow_links, static_cast<std::int64_t>(changed.tv_sec),
                          static_cast<std::int64_t>(changed.tv_nsec)};
}

// What one reading of the content found: the bytes read from each file, and each
// file as it stood when it was opened.
struct ReadFiles {
  std::vector<std::uint64_t> lengths;
  std::vector<ContentFileStamp> stamps;
};

// Where the next read may go.
struct ReadSpace {
  char* data = nullptr;
  std::size_t size = 0;
};

// The reference algorithm's reading: every file in order, to its end, the bytes
// handed over in the order read. `sink.space()` is where the next read may go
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
Result<void> read_content(const std::vector<ContentFile>& files, bool follow_links, ReadFiles& read,
                          Sink& sink) {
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

// Reading and hashing on one thread, one read after the other.
Result<std::string> hash_in_turn(const std::vector<ContentFile>& files, bool follow_links,
                                 ReadFiles& read_files) {
  struct Sink {
    PieceStream stream;
    // One byte more than a read takes: see read_content.
    std::vector<char> buffer = std::vector<char>(kMetainfoReadSize + 1, 0);
    ReadSpace space() { return {buffer.data(), buffer.size()}; }
    void take(std::size_t size) { stream.feed(buffer.data(), size); }
  } sink;
  auto read = read_content(files, follow_links, read_files, sink);
  if (!read) return fail(std::move(read.error()));
  return std::move(sink.stream).finish();
}

// The same stream with the reading moved to a thread of its own, ahead of the hashing:
// the calling thread only hashes, as long as the reader keeps up. The bytes pass
// through a ring of 4 MiB, each read going to the free bytes that follow the last one.
// Each side sleeps only on a full or an empty ring; the hasher wakes a sleeping reader
// only once half the ring is free, and the reader a sleeping hasher once another
// 256 KiB are in, or at the end: on a busy machine a woken thread can wait long for a
// core, so each sleeps once per 2 MiB or so, not once per few reads.
class ReadAhead {
 public:
  static constexpr std::uint64_t kRingSize = 4 * 1024 * 1024;
  static constexpr std::uint64_t kWakeBatch = 256 * 1024;
  // What the hasher takes at once before it frees the bytes for the reader.
  static constexpr std::uint64_t kHashStep = 256 * 1024;

  // Where the reader's next read goes: once there is room for a whole one, the free
  // bytes up to the end of the ring.
  ReadSpace space() {
    for (;;) {
      if (stopped_.load(std::memory_order_acquire)) return {};
      const std::uint64_t freed = tail_.load(std::memory_order_acquire);
      const std::uint64_t room = kRingSize - (head_ - freed);
      if (room > kMetainfoReadSize) {
        const std::uint64_t offset = head_ % kRingSize;
        return {ring_.get() + offset, static_cast<std::size_t>(std::min(room, kRingSize - offset))};
      }
      tail_.wait(freed, std::memory_order_acquire);
    }
  }
  // Publishes the bytes just read. A hasher waiting on an empty ring is woken once a
  // batch is in.
  void take(std::size_t size) {
    const std::uint64_t before = head_;
    head_ += size;
    published_.store(head_, std::memory_order_release);
    if (before / kWakeBatch != head_ / kWakeBatch) published_.notify_one();
  }

  // Runs on the reader's thread.
  void read(const std::vector<ContentFile>& files, bool follow_links) {
    try {
      result_ = read_content(files, follow_links, read_, *this);
    } catch (const std::exception& error) {
      result_ = fail(error.what());
    }
    // The end is part of the published count, so a hasher asleep on it always wakes.
    published_.store(head_ | kEnded, std::memory_order_release);
    published_.notify_one();
  }

  // Runs on the calling thread: hashes every byte in order until the end.
  Result<std::string> hash(ReadFiles& read_files) {
    PieceStream stream;
    std::uint64_t next = 0;
    for (;;) {
      const std::uint64_t published = published_.load(std::memory_order_acquire);
      const std::uint64_t ready = published & ~kEnded;
      if (ready == next) {
        if (published & kEnded) break;
        published_.wait(published, std::memory_order_acquire);
        continue;
      }
      while (next < ready) {
        const std::uint64_t offset = next % kRingSize;
        const std::uint64_t size = std::min({ready - next, kRingSize - offset, kHashStep});
        stream.feed(ring_.get() + offset, static_cast<std::size_t>(size));
        const std::uint64_t before = next;
        next += size;
        tail_.store(next, std::memory_order_release);
        if (before / (kRingSize / 2) != next / (kRingSize / 2)) tail_.notify_one();
      }
    }
    if (!result_) return fail(std::move(result_.error()));
    read_files = std::move(read_);
    return std::move(stream).finish();
  }

  // Lets a reader waiting for room go: the consumer will take nothing more.
  void stop() {
    stopped_.store(true, std::memory_order_release);
    tail_.fetch_add(1, std::memory_order_acq_rel);
    tail_.notify_all();
  }

 private:
  static constexpr std::uint64_t kEnded = std::uint64_t{1} << 63;

  std::unique_ptr<char[]> ring_ = std::make_unique_for_overwrite<char[]>(kRingSize);
  std::uint64_t head_ = 0;  // the reader's own count of bytes read
  alignas(64) std::atomic<std::uint64_t> published_{0};
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  std::atomic<bool> stopped_{false};
  Result<void> result_;
  ReadFiles read_;
};

// The reference algorithm: the content as one stream, with the reading overlapped with
// the hashing when a reader thread can be had. Either way the answer and the first
// failure are the same.
Result<std::string> hash_sequentially(const std::vector<ContentFile>& files, bool follow_links,
                                      ReadFiles& read_files) {
  auto ahead = std::make_unique<ReadAhead>();
  std::jthread reader;
  try {
    reader = std::jthread([&] { ahead->read(files, follow_links); });
  } catch (const std::system_error&) {
    return hash_in_turn(files, follow_links, read_files);
  }
  struct StopOnExit {
    ReadAhead& ahead;
    std::jthread& reader;
    ~StopOnExit() {
      ahead.stop();
      reader.join();
    }
  } stop_on_exit{*ahead, reader};
  return ahead->hash(read_files);
}

// Pieces hashed side by side. Each piece's place in the stream comes from the file
// sizes the walk saw; a worker reads its piece's segments with pread and checks that
// each file ends where its size says. Any surprise (a file that cannot be opened or
// read, that shrank, grew or changed since the walk) abandons the whole pass, and the
// caller runs the reference algorithm, which gives the exact answer and message.
// Memory: one 64 KiB buffer and one SHA-1 state per thread.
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
    // are the walk's, while the reference reading stamps each file as it opens it, so a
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

Result<std::string> encode_info(const MetainfoContent& content) {
  lt::entry info(lt::entry::dictionary_t);
  if (content.is_folder) {
    lt::entry::list_type files;
    files.reserve(content.files.size());
    for (const auto& file : content.files) {
      lt::entry entry(lt::entry::dictionary_t);
      entry["length"] = static_cast<lt::entry::integer_type>(file.length);
      lt::entry::list_type path;
      for (const auto& part : file.path) path.emplace_back(part);
      entry["path"] = std::move(path);
      files.push_back(std::move(entry));
    }
    info["files"] = std::move(files);
  } else {
    info["length"] = static_cast<lt::entry::integer_type>(content.total_bytes);
  }
  info["name"] = content.name;
  info["piece length"] = static_cast<lt::entry::integer_type>(kMetainfoPieceLength);
  info["pieces"] = content.piece_hashes;
  std::string out;
  try {
    lt::bencode(std::back_inserter(out), info);
  } catch (const std::exception& error) {
    return fail(Error(error.what()).context("error computing info hash"));
  }
  return out;
}

Result<MetainfoContent> build(const std::string& source, const MetainfoBuildOptions& options) {
  struct stat info {};
  const bool exists = ::stat(source.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) {
    return fail(Error::from_errno(errno).context("path " + quote_path(source) + " doesn't exist"));
  }
  auto name = last_component(source);
  if (!name) return fail(missing_basename_error(source));
  if (!is_valid_utf8(*name)) {
    return fail("the name " + quote_path(*name) + " is not valid UTF-8");
  }

  MetainfoContent content;
  content.name = std::move(*name);
  content.is_folder = exists && S_ISDIR(info.st_mode);
  const bool side_by_side = options.threads > 1;
  std::vector<ContentFile> files;
  if (content.is_folder) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return fail(Error::from_errno(errno).context("error opening " + quote_path(source)));
    std::vector<std::string> components;
    const std::string prefix = source.ends_with('/') ? source : source + "/";
    if (auto walked = walk_folder(fd, prefix, components, side_by_side, files); !walked)
      return fail(std::move(walked.error()));
    // Checked before any content is read, so a bad name costs no hashing.
    for (auto& file : files) {
      auto names = path_component_strings(file);
      if (!names) return fail(std::move(names.error()));
      file.components = std::move(*names);
    }
  } else {
    const bool regular = exists && S_ISREG(info.st_mode);
    files.push_back(ContentFile{
        source, {}, regular ? static_cast<std::uint64_t>(info.st_size) : 0, regular, info.st_ctim});
  }

  const bool follow_links = !content.is_folder;
  std::vector<std::uint64_t> lengths;
  std::optional<std::string> digests;
  if (side_by_side) {
    digests = hash_side_by_side(files, follow_links, options);
    if (digests) {
      // Hashed side by side only when every size was known: each file was looked at
      // before any of its bytes were read.
      for (const auto& file : files) {
        lengths.push_back(file.stat_size);
        content.stamps.push_back(stamp_of(file, follow_links, file.changed));
      }
    }
  }
  if (!digests) {
    ReadFiles read;
    auto sequential = hash_sequentially(files, follow_links, read);
    if (!sequential) return fail(std::move(sequential.error()));
    digests = std::move(*sequential);
    lengths = std::move(read.lengths);
    content.stamps = std::move(read.stamps);
  }
  content.piece_hashes = std::move(*digests);
  for (std::size_t i = 0; i < files.size(); ++i) {
    content.files.push_back(MetainfoFileEntry{std::move(files[i].components), lengths[i]});
    content.total_bytes += lengths[i];
  }

  auto info_bytes = encode_info(content);
  if (!info_bytes) return fail(std::move(info_bytes.error()));
  content.info_bytes = std::move(*info_bytes);
  std::string digest;
  Sha1 sha;
  sha.update(content.info_bytes.data(), content.info_bytes.size());
  sha.finish_into(digest);
  content.info_hash = to_hex(digest);
  return content;
}

}  // namespace

Result<MetainfoContent> build_metainfo(const std::string& source,
                                       const MetainfoBuildOptions& options) {
  // libcrypto and allocation failures surface as exceptions; they end this build alone.
  try {
    return build(source, options);
  } catch (const std::exception& error) {
    return fail(Error(error.what()).context("error hashing " + quote_path(source)));
  }
}

Result<std::string> encode_metainfo(const MetainfoHeader& header, const MetainfoContent& content) {
  try {
    lt::entry root(lt::entry::dictionary_t);
    if (!header.trackers.empty()) {
      root["announce"] = header.trackers.front();
      root["announce-list"] = announce_list_from_trackers(header.trackers);
    }
    root["created by"] = header.created_by;
    root["creation date"] = static_cast<lt::entry::integer_type>(header.creation_date);
    root["encoding"] = header.encoding;
    // Preformatted, so the info bytes in the file are the very bytes that were hashed.
    root["info"] =
        lt::entry::preformatted_type(content.info_bytes.begin(), content.info_bytes.end());
    std::string out;
    lt::bencode(std::back_inserter(out), root);
    return out;
  } catch (const std::exception& error) {
    return fail(Error(error.what()));
  }
}

}  // namespace quillbrook::torrent_creator
