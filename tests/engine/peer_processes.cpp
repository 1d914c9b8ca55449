/*
 * Runs a small HTTP tracker on loopback for tests. The constructor builds one fixed bencoded
 * announce reply, starts accepting, and runs the io_context on its own thread. Every connection
 * gets that same reply once its request headers arrive, whatever they ask. The destructor stops
 * the context and joins the thread. Two free helpers probe loopback ports with short-lived
 * blocking sockets.
 */
#include "engine/peer_processes.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <memory>

namespace quillbrook::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

LoopbackTracker::LoopbackTracker(std::vector<std::uint16_t> peer_ports, std::uint16_t listen_port)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), listen_port)) {
  std::string compact;
  // Each peer takes six bytes in compact form: four address bytes, then the port with its high
  // byte first. For example, port 6881 (0x1AE1) appends 0x1A then 0x1A's partner 0xE1.
  for (const std::uint16_t port : peer_ports) {
    compact += std::string{'\x7f', '\0', '\0', '\x01'};
    compact += static_cast<char>(port >> 8);
    compact += static_cast<char>(port & 0xFF);
  }
  lt::entry response(lt::entry::dictionary_t);
  response["interval"] = 5;
  response["min interval"] = 1;
  response["peers"] = compact;
  std::string body;
  lt::bencode(std::back_inserter(body), response);
  reply_ = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  // The first accept must be queued before io_.run() starts, because run() returns at once when it
  // has no work.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackTracker::~LoopbackTracker() {
  // stop() makes run() return even though an accept is always pending, so join() cannot hang.
  io_.stop();
  thread_.join();
}

std::string LoopbackTracker::announce_url() const {
  // With listen_port 0 the system picks the port, so the URL reads the port actually bound.
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/announce";
}

void LoopbackTracker::accept() {
  acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
    if (error) return;
    // The socket and buffer are shared_ptrs captured by the handlers, so they live until the last
    // handler is done.
    auto connection = std::make_shared<tcp::socket>(std::move(socket));
    auto request = std::make_shared<asio::streambuf>();
    // Only the headers up to the blank line are read; the path and query are never looked at.
    asio::async_read_until(
        *connection, *request, "\r\n\r\n",
        [this, connection, request](boost::system::error_code read_error, std::size_t) {
          if (read_error) return;
          asio::async_write(*connection, asio::buffer(reply_),
                            [connection](boost::system::error_code, std::size_t) {
                              boost::system::error_code ignored;
                              connection->shutdown(tcp::socket::shutdown_both, ignored);
                            });
        });
    // Re-arms for the next client. After an error such as cancellation on stop, the chain ends at
    // the early return instead.
    accept();
  });
}

std::uint16_t free_port() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes when the function returns, so another
  // process may take the port before the caller binds it.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  // The error_code overload turns a refused connection into false instead of an exception.
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  return !error;
}

}  // namespace quillbrook::testing
