/*
 * Starts and stops the shared run time. The constructor launches the worker threads that run the
 * io_context; the destructor releases the work guard, stops the context, then joins the workers
 * and finally the blocking pool. Tasks started with spawn send any exception that escapes them to
 * report_task_end.
 */
#include "support/runtime.hpp"

#include <algorithm>
#include <cstdio>

#include "support/error.hpp"

namespace quillbrook::support {

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : guard_(asio::make_work_guard(io_)), blocking_(std::max<std::size_t>(blocking, 1)) {
  // A request for fewer than two workers, zero included, still gets two.
  workers = std::max<std::size_t>(workers, 2);
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
  blocking_.join();
}

Runtime& Runtime::shared() {
  // Never destroyed: tasks may still run while the process exits.
  static Runtime* runtime = [] {
    // hardware_concurrency may answer 0; the max keeps at least two workers and two blocking
    // threads.
    const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
    return new Runtime(cores, cores);
  }();
  return *runtime;
}

void Runtime::report_task_end(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const FatalError& fatal) {
    std::fprintf(stderr, "%s\n", fatal.message().c_str());
  } catch (const std::exception& other) {
    std::fprintf(stderr, "task ended: %s\n", other.what());
  } catch (...) {
    std::fprintf(stderr, "task ended by an unknown exception\n");
  }
}

}  // namespace quillbrook::support
