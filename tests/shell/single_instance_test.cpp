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

TEST(InstanceHandover, CarriesEveryTextByteForByteEachFollowedByANul) {
  struct Case {
    std::string cwd;
    std::vector<std::string> arguments;
    std::string data;
  };
  const Case cases[] = {
      {"/home/u", {"/usr/bin/qb", "magnet:?xt=1"}, "/home/u\0/usr/bin/qb\0magnet:?xt=1\0"s},
      {"/home/u", {"/usr/bin/qb"}, "/home/u\0/usr/bin/qb\0"s},
      // "|" and bytes that are not UTF-8 may stand in Linux names.
      {"/in|here",
       {"/qb", "/x/a|b.torrent", "magnet:?xt=urn:btih:1&dn=a|b"},
       "/in|here\0/qb\0/x/a|b.torrent\0magnet:?xt=urn:btih:1&dn=a|b\0"s},
      {"/w\xe9",
       {"/qb", "latin\xe9.torrent", "\xff\xfe"},
       "/w\xe9\0/qb\0latin\xe9.torrent\0\xff\xfe\0"s},
      // An unreadable working directory and empty arguments stay empty.
      {"", {"/qb", "", "x"}, "\0/qb\0\0x\0"s},
      {"", {}, "\0"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_handover(c.cwd, c.arguments), c.data) << c.cwd;
    const auto handover = decode_handover(kHandoverTag, c.data);
    ASSERT_TRUE(handover) << c.cwd;
    EXPECT_EQ(handover->working_directory, c.cwd);
    EXPECT_EQ(handover->arguments, c.arguments) << c.cwd;
  }
}

TEST(InstanceHandover, RefusesAnotherTagAndDataThatDoesNotEndWithANul) {
  EXPECT_FALSE(decode_handover(1541, "/w\0/qb\0"s));
  EXPECT_FALSE(decode_handover(0, "/w\0/qb\0"s));
  EXPECT_FALSE(decode_handover(kHandoverTag, ""s));
  EXPECT_FALSE(decode_handover(kHandoverTag, "/w\0/qb"s));
}

class SingleInstanceTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    std::filesystem::create_directories(run_a());
    std::filesystem::create_directories(run_b());
  }
  std::filesystem::path data() const { return dir() / "data"; }
  // Two runtime folders, as two launches that disagree on XDG_RUNTIME_DIR see them.
  std::filesystem::path run_a() const { return dir() / "run-a"; }
  std::filesystem::path run_b() const { return dir() / "run-b"; }
  InstanceNames names() const { return instance_names(data(), run_a(), kId); }

  static constexpr std::string_view kId = "com.example.test";

  // Takes one connection and reads its whole message (bounded), as a first instance's
  // main loop does.
  std::unique_ptr<HandoverConnection> receive_one(InstanceReceiver& receiver) {
    pollfd listen{receiver.listen_fd(), POLLIN, 0};
    if (::poll(&listen, 1, 10000) != 1) return nullptr;
    auto connection = receiver.accept_connection();
    if (!connection) return nullptr;
    // What had arrived was read on acceptance, mostly the whole message.
    for (int round = 0; round < 1000; ++round) {
      switch (connection->on_readable()) {
        case HandoverConnection::Progress::NeedMore:
          break;
        case HandoverConnection::Progress::Failed:
          return nullptr;
        case HandoverConnection::Progress::Complete:
          return connection;
      }
      pollfd readable{connection->fd(), POLLIN, 0};
      if (::poll(&readable, 1, 10000) != 1) return nullptr;
    }
    return nullptr;
  }
  std::optional<InstanceHandover> serve_one(InstanceReceiver& receiver) {
    auto connection = receive_one(receiver);
    if (!connection) return std::nullopt;
    auto handover = decode_handover(connection->tag(), connection->data());
    connection->acknowledge();
    return handover;
  }
};

