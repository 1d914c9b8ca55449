#pragma once
// The queue of torrent sources that arrived from outside the window (command line,
// a second launch, deep links) and wait for the page to collect them.

#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace quillbrook::open_sources {

// The entries, oldest first, with an index of their texts, so that a repeated text is
// found at once however long the queue has grown (a hand-over may bring hundreds of
// thousands of arguments).
class SourceQueue {
 public:
  // Appends the text unless an equal one (byte for byte) is queued; true when appended.
  bool push_back_new(std::string text) {
    if (index_.contains(text)) return false;
    entries_.push_back(std::move(text));
    index_.insert(entries_.back());
    return true;
  }
  // Moves every entry out, oldest first, leaving the queue empty.
  std::vector<std::string> take_all() {
    index_.clear();
    std::vector<std::string> taken(std::make_move_iterator(entries_.begin()),
                                   std::make_move_iterator(entries_.end()));
    entries_.clear();
    return taken;
  }

 private:
  std::deque<std::string> entries_;
  // Views of the entries' texts: a deque keeps its elements in place as it grows at
  // the back.
  std::unordered_set<std::string_view> index_;
};

// First in, first out, no two entries equal byte for byte, no size limit. The lock
// is poisoned when a holder is interrupted by an exception; every later locker then
// fails fatally, as the queue may be half changed.
class OpenSourceState {
 public:
  // Runs `work` with the queue under the lock and gives its result.
  template <class F>
  decltype(auto) with_queue(F&& work) {
    std::lock_guard lock(mutex_);
    if (poisoned_) throw support::FatalError("open source queue poisoned");
    try {
      return std::forward<F>(work)(queue_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  SourceQueue queue_;
};

}  // namespace quillbrook::open_sources
