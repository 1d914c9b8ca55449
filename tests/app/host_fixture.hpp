#pragma once
// A sandbox with the test host on its folders, driven through the page bridge as the
// page drives it: settings written before a start, command calls, torrent listings.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "app/bridge_client.hpp"
#include "app/host_process.hpp"
#include "storage/settings.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::testing {

class HostTest : public Sandbox {
 protected:
  using Json = nlohmann::json;

  std::filesystem::path app_data() const { return dir() / "data" / "com.quillbrook.client"; }
  std::filesystem::path session() const { return app_data() / "session"; }
  std::filesystem::path downloads() const { return dir() / "downloads"; }

  // The defaults with the sandbox's download folder and the given listening port.
  storage::Settings settings(std::uint16_t port) const {
    storage::Settings settings = storage::default_settings();
    settings.download_location = downloads().string();
    settings.listening_port = port;
    return settings;
  }
  void write_settings(const storage::Settings& settings) const {
    write_file(app_data() / "settings.json", storage::write_settings_pretty_json(settings));
  }

  // Starts the host (ending one still running) and connects to its page bridge.
  std::unique_ptr<BridgeClient> start() {
    host_.reset();
    host_.emplace(dir(), host_options_);
    if (!host_->wait_until_ready()) {
      ADD_FAILURE() << "the host did not start: " << host_->standard_error();
      return nullptr;
    }
    auto bridge = BridgeClient::connect(host_->page_url());
    if (!bridge) ADD_FAILURE() << bridge.error().to_string();
    return bridge ? std::move(*bridge) : nullptr;
  }

  // The command's answer; a rejection fails the test and answers null.
  static Json call(BridgeClient& bridge, std::string_view command,
                   const Json& args = Json::object()) {
    auto answer = bridge.invoke(command, args);
    if (!answer) ADD_FAILURE() << command << ": " << answer.error().to_string();
    return answer ? *answer : Json();
  }

  // A torrent's element of a list_torrents answer, by id (null when absent).
  static Json item(const Json& listing, std::uint64_t id) {
    for (const auto& torrent : listing["torrents"]) {
      if (torrent["id"] == id) return torrent;
    }
    return Json();
  }

  // Adds the .torrent at `path` with its data in `destination`; the answer's id.
  static std::uint64_t add_file(BridgeClient& bridge, const std::filesystem::path& path,
                                const std::filesystem::path& destination,
                                const Json& file_indices = Json::array()) {
    const Json added = call(bridge, "add_torrent",
                            {{"request",
                              {{"source", {{"kind", "file"}, {"value", path.string()}}},
                               {"destination", destination.string()},
                               {"fileIndices", file_indices}}}});
    return added.is_object() ? added["id"].get<std::uint64_t>() : 0;
  }

  // Makes a .torrent of `source` at `output` through the creator.
  static Json create(BridgeClient& bridge, const std::filesystem::path& source,
                     const std::filesystem::path& output) {
    return call(bridge, "create_torrent_file",
                {{"request",
                  {{"sourcePath", source.string()},
                   {"outputPath", output.string()},
                   {"trackers", Json::array()}}}});
  }

  // How start() starts the host.
  HostOptions host_options_;
  std::optional<HostProcess> host_;
};

}  // namespace quillbrook::testing
