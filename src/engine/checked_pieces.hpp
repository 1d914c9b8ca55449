#pragma once
// The pieces of one torrent whose bytes were read back from their file and matched the
// piece hash, shared by all streams of the torrent. The engine never rewrites a piece it
// has, so such a piece is read straight from the file from then on. The set is retired
// when the torrent leaves the session, which ends the reads of streams still open on it.

#include <atomic>
#include <memory>

namespace quillbrook::engine {

class CheckedPieces {
 public:
  explicit CheckedPieces(int pieces)
      : pieces_(pieces), bits_(std::make_unique<std::atomic<bool>[]>(pieces > 0 ? pieces : 0)) {}

  bool contains(int piece) const {
    return piece >= 0 && piece < pieces_ && bits_[piece].load(std::memory_order_acquire);
  }
  void insert(int piece) {
    if (piece >= 0 && piece < pieces_) bits_[piece].store(true, std::memory_order_release);
  }

  void retire() { retired_.store(true, std::memory_order_release); }
  bool retired() const { return retired_.load(std::memory_order_acquire); }

 private:
  int pieces_;
  std::unique_ptr<std::atomic<bool>[]> bits_;
  std::atomic<bool> retired_{false};
};

}  // namespace quillbrook::engine