TEST_F(SingleInstanceTest, ALaunchOnTheSameDataFolderHandsOverWhateverItsRuntimeFolder) {
  auto first = SingleInstance::settle(data(), run_a(), kId, "unused");
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->role, SingleInstance::Role::Primary);
  ASSERT_TRUE(first->receiver && first->lock);
  // The marker lives in the data folder and records where the receiver listens.
  EXPECT_EQ(testing::read_file(names().marker), names().socket.string() + "\n");
  EXPECT_EQ(names().marker.parent_path(), data());
  EXPECT_TRUE(std::filesystem::exists(names().socket));

  const std::string data_sent = encode_handover("/work|dir", {"/bin/qb", "magnet:?xt=urn:btih:1"});
  auto second = std::async(std::launch::async,
                           [&] { return SingleInstance::settle(data(), run_b(), kId, data_sent); });
  const auto received = serve_one(*first->receiver);
  const auto outcome = second.get();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->role, SingleInstance::Role::HandedOver);
  EXPECT_FALSE(outcome->receiver);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->working_directory, "/work|dir");
  EXPECT_EQ(received->arguments, (std::vector<std::string>{"/bin/qb", "magnet:?xt=urn:btih:1"}));

  // Another data folder is another instance, beside this one in the same runtime folder.
  auto other = SingleInstance::settle(dir() / "other-data", run_a(), kId, "");
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_EQ(other->role, SingleInstance::Role::Primary);
  EXPECT_NE(other->receiver->socket_path(), first->receiver->socket_path());
  EXPECT_TRUE(std::filesystem::exists(names().socket));

  // When the first has ended, its socket is gone and the next launch is the first.
  first->receiver.reset();
  EXPECT_FALSE(std::filesystem::exists(names().socket));
  first->lock.reset();
  auto next = SingleInstance::settle(data(), run_b(), kId, data_sent);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->role, SingleInstance::Role::Primary);
  EXPECT_EQ(testing::read_file(names().marker),
            instance_names(data(), run_b(), kId).socket.string() + "\n");
}

