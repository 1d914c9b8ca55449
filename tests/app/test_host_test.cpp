// Start-up of the whole native half as a process (the test host), with its
// folders in a sandbox: the exit code and standard error of a failed setup, and
// what a successful start leaves on disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test_support/sandbox.hpp"

extern char** environ;

namespace quillbrook::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test host, started with HOME and the XDG folders inside `root`.
class HostProcess {
 public:
  explicit HostProcess(const fs::path& root) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("HOME=") || text.starts_with("XDG_")) continue;
      environment.emplace_back(text);
    }
    for (const auto& [name, folder] : {std::pair{"HOME", "home"},
                                       {"XDG_DATA_HOME", "data"},
                                       {"XDG_CACHE_HOME", "cache"},
                                       {"XDG_CONFIG_HOME", "config"},
                                       {"XDG_RUNTIME_DIR", "run"}}) {
      fs::create_directories(root / folder);
      environment.push_back(std::string(name) + "=" + (root / folder).string());
    }
    fs::permissions(root / "run", fs::perms::owner_all);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string program = QB_TEST_HOST;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~HostProcess() {
    stop();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // Reads until the host printed its first line (ready: true) or ended.
  bool wait_until_ready(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out_text_.find('\n') != std::string::npos) return true;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0) break;
      if (!drain(out_, out_text_) && !drain(err_, err_text_) && exited()) return false;
    }
    return false;
  }
  // Ends the host by its PID (when it still runs) and gives its exit code.
  std::optional<int> stop() {
    if (pid_ <= 0) return exit_code_;
    if (!exited()) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    while (drain(err_, err_text_)) {
    }
    pid_ = -1;
    return exit_code_;
  }
  // Waits for the host to end by itself.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && !exited()) {
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      ::poll(fds, 2, 50);
      drain(out_, out_text_);
      drain(err_, err_text_);
    }
    return exited() ? stop() : std::nullopt;
  }
  pid_t pid() const { return pid_; }
  const std::string& standard_error() const { return err_text_; }
  const std::string& standard_output() const { return out_text_; }

 private:
  bool drain(int fd, std::string& into) {
    char buffer[4096];
    pollfd check{fd, POLLIN, 0};
    if (::poll(&check, 1, 0) <= 0 || !(check.revents & POLLIN)) return false;
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  bool exited() {
    if (pid_ <= 0 || exit_code_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> exit_code_;
  std::string out_text_;
  std::string err_text_;
};

class TestHostStartTest : public testing::Sandbox {
 protected:
  fs::path app_data() const { return dir() / "data" / "com.quillbrook.client"; }
};

TEST_F(TestHostStartTest, AnInvalidSettingsFileEndsWithExitCode101AndStaysUntouched) {
  const std::string invalid = "{\"downloadLocation\": \"/tmp\", ";
  testing::write_file(app_data() / "settings.json", invalid);
  HostProcess host(dir());
  EXPECT_EQ(host.wait_for_exit(), 101);
  EXPECT_EQ(host.standard_error(),
            "Failed to setup app: error encountered during setup hook: "
            "Settings file is invalid\n");
  EXPECT_EQ(host.standard_output(), "");
  EXPECT_EQ(testing::read_file(app_data() / "settings.json"), invalid);
}

TEST_F(TestHostStartTest, WithoutASettingsFileTheDefaultsServeAndNoFileIsWritten) {
  HostProcess host(dir());
  ASSERT_TRUE(host.wait_until_ready()) << host.standard_error();
  EXPECT_TRUE(host.standard_output().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(fs::is_directory(app_data()));
  EXPECT_FALSE(fs::exists(app_data() / "settings.json"));
  host.stop();
}

// Whether the process ignores the signal, from the SigIgn mask in /proc.
bool ignores_signal(pid_t pid, int signal) {
  const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigIgn:\t");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return (mask >> (signal - 1)) & 1;
}

// A media client that goes away mid-response must not end the host with SIGPIPE.
TEST_F(TestHostStartTest, TheHostIgnoresSigpipe) {
  HostProcess host(dir());
  ASSERT_TRUE(host.wait_until_ready()) << host.standard_error();
  EXPECT_TRUE(ignores_signal(host.pid(), SIGPIPE));
  host.stop();
}

TEST_F(TestHostStartTest, AMissingDownloadFolderIsCreatedWithItsParents) {
  const fs::path downloads = dir() / "deep" / "down" / "loads";
  testing::write_file(
      app_data() / "settings.json",
      R"({"downloadLocation":")" + downloads.string() +
          R"(","askWhereToSave":true,"launchAtLogin":false,"continueInBackground":true,)"
          R"("completionNotifications":true,"confirmRemove":true,"confirmDeleteFiles":true,)"
          R"("downloadLimitKbps":0,"uploadLimitKbps":0,"listeningPort":)" +
          std::to_string(30000 + ::getpid() % 20000) +
          R"(,"incomingConnections":true,"appearance":"system"})");
  HostProcess host(dir());
  ASSERT_TRUE(host.wait_until_ready()) << host.standard_error();
  EXPECT_TRUE(fs::is_directory(downloads));
  host.stop();
}

}  // namespace
}  // namespace quillbrook::app
