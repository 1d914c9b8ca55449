#pragma once
// A test's own connection to the test host's page bridge: the WebSocket the page uses,
// opened with the page's origin, carrying command calls as the page's bridge script
// sends them. Events of the ones it listens to are kept; others are skipped. Every
// wait is bounded.

#include <chrono>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quillbrook::testing {

class BridgeClient {
 public:
  // Connects to the host serving the page at `page_url` ("http://127.0.0.1:PORT/").
  static support::Result<std::unique_ptr<BridgeClient>> connect(const std::string& page_url);
  ~BridgeClient();

  // Calls the command: the answer's value, or its rejection text as the error.
  support::Result<nlohmann::json> invoke(
      std::string_view command, const nlohmann::json& args = nlohmann::json::object(),
      std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Listens to the event as the page does; its payloads are kept from then on.
  support::Result<void> listen(std::string_view event);
  // The oldest payload of the event not yet taken, waiting for one up to `timeout`.
  std::optional<nlohmann::json> next_event(std::string_view event,
                                           std::chrono::milliseconds timeout);

 private:
  struct Connection;
  explicit BridgeClient(std::unique_ptr<Connection> connection);
  // Reads one message, keeping the events it carries; nullopt when none came in time.
  std::optional<nlohmann::json> read_message(std::chrono::milliseconds timeout, std::string& error);

  std::unique_ptr<Connection> connection_;
  std::uint64_t next_id_ = 1;
  std::int64_t next_handler_ = 1;
  std::deque<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace quillbrook::testing
