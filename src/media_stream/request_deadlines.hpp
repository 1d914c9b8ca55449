#pragma once
// Time limits on reading requests. A connection that sends part of a request, or stays
// idle between requests, would otherwise hold its socket and task for good. Each
// connection arms a deadline while it waits for a request and disarms it once the
// request is read; a sweep, running only while some deadline is armed, shuts down the
// sockets whose deadline has passed, which ends their pending read. Nothing is done per
// read or per chunk sent, so the time limits cost nothing while a response streams.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "support/runtime.hpp"

namespace quillbrook::media_stream {

struct RequestTimeouts {
  // From the first byte of a request until the whole request has been read.
  std::chrono::milliseconds header{std::chrono::seconds(20)};
  // From the connection's start or the end of the last response until the next
  // request's first byte.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};

class RequestDeadlines : public std::enable_shared_from_this<RequestDeadlines> {
 public:
  using Clock = std::chrono::steady_clock;

  RequestDeadlines(boost::asio::any_io_executor executor, RequestTimeouts timeouts);

  const RequestTimeouts& timeouts() const { return timeouts_; }
  // Sets (or moves) the deadline of the connection on socket `fd` to `after` from now.
  void arm(int fd, std::chrono::milliseconds after);
  // Removes the connection's deadline. A connection disarms before its socket closes,
  // so the sweep never touches a descriptor that was reused.
  void disarm(int fd);
  // Ends the wait of the connection whose deadline comes first, as if it had passed,
  // to make room for another; false when no connection waits for a request.
  bool expire_earliest();

 private:
  static support::Task<void> sweep(std::shared_ptr<RequestDeadlines> self);

  boost::asio::any_io_executor executor_;
  RequestTimeouts timeouts_;
  // How often the sweep looks: a small part of the shorter limit.
  std::chrono::milliseconds tick_;
  std::mutex mutex_;
  std::unordered_map<int, Clock::time_point> deadlines_;
  bool sweeping_ = false;
};

}  // namespace quillbrook::media_stream
