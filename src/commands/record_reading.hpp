#pragma once
// Reading the command records from the page's parsed arguments, and writing the two
// small result records. A failure is one message, the record reader's text; the
// dispatcher puts "invalid args `{key}` for command `{command}`: " in front of it.

#include <nlohmann/json.hpp>
#include <string>

#include "commands/records.hpp"
#include "support/error.hpp"

namespace quillbrook::commands {

// Objects are read by exact key (unknown keys skipped, entries in ascending key
// order, then the first missing key in declaration order), arrays by position.
support::Result<TorrentSource> read_torrent_source(const nlohmann::json& value);
support::Result<AddRequest> read_add_request(const nlohmann::json& value);
support::Result<CreateTorrentRequest> read_create_torrent_request(const nlohmann::json& value);

// Compact JSON, keys in declaration order.
std::string write_create_torrent_result_json(const CreateTorrentResult& result);
std::string write_default_client_status_json(const DefaultClientStatus& status);

}  // namespace quillbrook::commands
