#pragma once
// A test's own connection to the test host's page bridge: the WebSocket the page uses,
// opened with the page's origin, carrying command calls as the page's bridge script
// sends them. Events the host sends meanwhile are skipped. Every wait is bounded.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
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

 private:
  struct Connection;
  explicit BridgeClient(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quillbrook::testing
