#include "engine/record_mapping.hpp"

#include <algorithm>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hex.hpp>

#include "support/utf8.hpp"

namespace quillbrook::engine {

namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool is_selected(const std::optional<std::vector<std::uint64_t>>& only_files, std::uint64_t index) {
  return !only_files || std::ranges::find(*only_files, index) != only_files->end();
}

}  // namespace

std::string info_hash_text(const lt::info_hash_t& hashes) {
  if (hashes.has_v1()) return lt::aux::to_hex(hashes.v1);
  return lt::aux::to_hex(hashes.get_best());
}

std::vector<TorrentFileEntry> file_entries(
    const lt::torrent_info& info, const std::optional<std::vector<std::uint64_t>>& only_files) {
  const lt::file_storage& files = info.files();
  std::vector<TorrentFileEntry> entries;
  entries.reserve(static_cast<std::size_t>(files.num_files()));
  const std::string root = info.name();
  for (const lt::file_index_t index : files.file_range()) {
    TorrentFileEntry entry;
    const auto position = static_cast<std::uint64_t>(static_cast<int>(index));
    std::vector<std::string> components = split_path(files.file_path(index));
    if (components.size() > 1) {
      // A folder torrent's paths start with the torrent's own name, which is not part
      // of a file's path inside the torrent (the metainfo's "path" list).
      if (components.front() == root) components.erase(components.begin());
    } else {
      // A single-file torrent's one path is its name. A folder torrent that holds one
      // file is not one: its file keeps its own path.
      components = {root.empty() ? std::string("torrent-content") : root};
    }
    std::string name;
    for (const auto& part : components) name += (name.empty() ? "" : "/") + part;
    if (!support::is_valid_utf8(name)) {
      entry.name = "<INVALID NAME>";
    } else {
      entry.name = std::move(name);
      entry.components = std::move(components);
    }
    entry.length = static_cast<std::uint64_t>(files.file_size(index));
    entry.included = is_selected(only_files, position);
    const auto flags = files.file_flags(index);
    entry.attributes = {
        .executable = bool(flags & lt::file_storage::flag_executable),
        .hidden = bool(flags & lt::file_storage::flag_hidden),
        .padding = bool(flags & lt::file_storage::flag_pad_file),
        .symlink = bool(flags & lt::file_storage::flag_symlink),
    };
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::uint64_t> file_progress_of(const lt::torrent_info& info,
                                            const lt::typed_bitfield<lt::piece_index_t>& pieces) {
  const lt::file_storage& files = info.files();
  std::vector<std::uint64_t> progress(static_cast<std::size_t>(files.num_files()), 0);
  const std::int64_t piece_length = files.piece_length();
  if (pieces.empty() || piece_length <= 0) return progress;
  for (const lt::file_index_t index : files.file_range()) {
    const std::int64_t offset = files.file_offset(index);
    const std::int64_t size = files.file_size(index);
    if (size <= 0) continue;
    std::uint64_t done = 0;
    const std::int64_t first = offset / piece_length;
    const std::int64_t last = (offset + size - 1) / piece_length;
    for (std::int64_t piece = first; piece <= last && piece < pieces.size(); ++piece) {
      if (!pieces.get_bit(lt::piece_index_t(static_cast<int>(piece)))) continue;
      const std::int64_t start = std::max(offset, piece * piece_length);
      const std::int64_t end = std::min(offset + size, (piece + 1) * piece_length);
      done += static_cast<std::uint64_t>(end - start);
    }
    progress[static_cast<std::size_t>(static_cast<int>(index))] = done;
  }
  return progress;
}

namespace {

TransferState state_of(const lt::torrent_status& status) {
  if (status.errc) return TransferState::Error;
  if (status.flags & lt::torrent_flags::paused) return TransferState::Paused;
  if (!status.has_metadata || status.state == lt::torrent_status::checking_files ||
      status.state == lt::torrent_status::checking_resume_data ||
      status.state == lt::torrent_status::downloading_metadata) {
    return TransferState::Initializing;
  }
  return TransferState::Live;
}

std::uint64_t count(int value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0; }
std::uint64_t count(std::int64_t value) {
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

constexpr double kMebibyte = 1024.0 * 1024.0;

LiveTransferStats live_stats(const lt::torrent_status& status, VerifiedPieceCounts verified,
                             SelectedBytes selected) {
  LiveTransferStats live;
  TransferCounters& counters = live.snapshot;
  // Bytes and pieces that arrived from peers and passed the hash check since the
  // torrent joined this session (pieces found on disk by a check are not counted).
  counters.downloaded_and_checked_bytes = verified.bytes;
  counters.downloaded_and_checked_pieces = verified.pieces;
  // Payload bytes received from peers this session, also those that failed the hash
  // check or arrived twice.
  counters.fetched_bytes = count(status.total_payload_download);
  // Payload bytes sent to peers this session.
  counters.uploaded_bytes = count(status.total_payload_upload);
  // Time the torrent has spent downloading (active and not yet finished).
  const auto downloading = status.active_duration - status.finished_duration;
  counters.total_piece_download_ms =
      downloading.count() > 0 ? static_cast<std::uint64_t>(downloading.count()) * 1000 : 0;

  PeerStateCounts& peers = counters.peer_stats;
  // Connected peers with a completed handshake.
  peers.live = count(status.num_peers);
  // Connections still being set up (half-open or in the handshake).
  peers.connecting = count(status.num_connections - status.num_peers);
  // Known peers that are candidates for a connection attempt.
  peers.queued = count(status.connect_candidates);
  // Every peer the torrent knows of (connected, candidates, failed and banned ones).
  peers.seen = count(status.list_peers);
  // Known peers that are neither connected, connecting nor candidates: failed or banned.
  peers.dead = count(status.list_peers - status.num_connections - status.connect_candidates);
  // Connected seeds while we are finished: peers we have nothing to fetch from.
  peers.not_needed = status.is_finished ? count(status.num_seeds) : 0;
  // libtorrent does not take pieces away from slow peers; there is no such figure.
  peers.steals = 0;

  live.download_speed.mbps = status.download_payload_rate / kMebibyte;
  live.upload_speed.mbps = status.upload_payload_rate / kMebibyte;
  const std::uint64_t remaining =
      selected.total > selected.done ? selected.total - selected.done : 0;
  if (remaining == 0) {
    live.time_remaining = DurationValue{};
  } else if (status.download_payload_rate > 0) {
    live.time_remaining =
        DurationValue::from_seconds(static_cast<double>(remaining) / status.download_payload_rate);
  }
  if (verified.pieces > 0) {
    live.average_piece_download_time =
        DurationValue::from_seconds(static_cast<double>(counters.total_piece_download_ms) / 1000.0 /
                                    static_cast<double>(verified.pieces));
  }
  return live;
}

}  // namespace

SelectedBytes selected_bytes(const lt::torrent_info& info,
                             const std::vector<std::uint64_t>& file_progress,
                             const std::optional<std::vector<std::uint64_t>>& only_files) {
  SelectedBytes bytes;
  const lt::file_storage& files = info.files();
  for (const lt::file_index_t index : files.file_range()) {
    const auto position = static_cast<std::size_t>(static_cast<int>(index));
    if (files.pad_file_at(index) || !is_selected(only_files, position)) continue;
    bytes.total += static_cast<std::uint64_t>(files.file_size(index));
    if (position < file_progress.size()) bytes.done += file_progress[position];
  }
  return bytes;
}

TransferStats transfer_stats(const lt::torrent_status& status,
                             std::vector<std::uint64_t> file_progress, VerifiedPieceCounts verified,
                             SelectedBytes selected) {
  TransferStats stats;
  stats.state = state_of(status);
  if (status.errc) stats.error = status.errc.message();
  stats.file_progress = std::move(file_progress);
  // Verified bytes of the chosen files, out of the chosen files' total (libtorrent's
  // own wanted figures count whole pieces, also the parts of unchosen files in them).
  stats.progress_bytes = selected.done;
  stats.total_bytes = selected.total;
  // Bytes uploaded over the torrent's time in this session.
  stats.uploaded_bytes = count(status.all_time_upload);
  stats.finished = status.has_metadata && status.is_finished;
  if (stats.state == TransferState::Live) stats.live = live_stats(status, verified, selected);
  return stats;
}

std::string peer_address_key(const lt::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return engine::peer_address_key(address.to_string(), address.is_v6(), endpoint.port());
}

PeerTable peer_table(const std::vector<lt::peer_info>& peers) {
  PeerTable table;
  constexpr std::int64_t kBlockSize = 16 * 1024;
  for (const lt::peer_info& peer : peers) {
    if (peer.flags & (lt::peer_info::connecting | lt::peer_info::handshake)) continue;
    PeerActivityCounters counters;
    const bool outgoing = bool(peer.flags & lt::peer_info::local_connection);
    // The connection was opened by the peer.
    counters.incoming_connections = outgoing ? 0 : 1;
    // Payload bytes received from this peer over the connection.
    counters.fetched_bytes = count(peer.total_download);
    // libtorrent keeps no time spent connecting per peer.
    counters.total_time_connecting_ms = 0;
    // Failed attempts to reach the peer, plus the one that made this connection when
    // it was ours.
    counters.connection_attempts =
        static_cast<std::uint32_t>(count(peer.failcount) + (outgoing ? 1 : 0));
    // The peer is connected now.
    counters.connections = 1;
    // Failed connection attempts plus pieces from it that failed the hash check.
    counters.errors = static_cast<std::uint32_t>(count(peer.failcount) + count(peer.num_hashfails));
    // Payload received counted in 16 KiB blocks, the unit of a request.
    counters.fetched_chunks = static_cast<std::uint32_t>(count(peer.total_download) / kBlockSize);
    // libtorrent does not attribute verified pieces or their download time to peers,
    // nor does it take pieces from one peer to give to another.
    counters.downloaded_and_checked_pieces = 0;
    counters.total_piece_download_ms = 0;
    counters.times_stolen_from_me = 0;
    counters.times_i_stole = 0;
    table.peers[peer_address_key(peer.ip)] = PeerEntry{counters, "live"};
  }
  return table;
}

std::vector<lt::download_priority_t> selection_priorities(
    int file_count, const std::vector<std::uint64_t>& only_files) {
  std::vector<lt::download_priority_t> priorities(static_cast<std::size_t>(std::max(file_count, 0)),
                                                  lt::dont_download);
  for (const std::uint64_t index : only_files) {
    if (index < priorities.size()) priorities[index] = lt::default_priority;
  }
  return priorities;
}

}  // namespace quillbrook::engine
