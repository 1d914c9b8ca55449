/*
 * Passes bytes from a reader thread to the hashing thread through one ring: read_content fills
 * space() and publishes with take(), and hash() feeds a PieceStream and frees bytes through tail_.
 * Counts never wrap; a ring position is a count modulo kRingSize.
 */
#include "torrent_creator/read_ahead.hpp"

#include <algorithm>
#include <exception>

#include "torrent_creator/piece_hashing.hpp"

namespace quillbrook::torrent_creator {

using support::fail;
using support::Result;

ReadSpace ReadAhead::space() {
  for (;;) {
    if (stopped_.load(std::memory_order_acquire)) return {};
    const std::uint64_t freed = tail_.load(std::memory_order_acquire);
    // Bytes in use are head_ minus tail_: with head_ at 5 MiB and tail_ at 3 MiB, 2 MiB are free
    // from offset 1 MiB.
    const std::uint64_t room = kRingSize - (head_ - freed);
    if (room > kMetainfoReadSize) {
      const std::uint64_t offset = head_ % kRingSize;
      return {ring_.get() + offset, static_cast<std::size_t>(std::min(room, kRingSize - offset))};
    }
    // Sleeps until tail_ changes, through the hasher's frees or stop().
    tail_.wait(freed, std::memory_order_acquire);
  }
}

// A hasher waiting on an empty ring is woken once a batch is in.
void ReadAhead::take(std::size_t size) {
  const std::uint64_t before = head_;
  head_ += size;
  published_.store(head_, std::memory_order_release);
  // 200 KiB to 300 KiB crosses 256 KiB and notifies; 300 KiB to 400 KiB does not.
  if (before / kWakeBatch != head_ / kWakeBatch) published_.notify_one();
}

void ReadAhead::read(const std::vector<ContentFile>& files, bool follow_links) {
  try {
    // A thrown error becomes the result, so the end is still published.
    result_ = read_content(files, follow_links, read_, *this);
  } catch (const std::exception& error) {
    result_ = fail(error.what());
  }
  // The end is part of the published count, so a hasher asleep on it always wakes.
  published_.store(head_ | kEnded, std::memory_order_release);
  published_.notify_one();
}

Result<std::string> ReadAhead::hash(ReadFiles& read_files) {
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
      // A step never runs past the ring's end, so feed gets one contiguous span.
      const std::uint64_t size = std::min({ready - next, kRingSize - offset, kHashStep});
      stream.feed(ring_.get() + offset, static_cast<std::size_t>(size));
      const std::uint64_t before = next;
      next += size;
      tail_.store(next, std::memory_order_release);
      if (before / (kRingSize / 2) != next / (kRingSize / 2)) tail_.notify_one();
    }
  }
  // result_ is visible here because it was written before the release store that set kEnded.
  if (!result_) return fail(std::move(result_.error()));
  read_files = std::move(read_);
  return std::move(stream).finish();
}

void ReadAhead::stop() {
  stopped_.store(true, std::memory_order_release);
  tail_.fetch_add(1, std::memory_order_acq_rel);
  tail_.notify_all();
}

}  // namespace quillbrook::torrent_creator