// Holds the marker's lock as a running instance would, without a receiver.
class HeldMarker {
 public:
  HeldMarker(const std::filesystem::path& marker, std::string record) {
    std::filesystem::create_directories(marker.parent_path());
    fd_ = ::open(marker.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(::write(fd_, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  }
  ~HeldMarker() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST_F(SingleInstanceTest, AHeldMarkerWithoutAReceiverIsNeverASecondInstance) {
  const SettleLimits quick{.find_receiver = std::chrono::milliseconds(300),
                           .answer = std::chrono::seconds(5)};
  struct Case {
    std::string record;
    std::string message;
  };
  const std::string gone = (run_a() / "gone-sic").string();
  const Case cases[] = {
      {"", "another instance holds " + names().marker.string() + " but does not answer"},
      {gone + "\n",
       "another instance holds " + names().marker.string() + " but does not answer at " + gone},
      // A record still being written is not taken.
      {gone, "another instance holds " + names().marker.string() + " but does not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    HeldMarker held(names().marker, c.record);
    auto outcome =
        SingleInstance::settle(data(), run_a(), kId, encode_handover("/", {"/qb"}), quick);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), c.message);
  }
}

TEST_F(SingleInstanceTest, ALaunchWhileTheFirstEndsWaitsForItsMarker) {
  // The first instance's socket is gone but its lock not yet: the launch waits for
  // the lock instead of starting a second engine beside the first.
  HeldMarker held(names().marker, names().socket.string() + "\n");
  auto launch = std::async(std::launch::async, [&] {
    return SingleInstance::settle(data(), run_a(), kId, encode_handover("/", {"/qb"}));
  });
  EXPECT_EQ(launch.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  held.release();
  ASSERT_EQ(launch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto outcome = launch.get();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->role, SingleInstance::Role::Primary);
}

TEST_F(SingleInstanceTest, ASenderWaitsForTheAnswerOnlyUntilItsTimeLimit) {
  auto first = SingleInstance::settle(data(), run_a(), kId, "");
  ASSERT_TRUE(first);
  const SettleLimits limits{.find_receiver = std::chrono::seconds(10),
                            .answer = std::chrono::milliseconds(300)};
  auto second = std::async(std::launch::async, [&] {
    return SingleInstance::settle(data(), run_b(), kId, encode_handover("/", {"/qb"}), limits);
  });
  // Taken and read, never answered: the first is stuck.
  const auto taken = receive_one(*first->receiver);
  ASSERT_TRUE(taken);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto outcome = second.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(),
            "the running instance did not answer at " + names().socket.string() + " within 300 ms");
}

TEST_F(SingleInstanceTest, EveryFailureNamesItsPath) {
  testing::write_file(dir() / "file", "");
  const std::string long_folder = (dir() / std::string(120, 'r')).string();
  std::filesystem::create_directories(long_folder);
  struct Case {
    std::filesystem::path data;
    std::filesystem::path runtime;
    std::string message;
  };
  const Case cases[] = {
      {dir() / "file" / "data", run_a(), (dir() / "file" / "data").string() + ": Not a directory"},
      {data(), dir() / "missing",
       instance_names(data(), dir() / "missing", kId).socket.string() +
           ": No such file or directory"},
      {data(), long_folder,
       instance_names(data(), long_folder, kId).socket.string() +
           ": the path is too long for a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto outcome = SingleInstance::settle(c.data, c.runtime, kId, "");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), c.message);
  }
}

TEST_F(SingleInstanceTest, StaleSocketIsReplacedByTheNewFirstInstance) {
  testing::write_file(names().socket, "stale");
  auto first = SingleInstance::settle(data(), run_a(), kId, "");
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
  auto first = SingleInstance::settle(data(), run_a(), kId, "");
  ASSERT_TRUE(first);

  // A frame written a few bytes at a time.
  const int fd = connect_raw(names().socket);
  std::string frame(8, '\0');
  const std::uint32_t tag = kHandoverTag;
  const std::string data = "/w\0/qb\0x\0"s;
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

  // A length beyond the limit is refused at once: the connection closes unanswered.
  const int big = connect_raw(names().socket);
  const std::uint32_t huge = kMaxHandoverBytes + 1;
  std::memcpy(frame.data() + 4, &huge, 4);
  ASSERT_EQ(::send(big, frame.data(), 8, 0), 8);
  ASSERT_EQ(::poll(&listen, 1, 10000), 1);
  EXPECT_FALSE(first->receiver->accept_connection());
  pollfd refused{big, POLLIN, 0};
  ASSERT_EQ(::poll(&refused, 1, 10000), 1);
  EXPECT_LE(::recv(big, &answer, 1, 0), 0);
  ::close(big);
}

// A frame's header alone: its tag and the length it announces.
std::string frame_header(std::uint32_t length) {
  std::string header(8, '\0');
  const std::uint32_t tag = kHandoverTag;
  std::memcpy(header.data(), &tag, 4);
  std::memcpy(header.data() + 4, &length, 4);
  return header;
}

// The process's address space in KiB.
std::size_t address_space_kib() {
  const std::string status = testing::read_file("/proc/self/status");
  return std::stoull(status.substr(status.find("VmSize:") + 7));
}

TEST_F(SingleInstanceTest, AConnectionWithoutItsWholeMessageIsDroppedAtItsDeadline) {
  using namespace std::chrono_literals;
  SettleLimits limits;
  limits.receive.read = 300ms;
  auto first = SingleInstance::settle(data(), run_a(), kId, "", limits);
  ASSERT_TRUE(first);
  const int stalled = connect_raw(names().socket);
  ASSERT_EQ(::send(stalled, frame_header(1000).data(), 8, 0), 8);
  pollfd listen{first->receiver->listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&listen, 1, 10000), 1);
  auto waiting = first->receiver->accept_connection();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->on_readable(), HandoverConnection::Progress::NeedMore);

  // A whole hand-over goes through meanwhile.
  const std::string data_sent = encode_handover("/w", {"/qb", "magnet:?xt=urn:btih:2"});
  auto second = std::async(std::launch::async,
                           [&] { return SingleInstance::settle(data(), run_b(), kId, data_sent); });
  const auto received = serve_one(*first->receiver);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->arguments, (std::vector<std::string>{"/qb", "magnet:?xt=urn:btih:2"}));
  ASSERT_TRUE(second.get());

  // Woken at its deadline, the stalled one gives up.
  const auto left = waiting->deadline() - std::chrono::steady_clock::now();
  EXPECT_LE(left, 300ms);
  std::this_thread::sleep_for(left);
  EXPECT_EQ(waiting->on_readable(), HandoverConnection::Progress::Failed);
  ::close(stalled);
}

TEST_F(SingleInstanceTest, UnfinishedConnectionsAreCappedAndReserveNothingAhead) {
  SettleLimits limits;
  limits.receive.unfinished = 4;
  auto first = SingleInstance::settle(data(), run_a(), kId, "", limits);
  ASSERT_TRUE(first);
  const std::size_t before = address_space_kib();
  // Each announces the largest message and sends nothing more; each is taken in turn,
  // as a first instance's loop would.
  std::vector<int> clients;
  std::vector<std::unique_ptr<HandoverConnection>> taken;
  pollfd listen{first->receiver->listen_fd(), POLLIN, 0};
  for (int i = 0; i < 100; ++i) {
    clients.push_back(connect_raw(names().socket));
    ASSERT_EQ(::send(clients.back(), frame_header(kMaxHandoverBytes).data(), 8, 0), 8);
    ASSERT_EQ(::poll(&listen, 1, 10000), 1);
    while (auto connection = first->receiver->accept_connection()) {
      EXPECT_EQ(connection->on_readable(), HandoverConnection::Progress::NeedMore);
      taken.push_back(std::move(connection));
    }
  }
  EXPECT_EQ(taken.size(), 4u);
  // 1.6 GB if each reserved what it announced; a thread's first allocation may map an
  // arena of 64 MiB.
  EXPECT_LT(address_space_kib(), before + 256 * 1024);
  // The others were closed without an answer.
  int closed = 0;
  for (const int fd : clients) {
    char answer = 0;
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 0) == 1 && ::recv(fd, &answer, 1, MSG_DONTWAIT) <= 0) ++closed;
  }
  EXPECT_EQ(closed, 100 - 4);

  // A whole hand-over is taken beside them (its sender tries again if it connected
  // before it wrote), and so is a new connection once a place is free.
  auto second = std::async(std::launch::async, [&] {
    return SingleInstance::settle(data(), run_b(), kId, encode_handover("/", {"/qb"}));
  });
  std::optional<InstanceHandover> received;
  for (int attempt = 0; attempt < 20 && !received; ++attempt)
    received = serve_one(*first->receiver);
  EXPECT_TRUE(received);
  EXPECT_TRUE(second.get());
  taken.pop_back();
  const int next = connect_raw(names().socket);
  ASSERT_EQ(::send(next, frame_header(10).data(), 8, 0), 8);
  ASSERT_EQ(::poll(&listen, 1, 10000), 1);
  EXPECT_TRUE(first->receiver->accept_connection());
  for (const int fd : clients) ::close(fd);
  ::close(next);
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A folder and socket that another user may reach, so that only the uid check stands.
  ::chmod(dir().c_str(), 0777);
  ::chmod(run_a().c_str(), 0777);
  auto first = SingleInstance::settle(data(), run_a(), kId, "");
  ASSERT_TRUE(first);
  const auto socket = names().socket;
  ::chmod(socket.c_str(), 0777);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
    const std::string frame = "\x06\x06\0\0\x05\0\0\0/\0/q\0"s;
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
