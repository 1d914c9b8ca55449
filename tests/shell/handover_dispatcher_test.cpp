/*
 * Tests HandoverDispatcher, which takes connections from later launches whose whole message has
 * been read and holds them until open is called. It then passes each launch's working folder and
 * arguments to its callback on another thread in arrival order, and sends the launch a one-byte
 * answer after the callback returns. The launch helper plays the later launch over a socket pair,
 * and the fixture's callback records every call under a mutex.
 */
#include "shell/handover_dispatcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "test_support/recording_app.hpp"

namespace quillbrook::shell {
namespace {

// One later launch: its end of the connection, and the receiver's end with the whole
// message read.
struct Launch {
  // The later launch's end of the socket pair, closed with the Launch.
  int sender = -1;
  std::unique_ptr<HandoverConnection> connection;
  ~Launch() {
    if (sender >= 0) ::close(sender);
  }
  // Whether the one-byte answer has come (waiting at most `timeout_ms`).
  bool answered(int timeout_ms) const {
    pollfd ready{sender, POLLIN, 0};
    char answer = 0;
    // A closed connection also wakes poll, but recv then returns 0, not 1, so it does not count as
    // an answer.
    return ::poll(&ready, 1, timeout_ms) == 1 && ::recv(sender, &answer, 1, MSG_DONTWAIT) == 1;
  }
};

std::unique_ptr<Launch> launch(const std::string& cwd, const std::vector<std::string>& args) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const std::string data = encode_handover(cwd, args);
  // The frame is an 8-byte header, kHandoverTag then the payload length, each copied as a
  // native-order 32-bit value, followed by the encoded payload.
  std::string frame(8, '\0');
  const std::uint32_t tag = kHandoverTag;
  const auto length = static_cast<std::uint32_t>(data.size());
  std::memcpy(frame.data(), &tag, 4);
  std::memcpy(frame.data() + 4, &length, 4);
  frame += data;
  EXPECT_EQ(::send(fds[1], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  auto result = std::make_unique<Launch>();
  result->sender = fds[1];
  result->connection = std::make_unique<HandoverConnection>(fds[0]);
  // The whole frame is already in the socket before the connection is made, so one on_readable
  // call is expected to complete it.
  EXPECT_EQ(result->connection->on_readable(), HandoverConnection::Progress::Complete);
  return result;
}

struct Received {
  std::string cwd;
  std::vector<std::string> arguments;
  std::thread::id thread;
  // The thread is left out of equality so expected values can leave it empty.
  friend bool operator==(const Received& a, const Received& b) {
    return a.cwd == b.cwd && a.arguments == b.arguments;
  }
};

class HandoverDispatcherTest : public ::testing::Test {
 protected:
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  std::mutex mutex_;
  std::vector<Received> received_;
  HandoverDispatcher dispatcher_{
      [this](const AppHandle&, std::vector<std::string> arguments, std::string cwd) {
        std::lock_guard lock(mutex_);
        received_.push_back({std::move(cwd), std::move(arguments), std::this_thread::get_id()});
      }};
};

TEST_F(HandoverDispatcherTest, HandOversWaitForTheSetupThenGoInTheOrderTheyCame) {
  auto first = launch("/a", {"/qb", "magnet:?xt=urn:btih:1"});
  auto second = launch("/b", {"/qb", "x.torrent"});
  dispatcher_.received(app_, std::move(first->connection));
  dispatcher_.received(app_, std::move(second->connection));
  // Before the setup hook has run nothing is handled, and the senders still wait.
  EXPECT_TRUE(received().empty());
  EXPECT_FALSE(first->answered(0));

  dispatcher_.open(app_);
  auto third = launch("/c", {"/qb"});
  dispatcher_.received(app_, std::move(third->connection));
  ASSERT_TRUE(testing::wait_for([&] { return received().size() == 3; }));
  const std::vector<Received> expected = {{"/a", {"/qb", "magnet:?xt=urn:btih:1"}, {}},
                                          {"/b", {"/qb", "x.torrent"}, {}},
                                          {"/c", {"/qb"}, {}}};
  EXPECT_EQ(received(), expected);
  // Off the caller's (the main loop's) thread.
  for (const auto& one : received()) EXPECT_NE(one.thread, std::this_thread::get_id());
  for (const auto* one : {first.get(), second.get(), third.get()})
    EXPECT_TRUE(one->answered(10000));
}

TEST_F(HandoverDispatcherTest, TheAnswerComesOnlyAfterTheCallbackReturned) {
  std::mutex gate;
  // The test holds gate, so the callback blocks on it after setting entered, until
  // closed.unlock().
  std::unique_lock closed(gate);
  std::atomic<bool> entered{false};
  HandoverDispatcher dispatcher([&](const AppHandle&, std::vector<std::string>, std::string) {
    entered = true;
    std::lock_guard wait(gate);
  });
  dispatcher.open(app_);
  auto one = launch("/a", {"/qb"});
  dispatcher.received(app_, std::move(one->connection));
  ASSERT_TRUE(testing::wait_for([&] { return entered.load(); }));
  // 100 ms with the callback still blocked must pass without an answer.
  EXPECT_FALSE(one->answered(100));
  closed.unlock();
  EXPECT_TRUE(one->answered(10000));
}

}  // namespace
}  // namespace quillbrook::shell
