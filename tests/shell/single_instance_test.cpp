#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "test_support/sandbox.hpp"

namespace quillbrook::shell {
namespace {

using namespace std::string_literals;

TEST(InstanceHandover, EncodesWorkingDirectoryThenArgumentsWithATrailingNul) {
  struct Case {
    std::string cwd;
    std::vector<std::string> arguments;
    std::string data;
  };
  const Case cases[] = {
      {"/home/u", {"/usr/bin/qb", "magnet:?xt=1"}, "/home/u|/usr/bin/qb|magnet:?xt=1\0"s},
      {"/home/u", {"/usr/bin/qb"}, "/home/u|/usr/bin/qb\0"s},
      {"", {"/usr/bin/qb", "x"}, "|/usr/bin/qb|x\0"s},
      {"/a|b", {"/qb", "c|d"}, "/a|b|/qb|c|d\0"s},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_handover(c.cwd, c.arguments), c.data) << c.cwd;
}

TEST(InstanceHandover, DecodesAtEveryBarUpToTheFirstNul) {
  struct Case {
    std::string data;
    std::string cwd;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"/home/u|/usr/bin/qb|magnet:?xt=1\0"s, "/home/u", {"/usr/bin/qb", "magnet:?xt=1"}},
      // No escaping: a "|" in the directory or an argument splits it.
      {"/a|b|/qb|c|d\0"s, "/a", {"b", "/qb", "c", "d"}},
      {"|/qb\0"s, "", {"/qb"}},
      {"/w|/qb||x\0"s, "/w", {"/qb", "", "x"}},
      // Bytes after the NUL are not part of the message; a missing NUL reads to the end.
      {"/w|/qb\0junk|more"s, "/w", {"/qb"}},
      {"/w|/qb"s, "/w", {"/qb"}},
      {"/w\xff|/qb\0"s, "/w\xEF\xBF\xBD", {"/qb"}},
      {"/only"s, "/only", {}},
  };
  for (const Case& c : cases) {
    const auto handover = decode_handover(kHandoverTag, c.data);
    ASSERT_TRUE(handover) << c.data;
    EXPECT_EQ(handover->working_directory, c.cwd) << c.data;
    EXPECT_EQ(handover->arguments, c.arguments) << c.data;
  }
}

TEST(InstanceHandover, IgnoresAnotherTag) {
  EXPECT_FALSE(decode_handover(1541, "/w|/qb\0"s));
  EXPECT_FALSE(decode_handover(0, "/w|/qb\0"s));
}

class SingleInstanceTest : public testing::Sandbox {
 protected:
  // Serves one hand-over on this thread (bounded), as the first instance's main loop does.
  std::optional<InstanceHandover> serve_one(InstanceReceiver& receiver) {
    pollfd listen{receiver.listen_fd(), POLLIN, 0};
    if (::poll(&listen, 1, 10000) != 1) return std::nullopt;
    auto connection = receiver.accept_connection();
    if (!connection) return std::nullopt;
    for (int round = 0; round < 1000; ++round) {
      pollfd readable{connection->fd(), POLLIN, 0};
      if (::poll(&readable, 1, 10000) != 1) return std::nullopt;
      switch (connection->on_readable()) {
        case HandoverConnection::Progress::NeedMore:
          continue;
        case HandoverConnection::Progress::Failed:
          return std::nullopt;
        case HandoverConnection::Progress::Complete: {
          auto handover = decode_handover(connection->tag(), connection->data());
          connection->acknowledge();
          return handover;
        }
      }
    }
    return std::nullopt;
  }
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverAndWaitsForTheAnswer) {
  auto first = SingleInstance::settle(dir(), "com.example.test", "unused");
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->role, SingleInstance::Role::Primary);
  ASSERT_TRUE(first->receiver);
  EXPECT_TRUE(std::filesystem::exists(dir() / "com.example.test-sim"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "com.example.test-sic"));

  const std::string data = encode_handover("/work|dir", {"/bin/qb", "magnet:?xt=urn:btih:1"});
  auto second = std::async(std::launch::async,
                           [&] { return SingleInstance::settle(dir(), "com.example.test", data); });
  const auto received = serve_one(*first->receiver);
  const auto outcome = second.get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->role, SingleInstance::Role::HandedOver);
  EXPECT_FALSE(outcome->receiver);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->working_directory, "/work");
  EXPECT_EQ(received->arguments,
            (std::vector<std::string>{"dir", "/bin/qb", "magnet:?xt=urn:btih:1"}));

  // When the first ends, its socket goes and the marker is free for the next launch.
  first->receiver.reset();
  EXPECT_FALSE(std::filesystem::exists(dir() / "com.example.test-sic"));
  auto next = SingleInstance::settle(dir(), "com.example.test", data);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->role, SingleInstance::Role::Primary);
}

