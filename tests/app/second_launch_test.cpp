// Later launches of the test host on the same data folder, and what the first
// instance's receiver does with connections that never send their whole message.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "app/host_fixture.hpp"
#include "engine/peer_processes.hpp"
#include "shell/single_instance.hpp"

namespace quillbrook::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kMagnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";

// The address space of a process, in KiB.
std::size_t address_space_kib(pid_t pid) {
  const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
  return std::stoull(status.substr(status.find("VmSize:") + 7));
}

int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
  return fd;
}

class SecondLaunchTest : public testing::HostTest {
 protected:
  // The first instance's socket, as it recorded it in the marker in the data folder.
  fs::path receiver_socket() const {
    const std::string record = testing::read_file(app_data() / "com.quillbrook.client-sim");
    return record.substr(0, record.size() - 1);
  }
  // Launches the host again on the same folders, with one argument: its exit code.
  std::optional<int> launch_again(std::string_view argument) {
    testing::HostProcess second(
        dir(), {.runtime_dir = host_options_.runtime_dir, .arguments = {std::string(argument)}});
    return second.wait_for_exit(30s);
  }
};

TEST_F(SecondLaunchTest, ConnectionsWithoutTheirWholeMessageAreDroppedAndReserveNothing) {
  write_settings(settings(testing::free_port()));
  auto bridge = start();
  ASSERT_TRUE(bridge);
  const std::size_t before = address_space_kib(host_->pid());
  // Each announces the largest hand-over and sends nothing more. One beyond the cap
  // may be closed before it sent.
  std::vector<int> stalled;
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(connect_unix(receiver_socket()));
    std::string header(8, '\0');
    const std::uint32_t tag = shell::kHandoverTag, length = shell::kMaxHandoverBytes;
    std::memcpy(header.data(), &tag, 4);
    std::memcpy(header.data() + 4, &length, 4);
    (void)::send(stalled.back(), header.data(), header.size(), MSG_NOSIGNAL);
  }
  // A later launch hands over meanwhile.
  EXPECT_EQ(launch_again(kMagnet), 0);
  EXPECT_EQ(call(*bridge, "take_pending_open_sources"), Json::array({kMagnet}));
  // 1.6 GB if each reserved what it announced; a thread's first allocation may map an
  // arena of 64 MiB.
  EXPECT_LT(address_space_kib(host_->pid()), before + 256 * 1024);
  // Every stalled connection is closed: beyond the cap at once, the others at their
  // deadline.
  const auto until = std::chrono::steady_clock::now() + 15s;
  int closed = 0;
  for (const int fd : stalled) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    char byte = 0;
    if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1 &&
        ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) {
      ++closed;
    }
    ::close(fd);
  }
  EXPECT_EQ(closed, 100);
  EXPECT_TRUE(host_->running());
}

TEST_F(SecondLaunchTest, ARuntimeFolderTooLongForASocketGivesWayToAPrivateOne) {
  // Its socket's path would not fit a Unix socket's address.
  host_options_.runtime_dir = dir() / std::string(60, 'r');
  fs::create_directories(*host_options_.runtime_dir);
  fs::permissions(*host_options_.runtime_dir, fs::perms::owner_all);
  write_settings(settings(testing::free_port()));
  auto bridge = start();
  ASSERT_TRUE(bridge);
  const fs::path fallback =
      fs::temp_directory_path() / ("com.quillbrook.client-" + std::to_string(::getuid()));
  EXPECT_EQ(receiver_socket().parent_path(), fallback);
  struct stat info {};
  ASSERT_EQ(::stat(fallback.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A later launch with the same runtime folder finds the first.
  EXPECT_EQ(launch_again(kMagnet), 0);
  EXPECT_EQ(call(*bridge, "take_pending_open_sources"), Json::array({kMagnet}));
}

}  // namespace
}  // namespace quillbrook::app
