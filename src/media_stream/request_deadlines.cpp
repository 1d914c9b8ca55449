/*
 * Keeps one deadline per socket in a map behind a mutex. arm records or moves a deadline and, if
 * no sweep is running, spawns one. The sweep then wakes every tick and shuts down the sockets
 * whose time has passed. It clears sweeping_ and ends under the same lock once the map is empty,
 * so a later arm starts a fresh sweep.
 */
#include "media_stream/request_deadlines.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

namespace quillbrook::media_stream {

namespace asio = boost::asio;

RequestDeadlines::RequestDeadlines(asio::any_io_executor executor, RequestTimeouts timeouts)
    : executor_(std::move(executor)),
      timeouts_(timeouts),
      tick_(std::clamp(std::min(timeouts.header, timeouts.idle) / 8, std::chrono::milliseconds(10),
                       std::chrono::milliseconds(1000))) {}

void RequestDeadlines::arm(int fd, std::chrono::milliseconds after) {
  const Clock::time_point deadline = Clock::now() + after;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    deadlines_.insert_or_assign(fd, deadline);
    // Only the arm that turns sweeping_ from false to true spawns, so at most one sweep runs at a
    // time.
    start = !std::exchange(sweeping_, true);
  }
  if (start) {
    // shared_from_this keeps this object alive for as long as the sweep runs, so it must already
    // be owned by a shared_ptr.
    asio::co_spawn(executor_, sweep(shared_from_this()), [](std::exception_ptr) {});
  }
}

void RequestDeadlines::disarm(int fd) {
  std::lock_guard lock(mutex_);
  deadlines_.erase(fd);
}

bool RequestDeadlines::expire_earliest() {
  std::lock_guard lock(mutex_);
  const auto earliest =
      std::min_element(deadlines_.begin(), deadlines_.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  if (earliest == deadlines_.end()) return false;
  ::shutdown(earliest->first, SHUT_RDWR);
  deadlines_.erase(earliest);
  return true;
}

support::Task<void> RequestDeadlines::sweep(std::shared_ptr<RequestDeadlines> self) {
  asio::steady_timer timer(self->executor_);
  for (;;) {
    timer.expires_after(self->tick_);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::lock_guard lock(self->mutex_);
    const Clock::time_point now = Clock::now();
    std::erase_if(self->deadlines_, [now](const auto& entry) {
      // A deadline equal to now counts as passed.
      if (entry.second > now) return false;
      // The connection's pending read ends at once; it then closes its socket.
      ::shutdown(entry.first, SHUT_RDWR);
      return true;
    });
    if (self->deadlines_.empty()) {
      self->sweeping_ = false;
      co_return;
    }
  }
}

}  // namespace quillbrook::media_stream
