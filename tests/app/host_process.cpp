/*
 * Starts the test host as a forked child whose HOME and XDG variables point into folders under a
 * root, with its standard output and error captured through pipes. Reading never blocks: drain
 * appends what one read yields, and only when poll says data waits. exited reaps the child without
 * waiting and caches the exit code. end_with signals the host, reaps it and drains its error
 * output. The first line the host prints marks readiness and holds the page address.
 */
#include "app/host_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace quillbrook::testing {

namespace fs = std::filesystem;

HostProcess::HostProcess(const fs::path& root, const HostOptions& options) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    // Inherited HOME and XDG_ entries are dropped, so only the ones set below reach the child.
    if (text.starts_with("HOME=") || text.starts_with("XDG_")) continue;
    environment.emplace_back(text);
  }
  for (const auto& [name, folder] : {std::pair{"HOME", "home"},
                                     {"XDG_DATA_HOME", "data"},
                                     {"XDG_CACHE_HOME", "cache"},
                                     {"XDG_CONFIG_HOME", "config"},
                                     {"XDG_RUNTIME_DIR", "run"}}) {
    fs::create_directories(root / folder);
    // The runtime_dir option replaces only the value of XDG_RUNTIME_DIR; the folder "run" is still
    // created and given permissions.
    const bool runtime = std::string_view(name) == "XDG_RUNTIME_DIR" && options.runtime_dir;
    environment.push_back(std::string(name) + "=" +
                          (runtime ? *options.runtime_dir : root / folder).string());
  }
  fs::permissions(root / "run", fs::perms::owner_all);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = QB_TEST_HOST;
  std::vector<std::string> arguments = options.arguments;
  std::vector<char*> argv{program.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The limit is built before fork, so the child only has to call setrlimit. The value 0 is never
  // applied, because the child checks the option first.
  const rlimit limit{options.descriptor_limit.value_or(0), options.descriptor_limit.value_or(0)};

  int out[2], err[2];
  // If a pipe cannot be made, pid_ stays -1: running gives false and end_with returns an empty
  // exit code.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  // Between fork and exec only calls that are safe in the child of a threaded process.
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
    if (options.descriptor_limit && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // With the write ends closed in the parent, a read returns 0 once the child no longer holds
  // them.
  out_ = out[0];
  err_ = err[0];
}

HostProcess::~HostProcess() {
  stop();
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

bool HostProcess::wait_until_ready(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out_text_.find('\n') != std::string::npos) return true;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0) break;
    // Through short-circuiting, stderr is drained only when stdout had nothing. The method gives
    // false early only when neither pipe had data and the child has ended.
    if (!drain(out_, out_text_) && !drain(err_, err_text_) && exited()) return false;
  }
  return false;
}

std::optional<int> HostProcess::end_with(int signal) {
  if (pid_ <= 0) return exit_code_;
  if (!exited()) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A signal is reported as 128 plus its number; SIGTERM (15) gives 143.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Reads until nothing waits, so standard_error keeps the host's last words.
  while (drain(err_, err_text_)) {
  }
  pid_ = -1;
  return exit_code_;
}

std::optional<int> HostProcess::stop() { return end_with(SIGTERM); }

void HostProcess::kill_now() { end_with(SIGKILL); }

std::optional<int> HostProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && !exited()) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    ::poll(fds, 2, 50);
    drain(out_, out_text_);
    drain(err_, err_text_);
  }
  // For a host that has already ended, stop sends no signal; it only drains stderr and returns the
  // cached code.
  return exited() ? stop() : std::nullopt;
}

bool HostProcess::running() { return pid_ > 0 && !exited(); }

std::string HostProcess::page_url() const {
  const auto newline = out_text_.find('\n');
  return newline == std::string::npos ? std::string() : out_text_.substr(0, newline);
}

bool HostProcess::drain(int fd, std::string& into) {
  char buffer[4096];
  pollfd check{fd, POLLIN, 0};
  // The zero timeout makes this a check, not a wait.
  if (::poll(&check, 1, 0) <= 0 || !(check.revents & POLLIN)) return false;
  const auto n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool HostProcess::exited() {
  // The cached code keeps a reaped child from being waited on again.
  if (pid_ <= 0 || exit_code_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

}  // namespace quillbrook::testing
