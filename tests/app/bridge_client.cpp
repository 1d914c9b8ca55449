/*
 * Drives one Beast WebSocket synchronously: each asynchronous operation gets a handler that sets a
 * local done flag, and run_until pumps the io_context until the flag is set or a deadline passes.
 * connect opens TCP, then the handshake. invoke sends a numbered command and reads until the reply
 * with that id. read_message files every event it meets in events_, where next_event takes them
 * out by name.
 */
#include "app/bridge_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

namespace quillbrook::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using support::fail;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

// The io_context is declared before the socket built on it, so it is constructed first and
// destroyed last.
struct BridgeClient::Connection {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> socket{io};

  // Runs the loop until the operation that sets `done` completed or the time is up;
  // an operation still running then is cancelled by closing the socket.
  bool run_until(const bool& done, std::chrono::milliseconds timeout) {
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      // Short slices let the deadline be checked while the operation is pending; a slice that runs
      // out of work leaves the context stopped, hence the restart.
      io.run_for(std::chrono::milliseconds(50));
      if (io.stopped()) io.restart();
    }
    if (done) return true;
    // Closing the socket makes the pending operation complete with an error; the extra run lets
    // its handler finish before the caller's locals it captures by reference go away.
    beast::get_lowest_layer(socket).close();
    io.restart();
    io.run_for(std::chrono::seconds(1));
    return false;
  }
};

BridgeClient::BridgeClient(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

BridgeClient::~BridgeClient() {
  beast::error_code ignored;
  beast::get_lowest_layer(connection_->socket).socket().close(ignored);
}

support::Result<std::unique_ptr<BridgeClient>> BridgeClient::connect(const std::string& page_url) {
  // "http://127.0.0.1:PORT/" → the origin without the slash and the port.
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!page_url.starts_with(kPrefix)) return fail("not a page address: " + page_url);
  const std::string origin = page_url.substr(0, page_url.find('/', kPrefix.size()));
  const auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(kPrefix.size())));

  auto connection = std::make_unique<Connection>();
  beast::error_code error;
  bool done = false;
  beast::get_lowest_layer(connection->socket)
      .async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                     [&](beast::error_code result) {
                       error = result;
                       done = true;
                     });
  if (!connection->run_until(done, std::chrono::seconds(10)) || error) {
    return fail("cannot connect to the bridge at " + origin);
  }
  connection->socket.set_option(
      websocket::stream_base::decorator([origin](websocket::request_type& request) {
        request.set(beast::http::field::origin, origin);
      }));
  done = false;
  connection->socket.async_handshake("127.0.0.1:" + std::to_string(port), "/__qb/bridge",
                                     [&](beast::error_code result) {
                                       error = result;
                                       done = true;
                                     });
  if (!connection->run_until(done, std::chrono::seconds(10)) || error) {
    return fail("the bridge refused the connection: " + error.message());
  }
  // Plain new, because make_unique cannot reach the private constructor.
  return std::unique_ptr<BridgeClient>(new BridgeClient(std::move(connection)));
}

support::Result<Json> BridgeClient::invoke(std::string_view command, const Json& args,
                                           std::chrono::milliseconds timeout) {
  const std::uint64_t id = next_id_++;
  const std::string text =
      Json{{"id", id}, {"message", {{"cmd", command}, {"args", args}, {"bytes", false}}}}.dump();
  auto& socket = connection_->socket;
  beast::error_code error;
  bool done = false;
  socket.async_write(asio::buffer(text), [&](beast::error_code result, std::size_t) {
    error = result;
    done = true;
  });
  if (!connection_->run_until(done, timeout) || error) {
    return fail("cannot send " + std::string(command) + " to the bridge");
  }
  // One deadline covers every read, so messages skipped for other ids or events use up the same
  // timeout instead of restarting it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::string failure;
    const auto message = left.count() > 0 ? read_message(left, failure) : std::nullopt;
    if (!message) {
      if (!failure.empty()) return fail(std::string(command) + ": the bridge closed: " + failure);
      return fail(std::string(command) + " got no answer in time");
    }
    // Ids start at 1, so a message without "reply" (its default 0) never matches; events among the
    // skipped messages are already stored by read_message.
    if (!message->is_object() || message->value("reply", std::uint64_t{0}) != id) continue;
    const Json& answer = (*message)["answer"];
    // "err" wins over "ok"; a non-string error is passed on as its JSON text, and an answer with
    // neither gives null.
    if (answer.contains("err")) {
      return fail(answer["err"].is_string() ? answer["err"].get<std::string>()
                                            : answer["err"].dump());
    }
    return answer.contains("ok") ? answer["ok"] : Json();
  }
}

std::optional<Json> BridgeClient::read_message(std::chrono::milliseconds timeout,
                                               std::string& error) {
  beast::flat_buffer buffer;
  beast::error_code result;
  bool done = false;
  connection_->socket.async_read(buffer, [&](beast::error_code code, std::size_t) {
    result = code;
    done = true;
  });
  // A timeout leaves error empty, which is how callers tell it from a closed or failed connection.
  if (!connection_->run_until(done, timeout)) return std::nullopt;
  if (result) {
    error = result.message();
    return std::nullopt;
  }
  const std::string text = beast::buffers_to_string(buffer.data());
  // An event: its header {"event", "targets"} and, after the first line break, its
  // payload's text. Answers are compact JSON, which holds no line break.
  if (const auto line_break = text.find('\n'); line_break != std::string::npos) {
    Json header = Json::parse(text.substr(0, line_break), nullptr, false);
    Json payload = Json::parse(text.substr(line_break + 1), nullptr, false);
    if (header.is_object()) events_.emplace_back(header.value("event", std::string()), payload);
    return header;
  }
  return Json::parse(text, nullptr, false);
}

support::Result<void> BridgeClient::listen(std::string_view event) {
  auto listened = invoke("plugin:event|listen", {{"event", event}, {"handler", next_handler_++}});
  if (!listened) return fail(std::move(listened.error()));
  return {};
}

std::optional<Json> BridgeClient::next_event(std::string_view event,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Stored events are searched oldest first, so payloads read during earlier calls are not lost.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->first != event) continue;
      Json payload = std::move(it->second);
      events_.erase(it);
      return payload;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::string failure;
    // A read that merely timed out loops back to recheck the deadline; a read failure ends the
    // wait at once.
    if (left.count() <= 0 || (!read_message(left, failure) && !failure.empty())) {
      return std::nullopt;
    }
  }
}

}  // namespace quillbrook::testing
