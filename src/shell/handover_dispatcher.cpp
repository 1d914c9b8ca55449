#include "shell/handover_dispatcher.hpp"

#include <boost/asio/post.hpp>

#include "shell/page_bridge.hpp"

namespace quillbrook::shell {

void HandoverDispatcher::received(const AppHandle& app,
                                  std::unique_ptr<HandoverConnection> connection) {
  std::lock_guard lock(mutex_);
  if (!strand_) {
    waiting_.push_back(std::move(connection));
    return;
  }
  dispatch(app, std::move(connection));
}

void HandoverDispatcher::open(const AppHandle& app) {
  std::lock_guard lock(mutex_);
  if (strand_) return;
  strand_.emplace(boost::asio::make_strand(app->runtime().executor()));
  for (auto& connection : waiting_) dispatch(app, std::move(connection));
  waiting_.clear();
}

// Under the lock, so that the strand gets the messages in the order they came.
void HandoverDispatcher::dispatch(const AppHandle& app,
                                  std::unique_ptr<HandoverConnection> connection) {
  boost::asio::post(
      *strand_, [app, callback = callback_,
                 connection = std::shared_ptr<HandoverConnection>(std::move(connection))] {
        if (auto handover = decode_handover(connection->tag(), connection->data());
            handover && callback) {
          guard_fatal([&] {
            callback(app, std::move(handover->arguments), std::move(handover->working_directory));
          });
        }
        // The sender's wait ends only now, after the callback returned.
        connection->acknowledge();
      });
}

}  // namespace quillbrook::shell
