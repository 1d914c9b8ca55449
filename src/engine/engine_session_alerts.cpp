// What the alert loop's handlers do for the session: listen results, the status cache,
// metadata and selections, the side files, and the answers to waiting removals and reads.

#include "engine/dht_state.hpp"
#include "engine/engine_session.hpp"
#include "engine/engine_session_parts.hpp"
#include "engine/metadata_resolver.hpp"
#include "engine/record_mapping.hpp"
#include "engine/torrent_sources.hpp"

namespace quillbrook::engine {

using namespace session_parts;

void EngineSession::on_listen_result(bool succeeded, int port, lt::error_code) {
  std::shared_ptr<Completion<ListenResult>> waiter;
  {
    std::lock_guard lock(mutex_);
    // A failed port may be reported more than once; only the port being tried counts.
    if (listen_port_tried_ != 0 && port != listen_port_tried_) return;
    waiter = listen_waiter_;
  }
  if (waiter) waiter->complete(ListenResult{succeeded, port});
}

EngineSession::TorrentEntry* EngineSession::find_by_handle(const lt::torrent_handle& handle) {
  auto it = ids_by_handle_.find(handle);
  if (it == ids_by_handle_.end()) return nullptr;
  auto entry = torrents_.find(it->second);
  return entry == torrents_.end() ? nullptr : &entry->second;
}

void EngineSession::store_metainfo(TorrentEntry& entry, const std::optional<std::string>& bytes) {
  // A side file that cannot be written does not stop the torrent; it comes back from
  // its info hash at the next start.
  if (bytes && side_files_.write_metainfo(entry.info_hash, *bytes)) entry.metainfo_stored = true;
}

void EngineSession::flush_bitfield(TorrentEntry& entry) {
  if (!entry.checked) return;
  std::string bytes = encode_bitfield(entry.verified);
  if (bytes != entry.bitfield_on_disk &&
      !side_files_.write_bitfield_bytes(entry.info_hash, bytes)) {
    return;
  }
  entry.bitfield_on_disk = std::move(bytes);
  entry.bitfield_dirty = false;
}

void EngineSession::on_state_update(std::vector<lt::torrent_status> statuses) {
  std::vector<StatusWaiter> waiters;
  {
    std::lock_guard lock(mutex_);
    for (auto& status : statuses) {
      auto it = ids_by_handle_.find(status.handle);
      if (it == ids_by_handle_.end()) continue;  // a hidden torrent of an inspection
      cache_.update(it->second, std::move(status));
    }
    // Every refresh waiting now is answered by this update, also one that asked a
    // moment after the update it answers was made: the figures are as fresh.
    waiters.swap(status_waiters_);
  }
  for (auto& waiter : waiters) waiter.done->complete(true);
}

void EngineSession::on_metadata_received(const lt::torrent_handle& handle) {
  std::string hash;
  try {
    hash = info_hash_text(handle.info_hashes());
  } catch (const std::exception&) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (TorrentEntry* entry = find_by_handle(handle)) {
      // The name comes with the metadata.
      cache_.mark_changed(entry->id);
      try {
        entry->info = handle.torrent_file();
        if (!entry->metainfo_stored)
          store_metainfo(*entry, metainfo_bytes_of(entry->info, entry->persisted.trackers));
        if (entry->selection_pending && entry->info && entry->persisted.only_files) {
          handle.prioritize_files(
              selection_priorities(entry->info->num_files(), *entry->persisted.only_files));
          handle.unset_flags(lt::torrent_flags::upload_mode);
          entry->selection_pending = false;
        }
      } catch (const std::exception&) {
      }
    }
  }
  resolver_->on_metadata(hash, handle);
}

void EngineSession::on_peer_connected(const lt::torrent_handle& handle,
                                      const lt::tcp::endpoint& endpoint) {
  resolver_->on_peer_connected(handle, peer_address_key(endpoint));
}

void EngineSession::on_torrent_checked(const lt::torrent_handle& handle) {
  std::uint64_t id = 0;
  std::string folder;
  bool will_write = false;
  {
    std::lock_guard lock(mutex_);
    TorrentEntry* entry = find_by_handle(handle);
    if (!entry) return;
    try {
      const lt::torrent_status status = handle.status(kStatusFlags);
      if (!status.has_metadata) return;
      entry->verified = to_bools(status.pieces);
      entry->checked = true;
      flush_bitfield(*entry);
      cache_.update(entry->id, status);
      // A torrent that has all it wants writes nothing (it may seed from a read-only
      // folder), and a paused one is looked at again when it is resumed.
      will_write =
          !status.is_finished && !status.errc && !(status.flags & lt::torrent_flags::paused);
    } catch (const std::exception&) {
    }
    id = entry->id;
    folder = entry->persisted.output_folder;
  }
  // The folder is looked at outside the lock: file systems can be slow.
  if (will_write) (void)stop_if_unwritable(id, handle, folder);
}

