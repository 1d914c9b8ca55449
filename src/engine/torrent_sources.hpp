#pragma once
// Metainfo bytes and magnet links turned into libtorrent's add parameters, and the
// metainfo bytes of a torrent whose metadata came from peers.

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/torrent_engine.hpp"
#include "support/error.hpp"

namespace quillbrook::engine {

struct ParsedSource {
  lt::add_torrent_params params;
  // The metainfo bytes as given, for a .torrent source.
  std::optional<std::string> metainfo;
  std::string info_hash;
};

// `content` is the metainfo bytes of a "file" source or the trimmed magnet link. The
// error is the engine's own text.
support::Result<ParsedSource> parse_source(TorrentSourceKind kind, const std::string& content);

// Bencoded metainfo of the torrent with its trackers; nullopt when it cannot be written.
std::optional<std::string> metainfo_bytes_of(const std::shared_ptr<const lt::torrent_info>& info,
                                             const std::vector<std::string>& trackers);

// The tracker URLs of add parameters, in tier order.
std::vector<std::string> trackers_of(const lt::add_torrent_params& params);

}  // namespace quillbrook::engine
