#pragma once
// The torrent records that reach the page, as plain values, and their JSON trees.
// The trees are nlohmann's default json, whose objects are sorted maps, so every
// object reaches the page with its keys in ascending byte order.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillbrook::engine {

using Json = nlohmann::json;

struct TorrentFileAttributes {
  bool executable = false;
  bool hidden = false;
  bool padding = false;
  bool symlink = false;
};

struct TorrentFileEntry {
  std::string name;                     // components joined by "/"
  std::vector<std::string> components;  // empty when the path is not text
  std::uint64_t length = 0;
  bool included = true;
  TorrentFileAttributes attributes;
};

struct DurationValue {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 to 999999999

  // Whole seconds and the rest in nanoseconds of a non-negative number of seconds.
  static DurationValue from_seconds(double seconds);
};

struct TransferSpeed {
  double mbps = 0.0;  // mebibytes per second
};

struct PeerStateCounts {
  std::uint64_t queued = 0;
  std::uint64_t connecting = 0;
  std::uint64_t live = 0;
  std::uint64_t seen = 0;
  std::uint64_t dead = 0;
  std::uint64_t not_needed = 0;
  std::uint64_t steals = 0;
};

struct TransferCounters {
  std::uint64_t downloaded_and_checked_bytes = 0;
  std::uint64_t fetched_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t downloaded_and_checked_pieces = 0;
  std::uint64_t total_piece_download_ms = 0;
  PeerStateCounts peer_stats;
};

struct LiveTransferStats {
  TransferCounters snapshot;
  std::optional<DurationValue> average_piece_download_time;
  TransferSpeed download_speed;
  TransferSpeed upload_speed;
  std::optional<DurationValue> time_remaining;
};

enum class TransferState { Initializing, Live, Paused, Error };

struct TransferStats {
  TransferState state = TransferState::Initializing;
  std::vector<std::uint64_t> file_progress;
  std::optional<std::string> error;
  std::uint64_t progress_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool finished = false;
  std::optional<LiveTransferStats> live;
};

struct TorrentRecord {
  std::optional<std::uint64_t> id;
  std::string info_hash;
  std::optional<std::string> name;
  std::string output_folder;
  std::optional<std::vector<TorrentFileEntry>> files;
  std::optional<TransferStats> stats;
};

struct AddTorrentResult {
  std::optional<std::uint64_t> id;
  TorrentRecord details;
  std::string output_folder;
  std::optional<std::vector<std::string>> seen_peers;
};

struct PeerActivityCounters {
  std::uint32_t incoming_connections = 0;
  std::uint64_t fetched_bytes = 0;
  std::uint64_t total_time_connecting_ms = 0;
  std::uint32_t connection_attempts = 0;
  std::uint32_t connections = 0;
  std::uint32_t errors = 0;
  std::uint32_t fetched_chunks = 0;
  std::uint32_t downloaded_and_checked_pieces = 0;
  std::uint64_t total_piece_download_ms = 0;
  std::uint32_t times_stolen_from_me = 0;
  std::uint32_t times_i_stole = 0;
};

struct PeerEntry {
  PeerActivityCounters counters;
  std::string state = "live";
};

struct PeerTable {
  std::map<std::string, PeerEntry> peers;  // keyed by peer_address_key
};

// "0.00 MiB/s": two digits after the point, rounded to nearest from the exact binary
// value with ties to even.
std::string speed_text(double mbps);
// "1h 0m", "1m 0s", "59s" from whole seconds.
std::string duration_text(std::uint64_t seconds);
// "ip:port", or "[v6]:port" for an IPv6 address.
std::string peer_address_key(std::string_view address, bool is_v6, std::uint16_t port);
std::string_view transfer_state_word(TransferState state);

Json to_json(const TorrentFileEntry& entry);
Json to_json(const DurationValue& duration);
Json to_json(const TransferSpeed& speed);
Json to_json(const PeerStateCounts& counts);
Json to_json(const TransferCounters& counters);
Json to_json(const LiveTransferStats& live);
Json to_json(const TransferStats& stats);
Json to_json(const TorrentRecord& record);
Json to_json(const AddTorrentResult& result);
Json to_json(const PeerActivityCounters& counters);
Json to_json(const PeerTable& table);

}  // namespace quillbrook::engine
