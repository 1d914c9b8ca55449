#pragma once
// The records the page sends with its commands, and the two small records written
// back. Reading them from JSON lives in record_reading; the engine and the creator
// take them as plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillbrook::commands {

enum class TorrentSourceKind { Magnet, File };

struct TorrentSource {
  TorrentSourceKind kind = TorrentSourceKind::Magnet;
  // The magnet link, or the path of a .torrent file.
  std::string value;
};

struct AddRequest {
  TorrentSource source;
  std::string destination;
  std::vector<std::uint64_t> file_indices;  // JSON key "fileIndices"
};

struct CreateTorrentRequest {
  std::string source_path;  // "sourcePath"
  std::string output_path;  // "outputPath"
  std::vector<std::string> trackers;
};

struct CreateTorrentResult {
  std::string output_path;  // "outputPath"
  std::string info_hash;    // "infoHash"
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t piece_length = 0;
  std::uint64_t tracker_count = 0;
};

struct DefaultClientStatus {
  bool supported = false;
  bool is_default = false;
  std::optional<std::string> current_handler;
};

}  // namespace quillbrook::commands