void EngineSession::on_piece_finished(const lt::torrent_handle& handle, lt::piece_index_t piece) {
  std::lock_guard lock(mutex_);
  TorrentEntry* entry = find_by_handle(handle);
  if (!entry) return;
  if (entry->info)
    cache_.count_verified_piece(entry->id,
                                static_cast<std::uint64_t>(entry->info->piece_size(piece)));
  if (auto waiters = piece_waiters_.find({entry->id, static_cast<int>(piece)});
      waiters != piece_waiters_.end()) {
    for (auto& waiter : waiters->second) waiter->complete(Result<void>{});
  }
  const auto index = static_cast<std::size_t>(static_cast<int>(piece));
  if (entry->checked && index < entry->verified.size()) {
    entry->verified[index] = true;
    entry->bitfield_dirty = true;
    bitfields_dirty_ = true;
  }
}

void EngineSession::on_torrent_finished(const lt::torrent_handle& handle) {
  std::lock_guard lock(mutex_);
  if (TorrentEntry* entry = find_by_handle(handle); entry && entry->bitfield_dirty)
    flush_bitfield(*entry);
}

void EngineSession::on_torrent_paused(const lt::torrent_handle& handle) {
  std::lock_guard lock(mutex_);
  if (TorrentEntry* entry = find_by_handle(handle); entry && entry->bitfield_dirty)
    flush_bitfield(*entry);
}

void EngineSession::on_file_error(const lt::torrent_handle& handle, lt::error_code error) {
  // A write that finds the disk full (or a file at its size limit) does not stop the
  // torrent in the engine: it only stops asking for pieces (upload mode), which shows
  // as a download that never goes on. It is stopped here instead, in its error state
  // with the system's text, until it is resumed.
  if (error != boost::system::errc::no_space_on_device &&
      error != boost::system::errc::file_too_large) {
    return;
  }
  std::lock_guard lock(mutex_);
  TorrentEntry* entry = find_by_handle(handle);
  if (!entry) return;
  entry->stopped_for_space = true;
  cache_.set_stopped_by(entry->id, error.message());
  (void)support::catching([&] {
    handle.unset_flags(lt::torrent_flags::auto_managed);
    handle.pause();
  });
}

void EngineSession::on_torrent_removed(const lt::info_hash_t& hashes) {
  std::shared_ptr<Completion<lt::error_code>> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = removal_waiters_.find(info_hash_text(hashes));
    if (it == removal_waiters_.end()) return;
    waiter = std::move(it->second);
    removal_waiters_.erase(it);
  }
  waiter->complete(lt::error_code());
}

void EngineSession::on_files_deleted(const lt::info_hash_t& hashes, lt::error_code error) {
  std::shared_ptr<Completion<lt::error_code>> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = deletion_waiters_.find(info_hash_text(hashes));
    if (it == deletion_waiters_.end()) return;
    waiter = std::move(it->second);
    deletion_waiters_.erase(it);
  }
  waiter->complete(error);
}

std::chrono::steady_clock::time_point EngineSession::on_tick(
    std::chrono::steady_clock::time_point now) {
  bool restore_answered = false;
  {
    std::lock_guard lock(mutex_);
    restore_answered = restore_ && restore_->unanswered == 0;
  }
  if (restore_answered) finish_restore();
  auto next = std::chrono::steady_clock::time_point::max();
  std::vector<StatusWaiter> expired;
  {
    std::lock_guard lock(mutex_);
    // Verified pieces reach ".bitv" at most every kBitfieldFlushInterval.
    if (bitfields_dirty_ && now >= next_bitfield_flush_) {
      next_bitfield_flush_ = now + kBitfieldFlushInterval;
      bitfields_dirty_ = false;
      for (auto& [id, entry] : torrents_) {
        if (entry.bitfield_dirty) flush_bitfield(entry);
        bitfields_dirty_ = bitfields_dirty_ || entry.bitfield_dirty;  // a failed write
      }
    }
    if (bitfields_dirty_) next = std::min(next, next_bitfield_flush_);
    // A state update that never comes (an alert the engine dropped) does not hold a
    // refresh longer than its limit.
    std::erase_if(status_waiters_, [&](StatusWaiter& waiter) {
      if (waiter.limit > now) return false;
      expired.push_back(std::move(waiter));
      return true;
    });
    for (const auto& waiter : status_waiters_) next = std::min(next, waiter.limit);
  }
  for (auto& waiter : expired) waiter.done->complete(false);
  bool retry_database = false;
  {
    std::lock_guard lock(mutex_);
    retry_database = database_unsaved_ && now >= next_database_retry_;
  }
  if (retry_database) {
    // Unreported: the change that could not be stored was reported when it was made.
    std::lock_guard save_lock(save_mutex_);
    (void)write_database();
  }
  {
    std::lock_guard lock(mutex_);
    if (database_unsaved_) next = std::min(next, next_database_retry_);
  }
  if (dht_folder_) {
    if (now >= next_dht_save_) {
      next_dht_save_ = now + kDhtSaveInterval;
      save_dht_state(*session_, *dht_folder_);
    }
    next = std::min(next, next_dht_save_);
  }
  return next;
}

}  // namespace quillbrook::engine
