#pragma once
// "session.json" in the session folder: every torrent the engine keeps, under its id,
// with what is needed to add it again at the next start. Compact JSON, replaced whole
// through "session.json.tmp" and a rename after every change.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quillbrook::engine {

struct PersistedTorrent {
  std::string info_hash;  // 40 lower-case hexadecimal digits
  std::vector<std::string> trackers;
  std::string output_folder;
  std::optional<std::vector<std::uint64_t>> only_files;  // nullopt: every file
  bool is_paused = false;

  friend bool operator==(const PersistedTorrent&, const PersistedTorrent&) = default;
};

struct SessionDatabase {
  std::map<std::uint64_t, PersistedTorrent> torrents;

  friend bool operator==(const SessionDatabase&, const SessionDatabase&) = default;
};

// The compact JSON text of the database.
std::string write_session_database_json(const SessionDatabase& database);
// Reads the JSON text by the record reader's rules.
support::Result<SessionDatabase> read_session_database_json(std::string_view text);

// Reads "session.json" from the folder; an absent file is an empty database. Failures
// carry the chain under "error initializing session persistence store".
support::Result<SessionDatabase> load_session_database(const std::filesystem::path& session_folder);
// Writes "session.json" through "session.json.tmp" and a rename; a failure removes the
// temporary file and carries "error writing session file" with the path over its cause.
support::Result<void> save_session_database(const std::filesystem::path& session_folder,
                                            const SessionDatabase& database);

}  // namespace quillbrook::engine
