#pragma once
// The queue of torrent sources that arrived from outside the window (command line,
// a second launch, deep links) and wait for the page to collect them.

#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "support/error.hpp"

namespace quillbrook::open_sources {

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
  std::deque<std::string> queue_;
};

}  // namespace quillbrook::open_sources
