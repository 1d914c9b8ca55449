#pragma once
// The test host as a child process, with HOME and the XDG folders inside a root
// folder, so that a test can start it, stop it, kill it and start it again on the
// same folders. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillbrook::testing {

struct HostOptions {
  // The host's soft and hard descriptor limit, set before it starts.
  std::optional<std::uint64_t> descriptor_limit;
  // XDG_RUNTIME_DIR, in place of the root's folder "run".
  std::optional<std::filesystem::path> runtime_dir;
  // The arguments after the program path.
  std::vector<std::string> arguments;
};

class HostProcess {
 public:
  explicit HostProcess(const std::filesystem::path& root, const HostOptions& options = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Reads until the host printed its first line (ready: true) or ended.
  bool wait_until_ready(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Ends the host by its PID with SIGTERM (when it still runs) and gives its exit code.
  std::optional<int> stop();
  // Kills the host with SIGKILL, as a crash or a power cut would end it.
  void kill_now();
  // Waits for the host to end by itself.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool running();
  pid_t pid() const { return pid_; }

  const std::string& standard_error() const { return err_text_; }
  const std::string& standard_output() const { return out_text_; }
  // The page's address, from the first line; empty before the host is ready.
  std::string page_url() const;

 private:
  bool drain(int fd, std::string& into);
  bool exited();
  std::optional<int> end_with(int signal);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> exit_code_;
  std::string out_text_;
  std::string err_text_;
};

}  // namespace quillbrook::testing
