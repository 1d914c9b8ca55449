#include "commands/record_reading.hpp"

#include "support/json_reader.hpp"

namespace quillbrook::commands {

namespace json = support::json;

constexpr std::array<std::string_view, 2> json_variants(std::type_identity<TorrentSourceKind>) {
  return {"magnet", "file"};
}

constexpr auto json_record(std::type_identity<TorrentSource>) {
  return json::record<TorrentSource>("TorrentSource", json::field<&TorrentSource::kind>("kind"),
                                     json::field<&TorrentSource::value>("value"));
}

constexpr auto json_record(std::type_identity<AddRequest>) {
  return json::record<AddRequest>("AddRequest", json::field<&AddRequest::source>("source"),
                                  json::field<&AddRequest::destination>("destination"),
                                  json::field<&AddRequest::file_indices>("fileIndices"));
}

constexpr auto json_record(std::type_identity<CreateTorrentRequest>) {
  return json::record<CreateTorrentRequest>(
      "CreateTorrentRequest", json::field<&CreateTorrentRequest::source_path>("sourcePath"),
      json::field<&CreateTorrentRequest::output_path>("outputPath"),
      json::field<&CreateTorrentRequest::trackers>("trackers"));
}

constexpr auto json_record(std::type_identity<CreateTorrentResult>) {
  return json::record<CreateTorrentResult>(
      "CreateTorrentResult", json::field<&CreateTorrentResult::output_path>("outputPath"),
      json::field<&CreateTorrentResult::info_hash>("infoHash"),
      json::field<&CreateTorrentResult::file_count>("fileCount"),
      json::field<&CreateTorrentResult::total_bytes>("totalBytes"),
      json::field<&CreateTorrentResult::piece_length>("pieceLength"),
      json::field<&CreateTorrentResult::tracker_count>("trackerCount"));
}

constexpr auto json_record(std::type_identity<DefaultClientStatus>) {
  return json::record<DefaultClientStatus>(
      "DefaultClientStatus", json::field<&DefaultClientStatus::supported>("supported"),
      json::field<&DefaultClientStatus::is_default>("isDefault"),
      json::field<&DefaultClientStatus::current_handler>("currentHandler"));
}

support::Result<TorrentSource> read_torrent_source(const nlohmann::json& value) {
  return json::read_value<TorrentSource>(value);
}

support::Result<AddRequest> read_add_request(const nlohmann::json& value) {
  return json::read_value<AddRequest>(value);
}

support::Result<CreateTorrentRequest> read_create_torrent_request(const nlohmann::json& value) {
  return json::read_value<CreateTorrentRequest>(value);
}

std::string write_create_torrent_result_json(const CreateTorrentResult& result) {
  return json::write_compact(json::to_json(result));
}

std::string write_default_client_status_json(const DefaultClientStatus& status) {
  return json::write_compact(json::to_json(status));
}

}  // namespace quillbrook::commands
