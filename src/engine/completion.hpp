#pragma once
// A one-shot value that one side completes (the alert loop, on its own thread) and a
// coroutine awaits without holding a thread. The waiting coroutine always resumes on
// its own executor, never on the completing thread.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "support/runtime.hpp"

namespace quillbrook::engine {

template <class T>
class Completion {
 public:
  // Only the first completion counts; later ones are dropped.
  void complete(T value) {
    std::move_only_function<void(T)> waiter;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      if (!waiter_) {
        value_.emplace(std::move(value));
        return;
      }
      waiter = std::move(waiter_);
    }
    waiter(std::move(value));
  }

  bool is_done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // Awaits the value; one waiter per completion.
  support::Task<T> wait() {
    namespace asio = boost::asio;
    // Boxed, so that an error_code value is not taken for the operation's own error.
    Boxed boxed = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Boxed)>(
        [this](auto handler) {
          auto resume = [handler = std::move(handler)](T value) mutable {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor,
                       [handler = std::move(handler), value = std::move(value)]() mutable {
                         std::move(handler)(Boxed{std::move(value)});
                       });
          };
          std::unique_lock lock(mutex_);
          if (value_) {
            T value = std::move(*value_);
            value_.reset();
            lock.unlock();
            resume(std::move(value));
            return;
          }
          waiter_ = std::move(resume);
        },
        asio::use_awaitable);
    co_return std::move(boxed.value);
  }

 private:
  struct Boxed {
    T value;
  };

  mutable std::mutex mutex_;
  bool done_ = false;
  std::optional<T> value_;
  std::move_only_function<void(T)> waiter_;
};

}  // namespace quillbrook::engine
