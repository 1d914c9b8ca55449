/*
 * Gives the generic JSON record reader and writer the shape of each command record, then wraps
 * each reader so that a record whose path texts hold a NUL byte is refused even after it has read
 * successfully. The dispatcher passes these readers to read_argument, whose invalid-args prefix
 * they receive, and resolves calls with the two writers' compact JSON.
 */
#include "commands/record_reading.hpp"

#include <array>
#include <string_view>

#include "support/json_reader.hpp"

// The record reader finds these descriptions by argument-dependent lookup, so each is
// written in the namespace of its record.
namespace quillbrook::engine {

namespace json = support::json;

// The two JSON texts for TorrentSourceKind, read and written as the kind of a TorrentSource.
constexpr std::array<std::string_view, 2> json_variants(std::type_identity<TorrentSourceKind>) {
  return {"magnet", "file"};
}

// Each field pairs a member with its camelCase JSON key; the record name is the one quoted in read
// failures.
constexpr auto json_record(std::type_identity<TorrentSource>) {
  return json::record<TorrentSource>("TorrentSource", json::field<&TorrentSource::kind>("kind"),
                                     json::field<&TorrentSource::value>("value"));
}

// The source field is read by the TorrentSource record above, so a bad kind fails inside the
// AddRequest read.
constexpr auto json_record(std::type_identity<AddRequest>) {
  return json::record<AddRequest>("AddRequest", json::field<&AddRequest::source>("source"),
                                  json::field<&AddRequest::destination>("destination"),
                                  json::field<&AddRequest::file_indices>("fileIndices"));
}

}  // namespace quillbrook::engine

namespace quillbrook::torrent_creator {

namespace json = support::json;

constexpr auto json_record(std::type_identity<CreateTorrentRequest>) {
  return json::record<CreateTorrentRequest>(
      "CreateTorrentRequest", json::field<&CreateTorrentRequest::source_path>("sourcePath"),
      json::field<&CreateTorrentRequest::output_path>("outputPath"),
      json::field<&CreateTorrentRequest::trackers>("trackers"));
}

// Only written, through write_create_torrent_result_json, as the answer to create_torrent_file.
constexpr auto json_record(std::type_identity<CreateTorrentResult>) {
  return json::record<CreateTorrentResult>(
      "CreateTorrentResult", json::field<&CreateTorrentResult::output_path>("outputPath"),
      json::field<&CreateTorrentResult::info_hash>("infoHash"),
      json::field<&CreateTorrentResult::file_count>("fileCount"),
      json::field<&CreateTorrentResult::total_bytes>("totalBytes"),
      json::field<&CreateTorrentResult::piece_length>("pieceLength"),
      json::field<&CreateTorrentResult::tracker_count>("trackerCount"));
}

}  // namespace quillbrook::torrent_creator

namespace quillbrook::commands {

namespace json = support::json;

using engine::AddRequest;
using engine::TorrentSource;
using engine::TorrentSourceKind;
using torrent_creator::CreateTorrentRequest;
using torrent_creator::CreateTorrentResult;

// Written in the commands namespace, where DefaultClientStatus lives, so lookup finds it next to
// the type.
constexpr auto json_record(std::type_identity<DefaultClientStatus>) {
  return json::record<DefaultClientStatus>(
      "DefaultClientStatus", json::field<&DefaultClientStatus::supported>("supported"),
      json::field<&DefaultClientStatus::is_default>("isDefault"),
      json::field<&DefaultClientStatus::current_handler>("currentHandler"));
}

namespace {

// The record as read, refused when one of the path texts that `paths` gives holds a
// NUL.
template <class R, class Paths>
support::Result<R> without_nul_in_paths(support::Result<R> record, Paths paths) {
  // A failed read is returned as it is, keeping the record reader's own message.
  if (!record) return record;
  // The views point into *record, which stays alive for the loop and is then returned.
  for (const std::string_view path : paths(*record)) {
    if (path.find('\0') != std::string_view::npos) {
      // The message quotes the offending text and names the expectation, in the same form as other
      // read failures.
      return support::fail(
          json::invalid_value("string " + json::quote_text(path), "a path without NUL characters"));
    }
  }
  return record;
}

// A magnet link is no path.
std::string_view path_of(const TorrentSource& source) {
  // An empty view holds no NUL, so a magnet source always passes this check whatever its value
  // contains.
  return source.kind == TorrentSourceKind::File ? std::string_view(source.value) : "";
}

}  // namespace

support::Result<TorrentSource> read_torrent_source(const nlohmann::json& value) {
  return without_nul_in_paths(
      json::read_value<TorrentSource>(value),
      [](const TorrentSource& source) { return std::array{path_of(source)}; });
}

support::Result<AddRequest> read_add_request(const nlohmann::json& value) {
  return without_nul_in_paths(json::read_value<AddRequest>(value), [](const AddRequest& request) {
    // Both the file source and the destination are checked; fileIndices holds no text.
    return std::array{path_of(request.source), std::string_view(request.destination)};
  });
}

support::Result<CreateTorrentRequest> read_create_torrent_request(const nlohmann::json& value) {
  return without_nul_in_paths(json::read_value<CreateTorrentRequest>(value),
                              [](const CreateTorrentRequest& request) {
                                // The source and output paths are checked; tracker texts are not
                                // checked.
                                return std::array{std::string_view(request.source_path),
                                                  std::string_view(request.output_path)};
                              });
}

// Settings come from the storage reader rather than a record here, and only download_location is
// checked for NUL.
support::Result<storage::Settings> read_settings(const nlohmann::json& value) {
  return without_nul_in_paths(storage::read_settings_value(value),
                              [](const storage::Settings& settings) {
                                return std::array{std::string_view(settings.download_location)};
                              });
}

support::Result<std::string> read_path(const nlohmann::json& value) {
  // A bare string read as a path, as used for inspect_torrent's destination.
  return without_nul_in_paths(json::read_value<std::string>(value), [](const std::string& path) {
    return std::array{std::string_view(path)};
  });
}

std::string write_create_torrent_result_json(const CreateTorrentResult& result) {
  // to_json uses the record description above, so keys come out camelCase on one compact line.
  return json::write_compact(json::to_json(result));
}

std::string write_default_client_status_json(const DefaultClientStatus& status) {
  return json::write_compact(json::to_json(status));
}

}  // namespace quillbrook::commands
