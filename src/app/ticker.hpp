#pragma once
// A periodic tick on a fixed schedule, as a small interface so that the snapshot
// publisher can be driven by a test clock.

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "support/runtime.hpp"

namespace quillbrook::app {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Completes at the next tick.
  virtual support::Task<void> tick() = 0;
};

// The first tick completes at once; tick n falls due at start + n * period. A
// consumer that comes back late gets the ticks that fell due meanwhile one after
// another until the schedule has caught up; no tick is skipped and none overlaps,
// since each waits for the consumer to ask.
template <class Clock = std::chrono::steady_clock,
          class WaitTraits = boost::asio::wait_traits<Clock>>
class IntervalTicker final : public Ticker {
 public:
  using Timer = boost::asio::basic_waitable_timer<Clock, WaitTraits>;

  template <class Executor>
  IntervalTicker(const Executor& executor, typename Clock::duration period)
      : timer_(executor), period_(period), next_(Clock::now()) {}

  support::Task<void> tick() override {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
    next_ += period_;
  }

 private:
  Timer timer_;
  typename Clock::duration period_;
  typename Clock::time_point next_;
};

}  // namespace quillbrook::app
