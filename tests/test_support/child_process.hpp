#pragma once
// A program run by a test as a child process, ended by its PID.

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillbrook::testing {

class ChildProcess {
 public:
  // Runs the program with its arguments (looked up in PATH); output goes to `log_path`.
  ChildProcess(const std::vector<std::string>& arguments, const std::string& log_path);
  ~ChildProcess();  // SIGTERM to this PID, then waits for it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool running() const { return pid_ > 0; }
  // Waits for the program to end by itself: its exit code, or 128 plus the signal
  // that ended it.
  int wait();
  // Whether the program has ended by itself; reaps it if so, without waiting.
  bool exited();
  pid_t pid() const { return pid_; }
  // Stops the process where it is (SIGSTOP) and lets it go on (SIGCONT).
  void pause();
  void resume();

 private:
  pid_t pid_ = -1;
};

}  // namespace quillbrook::testing
