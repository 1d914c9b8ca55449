// Bringing back the torrents of "session.json" at start, from their side files. The
// side files are read and the metainfo parsed on the blocking pool, then every torrent
// is handed to the engine in one batch of asynchronous adds; the alert loop registers
// each as its add is answered. The start answers before that: the window and the page
// need not wait for it, and restored() tells when the whole set is there.

#include <boost/asio/post.hpp>

#include "engine/engine_session.hpp"
#include "engine/engine_session_parts.hpp"
#include "engine/record_mapping.hpp"
#include "engine/torrent_sources.hpp"

namespace quillbrook::engine {

using namespace session_parts;

namespace {
// Stored torrents per job on the blocking pool: enough to outweigh the hand-over.
constexpr std::size_t kRestoreJobSize = 32;
}  // namespace

support::Task<void> EngineSession::restored() {
  auto self = shared_from_this();
  std::shared_ptr<Completion<bool>> done;
  {
    std::lock_guard lock(mutex_);
    if (restored_) co_return;
    done = std::make_shared<Completion<bool>>();
    restore_waiters_.push_back(done);
  }
  co_await done->wait();
}

void EngineSession::wait_until_restored() const {
  std::unique_lock lock(mutex_);
  restored_changed_.wait(lock, [this] { return restored_; });
}

void EngineSession::begin_restore(SessionDatabase database) {
  auto restore = std::make_unique<Restore>();
  restore->slots.reserve(database.torrents.size());
  Restore* batch = restore.get();
  std::size_t jobs = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, stored] : database.torrents) {
      // New ids come above every stored one, also one that does not come back.
      next_id_ = std::max(next_id_, id + 1);
      restore->slots.push_back(RestoreSlot{.id = id, .stored = std::move(stored)});
    }
    if (restore->slots.empty()) {
      restored_ = true;
      return;
    }
    jobs = (restore->slots.size() + kRestoreJobSize - 1) / kRestoreJobSize;
    restore->unprepared_jobs = jobs;
    // The sender's own share, until it has handed over every add: the loop must not
    // take the restore for answered while its torrents are still being prepared.
    restore->unanswered = 1;
    restore_ = std::move(restore);
  }
  // Each job holds the session while it runs; one that finds it gone does nothing.
  std::weak_ptr<EngineSession> weak = weak_from_this();
  for (std::size_t job = 0; job < jobs; ++job) {
    const std::size_t first = job * kRestoreJobSize;
    const std::size_t last = std::min(first + kRestoreJobSize, batch->slots.size());
    boost::asio::post(support::Runtime::shared().blocking_pool(), [weak, batch, first, last] {
      auto self = weak.lock();
      if (!self) return;
      for (std::size_t i = first; i < last; ++i) self->prepare_restore(batch->slots[i]);
      if (batch->unprepared_jobs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        self->add_restored(*batch);
    });
  }
}

void EngineSession::prepare_restore(RestoreSlot& slot) const {
  const PersistedTorrent& stored = slot.stored;
  lt::add_torrent_params params;
  std::shared_ptr<const lt::torrent_info> info;
  if (auto bytes = side_files_.read_metainfo(stored.info_hash)) {
    auto parsed = parse_source(TorrentSourceKind::File, *bytes);
    if (parsed && parsed->info_hash == stored.info_hash) {
      params = std::move(parsed->params);
      info = params.ti;
    }
  }
  if (!info) {
    // Without metainfo the torrent comes back as a magnet link of its info hash and
    // trackers, and its metadata comes from peers.
    auto hash = sha1_from_hex(stored.info_hash);
    if (!hash) return;
    params = lt::add_torrent_params();
    params.info_hashes.v1 = *hash;
  }
  params.trackers = stored.trackers;
  params.tracker_tiers.clear();
  params.save_path = stored.output_folder;
  params.flags = kTorrentFlags;
  if (stored.is_paused) params.flags |= lt::torrent_flags::paused;
  if (info) {
    // libtorrent trusts these pieces only after its fast-resume check against the
    // files on disk; when they disagree it checks the data in full. Until then they
    // are the torrent's progress.
    const auto pieces = static_cast<std::size_t>(info->num_pieces());
    slot.bitfield_bytes = side_files_.read_bitfield_bytes(stored.info_hash, pieces);
    if (slot.bitfield_bytes) {
      params.have_pieces = to_bitfield(decode_bitfield(*slot.bitfield_bytes, pieces));
      slot.stored_pieces = params.have_pieces;
    }
  }
  if (stored.only_files) {
    if (info) {
      params.file_priorities = selection_priorities(info->num_files(), *stored.only_files);
    } else {
      params.flags |= lt::torrent_flags::upload_mode;
      slot.selection_pending = true;
    }
  }
  slot.held_back = hold_back_unchosen(params);
  slot.params = std::move(params);
  slot.info = std::move(info);
  slot.ready = true;
}

