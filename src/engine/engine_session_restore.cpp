// Bringing back the torrents of "session.json" at start, from their side files.

#include "engine/engine_session.hpp"
#include "engine/engine_session_parts.hpp"
#include "engine/record_mapping.hpp"
#include "engine/torrent_sources.hpp"

namespace quillbrook::engine {

using namespace session_parts;

void EngineSession::restore(const SessionDatabase& database) {
  for (const auto& [id, stored] : database.torrents) {
    // A torrent that cannot come back is left out; the start goes on without it.
    restore_one(id, stored);
    std::lock_guard lock(mutex_);
    next_id_ = std::max(next_id_, id + 1);
  }
}

bool EngineSession::restore_one(std::uint64_t id, const PersistedTorrent& stored) {
  lt::add_torrent_params params;
  std::shared_ptr<const lt::torrent_info> info;
  if (auto bytes = side_files_.read_metainfo(stored.info_hash)) {
    auto parsed = parse_source(commands::TorrentSourceKind::File, *bytes);
    if (parsed && parsed->info_hash == stored.info_hash) {
      params = std::move(parsed->params);
      info = params.ti;
    }
  }
  if (!info) {
    // Without metainfo the torrent comes back as a magnet link of its info hash and
    // trackers, and its metadata comes from peers.
    auto hash = sha1_from_hex(stored.info_hash);
    if (!hash) return false;
    params = lt::add_torrent_params();
    params.info_hashes.v1 = *hash;
  }
  params.trackers = stored.trackers;
  params.tracker_tiers.clear();
  params.save_path = stored.output_folder;
  params.flags = kTorrentFlags;
  if (stored.is_paused) params.flags |= lt::torrent_flags::paused;
  std::optional<std::string> bitfield;
  if (info) {
    // libtorrent trusts these pieces only after its fast-resume check against the
    // files on disk; when they disagree it checks the data in full. Until then they
    // are the torrent's progress.
    const auto pieces = static_cast<std::size_t>(info->num_pieces());
    bitfield = side_files_.read_bitfield_bytes(stored.info_hash, pieces);
    if (bitfield) {
      params.have_pieces = to_bitfield(decode_bitfield(*bitfield, pieces));
      cache_.set_stored_pieces(id, params.have_pieces);
    }
  }
  bool selection_pending = false;
  if (stored.only_files) {
    if (info) {
      params.file_priorities = selection_priorities(info->num_files(), *stored.only_files);
    } else {
      params.flags |= lt::torrent_flags::upload_mode;
      selection_pending = true;
    }
  }
  // Held from the add to the registration, so that no alert of the new torrent is
  // handled before it is known.
  std::lock_guard lock(mutex_);
  auto handle = add_to_session(std::move(params));
  if (!handle) {
    cache_.erase(id);
    return false;
  }
  TorrentEntry& entry = register_torrent(id, *handle, stored.info_hash, stored, info);
  entry.selection_pending = selection_pending;
  entry.metainfo_stored = info != nullptr;
  entry.bitfield_on_disk = std::move(bitfield);
  return true;
}

}  // namespace quillbrook::engine
