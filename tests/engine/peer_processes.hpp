#pragma once
// Other BitTorrent programs as peers in tests: an HTTP tracker on loopback that answers
// every announce with fixed peers, and a child process ended by its PID.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quillbrook::testing {

class LoopbackTracker {
 public:
  // Every announce is answered with these peers on 127.0.0.1. Listens on 127.0.0.1 at
  // `listen_port` (0: any).
  explicit LoopbackTracker(std::vector<std::uint16_t> peer_ports, std::uint16_t listen_port = 0);
  ~LoopbackTracker();
  std::string announce_url() const;

 private:
  void accept();
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string reply_;
  std::thread thread_;
};

class ChildProcess {
 public:
  // Runs the program with its arguments; output goes to `log_path`.
  ChildProcess(const std::vector<std::string>& arguments, const std::string& log_path);
  ~ChildProcess();  // SIGTERM to this PID, then waits for it
  bool running() const { return pid_ > 0; }
  // Stops the process where it is (SIGSTOP) and lets it go on (SIGCONT).
  void pause();
  void resume();

 private:
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();
// Whether something accepts TCP connections on 127.0.0.1 at the port.
bool accepts_connections(std::uint16_t port);

}  // namespace quillbrook::testing