void EngineSession::add_restored(Restore& restore) {
  std::size_t ready = 0;
  for (const RestoreSlot& slot : restore.slots) ready += slot.ready ? 1 : 0;
  {
    // The lock also hands the prepared slots over to the alert loop.
    std::lock_guard lock(mutex_);
    restore.unanswered += ready;
  }
  // In id order, as the engine takes them: of two with one info hash the first stays.
  for (RestoreSlot& slot : restore.slots) {
    if (!slot.ready) continue;
    slot.params.userdata = lt::client_data_t(&slot);
    auto added = support::catching([&] { session_->async_add_torrent(std::move(slot.params)); });
    if (!added) {
      std::lock_guard lock(mutex_);
      --restore.unanswered;
    }
  }
  {
    // The sender's share: the batch outlives its last add.
    std::lock_guard lock(mutex_);
    --restore.unanswered;
  }
  // The loop finishes the restore once every add is answered.
  router_->wake();
}

void EngineSession::on_torrent_added(const lt::torrent_handle& handle, lt::client_data_t userdata,
                                     lt::error_code error) {
  // Only the restore's adds carry a slot; our other adds register their torrent
  // themselves, and an inspection's hidden torrent is none of ours.
  RestoreSlot* slot = userdata.get<RestoreSlot>();
  if (!slot) return;
  std::lock_guard lock(mutex_);
  if (!restore_) return;
  --restore_->unanswered;
  // A torrent that cannot be re-added is left out; the start goes on without it.
  if (error || !handle.is_valid()) return;
  if (slot->stored_pieces) cache_.set_stored_pieces(slot->id, std::move(*slot->stored_pieces));
  std::string hash = slot->stored.info_hash;
  TorrentEntry& entry =
      register_torrent(slot->id, handle, std::move(hash), std::move(slot->stored), slot->info);
  entry.selection_pending = slot->selection_pending;
  entry.metainfo_stored = slot->info != nullptr;
  entry.bitfield_on_disk = std::move(slot->bitfield_bytes);
  if (!slot->held_back.empty())
    (void)support::catching([&] { release_unchosen(handle, std::move(slot->held_back)); });
}

void EngineSession::finish_restore() {
  // One query for every torrent's status, in place of a round trip to the engine's
  // thread for each. Taken on the alert loop, so that the handlers of alerts that come
  // after it (a check that ended) leave their newer status in the cache.
  std::vector<lt::torrent_status> statuses;
  (void)support::catching([&] {
    session_->get_torrent_status(
        &statuses, [](const lt::torrent_status&) { return true; }, kStatusFlags);
  });
  std::vector<std::shared_ptr<Completion<bool>>> waiters;
  {
    std::lock_guard lock(mutex_);
    for (auto& status : statuses) {
      auto it = ids_by_handle_.find(status.handle);
      if (it != ids_by_handle_.end()) cache_.update(it->second, std::move(status));
    }
    restore_.reset();
    restored_ = true;
    waiters.swap(restore_waiters_);
  }
  restored_changed_.notify_all();
  for (auto& waiter : waiters) waiter->complete(true);
}

}  // namespace quillbrook::engine
