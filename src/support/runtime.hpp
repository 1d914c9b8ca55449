#pragma once
// The shared multi-threaded asynchronous run time: one io_context run by a pool of
// worker threads, where every task is a coroutine, plus a separate pool for blocking
// file work so that long reads and hashing never hold a worker.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillbrook::support {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // `workers` threads run the io_context (at least 2); `blocking` threads serve
  // run_blocking.
  Runtime(std::size_t workers, std::size_t blocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide run time, started on first use with one worker per core.
  static Runtime& shared();

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Runs the task detached on the workers. An exception that escapes it ends that
  // task alone; a FatalError's message is written to standard error.
  template <class T>
  void spawn(Task<T> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr error, auto&&...) {
      report_task_end(error);
    });
  }
  void spawn(Task<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr error) { report_task_end(error); });
  }

  // Runs the task on the workers and waits for its result on the calling thread,
  // which must not be a worker. Exceptions are rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Runs `work` on the blocking pool and resumes the awaiting task with its result.
  template <class F>
  Task<std::invoke_result_t<F>> run_blocking(F work) {
    using R = std::invoke_result_t<F>;
    // The job is a named local: GCC 12 destroys a lambda temporary with captures
    // twice when it stands inside a co_await expression.
    auto job = [work = std::move(work)]() mutable -> Task<R> { co_return work(); };
    if constexpr (std::is_void_v<R>) {
      co_await asio::co_spawn(blocking_.get_executor(), std::move(job), asio::use_awaitable);
    } else {
      R result =
          co_await asio::co_spawn(blocking_.get_executor(), std::move(job), asio::use_awaitable);
      co_return result;
    }
  }

 private:
  static void report_task_end(std::exception_ptr error);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace quillbrook::support
