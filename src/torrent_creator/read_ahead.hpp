#pragma once
// The sequential pass with its reading moved to a thread of its own, ahead of the
// hashing. Private to the creator.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "torrent_creator/content_reading.hpp"
#include "torrent_creator/content_walk.hpp"

namespace quillbrook::torrent_creator {

// The calling thread only hashes, as long as the reader keeps up. The bytes pass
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

  // The reader's side, for read_content: where the next read goes (once there is room
  // for a whole one, the free bytes up to the end of the ring), and the bytes just
  // read, published.
  ReadSpace space();
  void take(std::size_t size);

  // Runs on the reader's thread.
  void read(const std::vector<ContentFile>& files, bool follow_links);
  // Runs on the calling thread: hashes every byte in order until the end.
  support::Result<std::string> hash(ReadFiles& read_files);
  // Lets a reader waiting for room go: the consumer will take nothing more.
  void stop();

 private:
  static constexpr std::uint64_t kEnded = std::uint64_t{1} << 63;

  std::unique_ptr<char[]> ring_ = std::make_unique_for_overwrite<char[]>(kRingSize);
  std::uint64_t head_ = 0;  // the reader's own count of bytes read
  alignas(64) std::atomic<std::uint64_t> published_{0};
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  std::atomic<bool> stopped_{false};
  support::Result<void> result_;
  ReadFiles read_;
};

}  // namespace quillbrook::torrent_creator
