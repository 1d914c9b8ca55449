#pragma once
// The one door through which commands and the snapshot publisher reach the
// BitTorrent engine. Answers are generic JSON trees whose objects keep their keys in
// ascending byte order; the list comes already written as that tree's text.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/torrent_snapshot.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace quillbrook::engine {

using Json = nlohmann::json;
using support::Result;
using support::Task;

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

class TorrentEngine {
 public:
  virtual ~TorrentEngine() = default;
  virtual Task<Result<TorrentSnapshot>> list_torrents() = 0;
  virtual Task<Result<Json>> inspect_torrent(TorrentSource source, std::string destination) = 0;
  virtual Task<Result<Json>> add_torrent(AddRequest request) = 0;
  virtual Task<Result<void>> pause_torrent(std::uint64_t id) = 0;
  virtual Task<Result<void>> resume_torrent(std::uint64_t id) = 0;
  virtual Task<Result<void>> remove_torrent(std::uint64_t id, bool delete_files) = 0;
  virtual Task<Result<Json>> torrent_details(std::uint64_t id) = 0;
  virtual Result<std::string> media_stream_url(std::uint64_t torrent_id, std::uint64_t file_id) = 0;
};

}  // namespace quillbrook::engine
