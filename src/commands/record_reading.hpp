#pragma once
// Reading the command records from the page's parsed arguments, and writing the two
// small result records. A failure is one message, the record reader's text; the
// dispatcher puts "invalid args `{key}` for command `{command}`: " in front of it.

#include <nlohmann/json.hpp>
#include <string>

#include "commands/records.hpp"
#include "engine/torrent_engine.hpp"
#include "storage/settings.hpp"
#include "support/error.hpp"
#include "torrent_creator/torrent_creator.hpp"

namespace quillbrook::commands {

// Objects are read by exact key (unknown keys skipped, entries in ascending key
// order, then the first missing key in declaration order), arrays by position.
//
// The system reads a path text only up to its first NUL, so a path that holds U+0000
// names another file than its text shows ("secret.txt\0.torrent" would pass as a
// .torrent and open "secret.txt"). Every path the page sends (a file source, a
// destination, the creator's paths, `downloadLocation`) is refused with "invalid
// value: string {text}, expected a path without NUL characters" when it holds one.
support::Result<engine::TorrentSource> read_torrent_source(const nlohmann::json& value);
support::Result<engine::AddRequest> read_add_request(const nlohmann::json& value);
support::Result<torrent_creator::CreateTorrentRequest> read_create_torrent_request(
    const nlohmann::json& value);
support::Result<storage::Settings> read_settings(const nlohmann::json& value);
// A text that names a path.
support::Result<std::string> read_path(const nlohmann::json& value);

// Compact JSON, keys in declaration order.
std::string write_create_torrent_result_json(const torrent_creator::CreateTorrentResult& result);
std::string write_default_client_status_json(const DefaultClientStatus& status);

}  // namespace quillbrook::commands
