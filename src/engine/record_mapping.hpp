#pragma once
// libtorrent's figures turned into the torrent records of torrent_records.hpp.

#include <cstdint>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/torrent_records.hpp"

namespace quillbrook::engine {

// 40 lower-case hexadecimal digits: the v1 hash, or the truncated v2 hash of a v2-only
// torrent. Stable while a magnet's metadata arrives.
std::string info_hash_text(const lt::info_hash_t& hashes);

// The file list; `only_files` marks the chosen positions (nullopt: every file).
std::vector<TorrentFileEntry> file_entries(
    const lt::torrent_info& info, const std::optional<std::vector<std::uint64_t>>& only_files);

// Bytes of verified pieces per file, in file-list order.
std::vector<std::uint64_t> file_progress_of(const lt::torrent_info& info,
                                            const lt::typed_bitfield<lt::piece_index_t>& pieces);

// What the engine's figures leave out and we count ourselves from piece_finished_alert.
struct VerifiedPieceCounts {
  std::uint64_t bytes = 0;
  std::uint64_t pieces = 0;
};

// Bytes of the chosen files: verified so far and in all.
struct SelectedBytes {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
SelectedBytes selected_bytes(const lt::torrent_info& info,
                             const std::vector<std::uint64_t>& file_progress,
                             const std::optional<std::vector<std::uint64_t>>& only_files);

TransferStats transfer_stats(const lt::torrent_status& status,
                             std::vector<std::uint64_t> file_progress, VerifiedPieceCounts verified,
                             SelectedBytes selected);

// Only peers with a completed handshake (the live ones) are listed.
PeerTable peer_table(const std::vector<lt::peer_info>& peers);
std::string peer_address_key(const lt::tcp::endpoint& endpoint);

// File priorities: the chosen positions at the default priority, every other file off.
// Positions outside the file list are ignored.
std::vector<lt::download_priority_t> selection_priorities(
    int file_count, const std::vector<std::uint64_t>& only_files);

}  // namespace quillbrook::engine
