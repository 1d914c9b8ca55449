#pragma once
// Other BitTorrent programs as peers in tests: an HTTP tracker on loopback that answers
// every announce with fixed peers, and free loopback ports (the programs themselves run
// as test_support ChildProcess).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child_process.hpp"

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

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();
// Whether something accepts TCP connections on 127.0.0.1 at the port.
bool accepts_connections(std::uint16_t port);

}  // namespace quillbrook::testing
