/*
 * Stores the session database as compact JSON in the session folder. The two json_record functions
 * name each stored field under its JSON key for the support::json record reader and writer.
 * Loading stats the file, reads it whole under a size cap and parses it. Saving serialises with
 * the exact writer and replaces the file through a temporary name. Each failure gains context
 * layers, innermost first, so the outer layer names the store or the path.
 */
#include "engine/session_database.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "support/atomic_file.hpp"
#include "support/json_reader.hpp"

namespace quillbrook::engine {

namespace json = support::json;

// These keys are the on-disk format of session.json. Renaming one changes what
// load_session_database must find in files that already exist.
constexpr auto json_record(std::type_identity<PersistedTorrent>) {
  return json::record<PersistedTorrent>(
      "PersistedTorrent", json::field<&PersistedTorrent::info_hash>("info_hash"),
      json::field<&PersistedTorrent::trackers>("trackers"),
      json::field<&PersistedTorrent::output_folder>("output_folder"),
      json::field<&PersistedTorrent::only_files>("only_files"),
      json::field<&PersistedTorrent::is_paused>("is_paused"));
}

constexpr auto json_record(std::type_identity<SessionDatabase>) {
  return json::record<SessionDatabase>("SessionDatabase",
                                       json::field<&SessionDatabase::torrents>("torrents"));
}

namespace {

constexpr const char* kFileName = "session.json";
constexpr const char* kTemporaryName = "session.json.tmp";
constexpr const char* kStoreContext = "error initializing session persistence store";

}  // namespace

std::string write_session_database_json(const SessionDatabase& database) {
  return json::write_compact(json::to_json(database));
}

support::Result<SessionDatabase> read_session_database_json(std::string_view text) {
  return json::read_text<SessionDatabase>(text);
}

support::Result<SessionDatabase> load_session_database(
    const std::filesystem::path& session_folder) {
  const auto path = session_folder / kFileName;
  struct stat metadata {};
  // Only a missing file means an empty database. Any other stat failure, or a stat that succeeds,
  // goes on to the read, which reports its own error.
  if (::stat(path.c_str(), &metadata) != 0 && errno == ENOENT) return SessionDatabase{};
  // Far beyond a real file: ten thousand torrents with every file of a large
  // selection listed take a few tens of megabytes.
  constexpr std::uint64_t kMaxFileBytes = std::uint64_t{256} << 20;
  // The cap is 256 << 20 = 268,435,456 bytes. A larger file fails here instead of being parsed.
  auto text = support::read_whole_file(path, kMaxFileBytes);
  if (!text) {
    return support::fail(
        std::move(text.error())
            .context("error opening session file " + json::quote_text(path.native()))
            .context(kStoreContext));
  }
  // A parse error is wrapped twice, first with the deserializing note and then with the store
  // context, so the store context ends up outermost.
  auto database = read_session_database_json(*text);
  if (!database) {
    return support::fail(std::move(database.error())
                             .context("error deserializing session database")
                             .context(kStoreContext));
  }
  return database;
}

support::Result<void> save_session_database(const std::filesystem::path& session_folder,
                                            const SessionDatabase& database) {
  const auto path = session_folder / kFileName;
  // The context is built before serialising so that a failure to serialise and a failure to write
  // both name the same path.
  const std::string context = "error writing session file " + json::quote_text(path.native());
  // A path that is not valid UTF-8 cannot be stored; the previous file stays.
  auto text = json::write_compact_exact(json::to_json(database));
  if (!text) return support::fail(std::move(text.error()).context(context));
  // A write that fails (a full disk) leaves no temporary file behind.
  auto written = support::write_file_atomically(path, session_folder / kTemporaryName, *text,
                                                {.remove_temporary_on_failure = true});
  // The atomic write either replaces the file or fails. On failure the earlier session.json is
  // untouched and the temporary file is removed.
  if (!written) return support::fail(std::move(written.error()).context(context));
  return {};
}

}  // namespace quillbrook::engine
