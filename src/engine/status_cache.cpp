/*
 * Keeps one Entry per torrent id behind one mutex, with the last status, the per-file progress and
 * selected bytes derived from it, and our own stop reason and verified-piece counts. Changes add
 * the id to changed_, which take_changed drains. update and set_selection recompute the selected
 * bytes through refresh_selected, which runs with the lock already held. stats combines an entry's
 * parts through transfer_stats and lets stopped_by override the state.
 */
#include "engine/status_cache.hpp"

namespace quillbrook::engine {

void StatusCache::update(std::uint64_t id, lt::torrent_status status) {
  std::lock_guard lock(mutex_);
  changed_.insert(id);
  Entry& entry = entries_[id];
  const auto info = status.torrent_file.lock();
  // Files are known only while the weak torrent_file pointer still locks and the status has
  // metadata.
  const bool has_files = info && status.has_metadata;
  // The first status in any state other than checking_resume_data drops the stored pieces;
  // progress_pieces becomes -1, which never equals num_pieces, so the next branch recomputes from
  // the engine's bitfield.
  if (entry.stored_pieces && status.state != lt::torrent_status::checking_resume_data) {
    entry.stored_pieces.reset();
    entry.progress_pieces = -1;
  }
  if (has_files && entry.stored_pieces) {
    entry.file_progress = file_progress_of(*info, *entry.stored_pieces);
  } else if (has_files &&
             (status.num_pieces != entry.progress_pieces ||
              entry.file_progress.size() != static_cast<std::size_t>(info->num_files()))) {
    entry.file_progress = file_progress_of(*info, status.pieces);
    entry.progress_pieces = status.num_pieces;
  } else if (!has_files) {
    entry.file_progress.clear();
    entry.progress_pieces = -1;
  }
  entry.status = std::move(status);
  refresh_selected(entry);
}

void StatusCache::set_selection(std::uint64_t id,
                                std::optional<std::vector<std::uint64_t>> only_files) {
  std::lock_guard lock(mutex_);
  changed_.insert(id);
  // entries_[id] creates the entry, so a selection set before the first status is kept.
  Entry& entry = entries_[id];
  entry.only_files = std::move(only_files);
  refresh_selected(entry);
}

void StatusCache::refresh_selected(Entry& entry) {
  const auto info = entry.status.torrent_file.lock();
  entry.selected = info && entry.status.has_metadata
                       ? selected_bytes(*info, entry.file_progress, entry.only_files)
                       : SelectedBytes{};
}

void StatusCache::set_stored_pieces(std::uint64_t id,
                                    lt::typed_bitfield<lt::piece_index_t> pieces) {
  std::lock_guard lock(mutex_);
  changed_.insert(id);
  // Progress is not recomputed here; the next update uses these pieces.
  entries_[id].stored_pieces = std::move(pieces);
}

void StatusCache::set_stopped_by(std::uint64_t id, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // Unlike the setters above, an unknown id is ignored and not marked changed.
  if (it == entries_.end()) return;
  changed_.insert(id);
  it->second.stopped_by = std::move(error);
}

void StatusCache::count_verified_piece(std::uint64_t id, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  changed_.insert(id);
  it->second.verified.bytes += bytes;
  ++it->second.verified.pieces;
}

void StatusCache::erase(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Erased ids are still reported, so the list can drop their elements.
  changed_.insert(id);
  entries_.erase(id);
}

void StatusCache::mark_changed(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  changed_.insert(id);
}

std::vector<std::uint64_t> StatusCache::take_changed() {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> ids(changed_.begin(), changed_.end());
  // Copying and clearing under the same lock means no change made between the two steps is lost.
  changed_.clear();
  return ids;
}

std::optional<lt::torrent_status> StatusCache::status(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.status;
}

std::optional<TransferStats> StatusCache::stats(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  TransferStats stats = transfer_stats(it->second.status, it->second.file_progress,
                                       it->second.verified, it->second.selected);
  // Our own reason comes first: a torrent stopped for a full disk may also meet the
  // engine's own error for the writes that did not reach the disk.
  if (it->second.stopped_by) {
    stats.state = TransferState::Error;
    stats.error = it->second.stopped_by;
    stats.live.reset();
  }
  return stats;
}

}  // namespace quillbrook::engine
