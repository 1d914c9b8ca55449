#pragma once
// What a backend does with the hand-overs of later launches once their messages are
// whole: each is handled off the main loop (a hand-over may carry hundreds of
// thousands of arguments), one at a time in the order they came, and acknowledged after
// the second-instance callback returned. None is handled before the setup hook has
// run: until then they wait, so the launch's own sources come first and a deep link
// finds its listener.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

namespace quillbrook::shell {

class HandoverDispatcher {
 public:
  explicit HandoverDispatcher(SecondInstanceCallback callback) : callback_(std::move(callback)) {}

  // A complete message from a later launch; from any thread.
  void received(const AppHandle& app, std::unique_ptr<HandoverConnection> connection);
  // The setup hook has run: what waited is handled now, in order, and the rest as it
  // comes.
  void open(const AppHandle& app);

 private:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  void dispatch(const AppHandle& app, std::unique_ptr<HandoverConnection> connection);

  SecondInstanceCallback callback_;
  std::mutex mutex_;
  std::optional<Strand> strand_;  // once open
  std::vector<std::unique_ptr<HandoverConnection>> waiting_;
};

}  // namespace quillbrook::shell