TEST_F(SingleInstanceTest, HeldMarkerWithoutReceiverRunsIndependently) {
  const auto names = instance_names(dir(), "com.example.test");
  const int held = ::open(names.marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto outcome = SingleInstance::settle(dir(), "com.example.test", encode_handover("/", {"/qb"}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->role, SingleInstance::Role::Independent);
  EXPECT_FALSE(outcome->receiver);
  // A socket file left by an instance that ended answers nobody either.
  testing::write_file(names.socket, "");
  outcome = SingleInstance::settle(dir(), "com.example.test", encode_handover("/", {"/qb"}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->role, SingleInstance::Role::Independent);
  ::close(held);
}

TEST_F(SingleInstanceTest, StaleSocketIsReplacedByTheNewFirstInstance) {
  const auto names = instance_names(dir(), "com.example.test");
  testing::write_file(names.socket, "stale");
  auto first = SingleInstance::settle(dir(), "com.example.test", "");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->role, SingleInstance::Role::Primary);
}

// Raw frames from a client, as a misbehaving or old sender would write them.
int connect_raw(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

TEST_F(SingleInstanceTest, FramesArriveInPiecesAndOversizedOnesFail) {
  auto first = SingleInstance::settle(dir(), "com.example.test", "");
  ASSERT_TRUE(first);
  const auto names = instance_names(dir(), "com.example.test");

  // A frame written a few bytes at a time.
  const int fd = connect_raw(names.socket);
  std::string frame(8, '\0');
  const std::uint32_t tag = kHandoverTag;
  const std::string data = "/w|/qb|x\0"s;
  const std::uint32_t length = static_cast<std::uint32_t>(data.size());
  std::memcpy(frame.data(), &tag, 4);
  std::memcpy(frame.data() + 4, &length, 4);
  frame += data;
  pollfd listen{first->receiver->listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&listen, 1, 10000), 1);
  auto connection = first->receiver->accept_connection();
  ASSERT_TRUE(connection);
  HandoverConnection::Progress progress = HandoverConnection::Progress::NeedMore;
  for (std::size_t at = 0; at < frame.size(); at += 3) {
    ASSERT_EQ(::send(fd, frame.data() + at, std::min<std::size_t>(3, frame.size() - at), 0),
              static_cast<ssize_t>(std::min<std::size_t>(3, frame.size() - at)));
    pollfd readable{connection->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1);
    progress = connection->on_readable();
    if (at + 3 < frame.size()) EXPECT_EQ(progress, HandoverConnection::Progress::NeedMore) << at;
  }
  EXPECT_EQ(progress, HandoverConnection::Progress::Complete);
  EXPECT_EQ(connection->data(), data);
  connection->acknowledge();
  char answer = 0;
  EXPECT_EQ(::recv(fd, &answer, 1, 0), 1);
  ::close(fd);

  // A length beyond the limit is refused at once.
  const int big = connect_raw(names.socket);
  const std::uint32_t huge = kMaxHandoverBytes + 1;
  std::memcpy(frame.data() + 4, &huge, 4);
  ASSERT_EQ(::send(big, frame.data(), 8, 0), 8);
  ASSERT_EQ(::poll(&listen, 1, 10000), 1);
  auto oversized = first->receiver->accept_connection();
  ASSERT_TRUE(oversized);
  pollfd readable{oversized->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);
  EXPECT_EQ(oversized->on_readable(), HandoverConnection::Progress::Failed);
  ::close(big);
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A folder and socket that another user may reach, so that only the uid check stands.
  ::chmod(dir().c_str(), 0777);
  auto first = SingleInstance::settle(dir(), "com.example.test", "");
  ASSERT_TRUE(first);
  const auto names = instance_names(dir(), "com.example.test");
  ::chmod(names.socket.c_str(), 0777);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, names.socket.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
    const std::string frame = "\x06\x06\0\0\x05\0\0\0/|/q\0"s;
    // The receiver may already have closed the connection.
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char answer = 0;
    // Refused: closed (or reset, as our frame was never read) without an answer.
    ::_exit(::read(fd, &answer, 1) == 1 ? 4 : 0);
  }
  pollfd listen{first->receiver->listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&listen, 1, 10000), 1);
  EXPECT_FALSE(first->receiver->accept_connection());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quillbrook::shell
