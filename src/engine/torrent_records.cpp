/*
 * Turns the engine's torrent records into nlohmann JSON trees and the short texts shown beside
 * their figures. Each to_json builds one object from a struct's fields and nests the to_json of
 * member structs, so a TorrentRecord reaches its files and stats, and the stats reach live
 * figures, counters and peer state counts. Speeds and remaining time appear both as raw numbers
 * and as text made by speed_text and duration_text.
 */
#include "engine/torrent_records.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace quillbrook::engine {

namespace {

// Null when empty, else whatever the to_json overload for T builds, so T needs such an overload.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? to_json(*value) : Json(nullptr);
}

// A JSON string for texts; null otherwise.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

DurationValue DurationValue::from_seconds(double seconds) {
  // The test is written as !(seconds > 0) so that NaN, zero and negatives all give {0, 0}.
  if (!(seconds > 0.0)) return {};
  const double whole = std::floor(seconds);
  // The rounded fraction can reach exactly 1e9: 2.9999999999 s has floor 2 and a fraction of
  // 999999999.9 ns, which rounds to 1000000000, and the carry below turns it into {3, 0}.
  auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  auto secs = static_cast<std::uint64_t>(whole);
  if (nanos >= 1'000'000'000) {
    ++secs;
    nanos -= 1'000'000'000;
  }
  return {secs, static_cast<std::uint32_t>(nanos)};
}

std::string speed_text(double mbps) {
  // Fixed notation writes every integer digit, and the largest double has over 300 of them, so the
  // buffer is sized for that.
  char buffer[400];
  // to_chars with a precision rounds the exact binary value, ties to even.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, mbps, std::chars_format::fixed, 2);
  // If to_chars still fails, the text falls back to "0.00".
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::string("0.00");
  return text + " MiB/s";
}

std::string duration_text(std::uint64_t seconds) {
  // Past an hour the seconds are dropped: 3725 gives "1h 2m", since 3725 / 3600 is 1 and 3725 %
  // 3600 / 60 is 2.
  if (seconds >= 3600) {
    return std::to_string(seconds / 3600) + "h " + std::to_string(seconds % 3600 / 60) + "m";
  }
  if (seconds >= 60)
    return std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) + "s";
  return std::to_string(seconds) + "s";
}

std::string peer_address_key(std::string_view address, bool is_v6, std::uint16_t port) {
  std::string key;
  // The brackets keep the port's colon apart from the colons inside an IPv6 address: "::1" on port
  // 80 gives "[::1]:80".
  if (is_v6) {
    key.append("[").append(address).append("]");
  } else {
    key.append(address);
  }
  return key + ":" + std::to_string(port);
}

std::string_view transfer_state_word(TransferState state) {
  switch (state) {
    case TransferState::Initializing:
      return "initializing";
    case TransferState::Live:
      return "live";
    case TransferState::Paused:
      return "paused";
    case TransferState::Error:
      return "error";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer, which
  // reads as "error".
  return "error";
}

Json to_json(const TorrentFileEntry& entry) {
  return Json{
      {"name", entry.name},
      {"components", entry.components},
      {"length", entry.length},
      {"included", entry.included},
      {"attributes",
       {{"executable", entry.attributes.executable},
        {"hidden", entry.attributes.hidden},
        {"padding", entry.attributes.padding},
        {"symlink", entry.attributes.symlink}}},
  };
}

Json to_json(const DurationValue& duration) {
  return Json{{"secs", duration.secs}, {"nanos", duration.nanos}};
}

Json to_json(const TransferSpeed& speed) {
  return Json{{"mbps", speed.mbps}, {"human_readable", speed_text(speed.mbps)}};
}

Json to_json(const PeerStateCounts& counts) {
  return Json{{"queued", counts.queued}, {"connecting", counts.connecting},
              {"live", counts.live},     {"seen", counts.seen},
              {"dead", counts.dead},     {"not_needed", counts.not_needed},
              {"steals", counts.steals}};
}

Json to_json(const TransferCounters& counters) {
  return Json{
      {"downloaded_and_checked_bytes", counters.downloaded_and_checked_bytes},
      {"fetched_bytes", counters.fetched_bytes},
      {"uploaded_bytes", counters.uploaded_bytes},
      {"downloaded_and_checked_pieces", counters.downloaded_and_checked_pieces},
      {"total_piece_download_ms", counters.total_piece_download_ms},
      {"peer_stats", to_json(counters.peer_stats)},
  };
}

Json to_json(const LiveTransferStats& live) {
  Json time_remaining = nullptr;
  if (live.time_remaining) {
    // The text uses whole seconds only, so the nanoseconds never show in it.
    time_remaining = Json{{"duration", to_json(*live.time_remaining)},
                          {"human_readable", duration_text(live.time_remaining->secs)}};
  }
  return Json{
      {"snapshot", to_json(live.snapshot)},
      {"average_piece_download_time", optional_json(live.average_piece_download_time)},
      {"download_speed", to_json(live.download_speed)},
      {"upload_speed", to_json(live.upload_speed)},
      {"time_remaining", std::move(time_remaining)},
  };
}

Json to_json(const TransferStats& stats) {
  return Json{
      {"state", transfer_state_word(stats.state)},
      {"file_progress", stats.file_progress},
      {"error", optional_text(stats.error)},
      {"progress_bytes", stats.progress_bytes},
      {"uploaded_bytes", stats.uploaded_bytes},
      {"total_bytes", stats.total_bytes},
      {"finished", stats.finished},
      {"live", optional_json(stats.live)},
  };
}

Json to_json(const TorrentRecord& record) {
  Json json{
      {"info_hash", record.info_hash},
      {"name", optional_text(record.name)},
      {"output_folder", record.output_folder},
  };
  // Unlike name, which is always present and null when absent, id, files and stats are left out
  // entirely when absent.
  if (record.id) json["id"] = *record.id;
  if (record.files) {
    Json files = Json::array();
    for (const auto& file : *record.files) files.push_back(to_json(file));
    json["files"] = std::move(files);
  }
  if (record.stats) json["stats"] = to_json(*record.stats);
  return json;
}

Json to_json(const AddTorrentResult& result) {
  // Here an absent id is written as null, not left out as in TorrentRecord.
  return Json{
      {"id", result.id ? Json(*result.id) : Json(nullptr)},
      {"details", to_json(result.details)},
      {"output_folder", result.output_folder},
      {"seen_peers", result.seen_peers ? Json(*result.seen_peers) : Json(nullptr)},
  };
}

Json to_json(const PeerActivityCounters& counters) {
  return Json{
      {"incoming_connections", counters.incoming_connections},
      {"fetched_bytes", counters.fetched_bytes},
      {"total_time_connecting_ms", counters.total_time_connecting_ms},
      {"connection_attempts", counters.connection_attempts},
      {"connections", counters.connections},
      {"errors", counters.errors},
      {"fetched_chunks", counters.fetched_chunks},
      {"downloaded_and_checked_pieces", counters.downloaded_and_checked_pieces},
      {"total_piece_download_ms", counters.total_piece_download_ms},
      {"times_stolen_from_me", counters.times_stolen_from_me},
      {"times_i_stole", counters.times_i_stole},
  };
}

Json to_json(const PeerTable& table) {
  // Starting from an object makes an empty table give {"peers":{}} rather than null.
  Json peers = Json::object();
  for (const auto& [address, entry] : table.peers) {
    peers[address] = Json{{"counters", to_json(entry.counters)}, {"state", entry.state}};
  }
  return Json{{"peers", std::move(peers)}};
}

}  // namespace quillbrook::engine
