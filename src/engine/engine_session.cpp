#include "engine/engine_session.hpp"

#include <algorithm>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session_handle.hpp>

#include "engine/dht_state.hpp"
#include "engine/engine_session_parts.hpp"
#include "engine/output_folder_check.hpp"
#include "engine/record_mapping.hpp"
#include "engine/session_settings.hpp"
#include "engine/torrent_sources.hpp"
#include "support/json_reader.hpp"
#include "support/utf8.hpp"

namespace quillbrook::engine {

using namespace session_parts;

Error EngineSession::not_found(std::uint64_t id) {
  return Error("torrent " + std::to_string(id) + " not found");
}

EngineSession::EngineSession(EngineSessionOptions options)
    : options_(std::move(options)), side_files_(options_.session_folder) {
  if (options_.dht) dht_folder_ = dht_state_folder(options_);
  listen_waiter_ = std::make_shared<Completion<ListenResult>>();
  // Port 0 leaves the choice to the system: one port, chosen here, for every local
  // address the engine listens on.
  const std::uint16_t first = listening_port_range(options_.listening_port).first;
  const std::uint16_t port = first == 0 ? system_chosen_port() : first;
  listen_port_tried_ = port;
  session_ = std::make_unique<lt::session>(make_session_params(options_, port));
  resolver_ = std::make_unique<MetadataResolver>(*session_);
  next_dht_save_ = std::chrono::steady_clock::now() + kDhtSaveInterval;
  router_ = std::make_unique<AlertRouter>(*session_, *this);
  router_->start();
}

EngineSession::~EngineSession() {
  router_->stop();
  resolver_->fail_all("the engine session stopped");
  std::vector<std::shared_ptr<Completion<bool>>> restore_waiters;
  {
    std::lock_guard lock(mutex_);
    // A restore cut short by the end answers its waiters all the same.
    restore_.reset();
    restored_ = true;
    restore_waiters.swap(restore_waiters_);
    for (auto& [id, entry] : torrents_) {
      if (entry.bitfield_dirty) flush_bitfield(entry);
    }
    for (auto* waiters : {&removal_waiters_, &deletion_waiters_}) {
      for (auto& [hash, waiter] : *waiters)
        waiter->complete(lt::error_code(boost::asio::error::operation_aborted));
      waiters->clear();
    }
    if (listen_waiter_) listen_waiter_->complete(ListenResult{});
    for (auto& waiter : status_waiters_) waiter.done->complete(false);
    status_waiters_.clear();
    for (auto& [key, waiters] : piece_waiters_) {
      for (auto& waiter : waiters) waiter->complete(fail("the engine session stopped"));
    }
    piece_waiters_.clear();
  }
  restored_changed_.notify_all();
  for (auto& waiter : restore_waiters) waiter->complete(false);
  if (dht_folder_) save_dht_state(*session_, *dht_folder_);
  session_.reset();
}

Task<Result<std::shared_ptr<EngineSession>>> EngineSession::start(EngineSessionOptions options) {
  std::shared_ptr<EngineSession> self(new EngineSession(std::move(options)));
  // The listener comes first, then the stored torrents: with no free port the start
  // fails on that, whatever "session.json" holds.
  auto listening = co_await self->listen_in_range();
  if (!listening) co_return fail(std::move(listening.error()));
  auto database = load_session_database(self->options_.session_folder);
  if (!database) co_return fail(std::move(database.error()));
  self->begin_restore(std::move(*database));
  co_return self;
}

Task<Result<void>> EngineSession::listen_in_range() {
  const PortRange range = listening_port_range(options_.listening_port);
  std::shared_ptr<Completion<ListenResult>> waiter;
  {
    std::lock_guard lock(mutex_);
    waiter = listen_waiter_;
  }
  for (unsigned port = range.first;; ++port) {
    if (port != range.first) {
      {
        std::lock_guard lock(mutex_);
        waiter = listen_waiter_ = std::make_shared<Completion<ListenResult>>();
        listen_port_tried_ = static_cast<int>(port);
      }
      lt::settings_pack pack;
      pack.set_str(lt::settings_pack::listen_interfaces,
                   listen_interfaces_for(static_cast<std::uint16_t>(port)));
      session_->apply_settings(std::move(pack));
    }
    const ListenResult result = co_await waiter->wait();
    if (result.succeeded) {
      std::lock_guard lock(mutex_);
      listen_waiter_.reset();
      listen_port_ = static_cast<std::uint16_t>(result.port);
      co_return Result<void>{};
    }
    if (port >= range.last) break;
  }
  co_return fail(
      Error("no free TCP ports in range " + range.text()).context("error listening on TCP"));
}

Result<lt::torrent_handle> EngineSession::add_to_session(lt::add_torrent_params params) {
  std::vector<lt::download_priority_t> selection = hold_back_unchosen(params);
  return support::catching([&] {
    lt::torrent_handle handle = session_->add_torrent(std::move(params));
    if (!selection.empty()) release_unchosen(handle, std::move(selection));
    return handle;
  });
}

EngineSession::TorrentEntry& EngineSession::register_torrent(
    std::uint64_t id, lt::torrent_handle handle, std::string info_hash, PersistedTorrent persisted,
    std::shared_ptr<const lt::torrent_info> info) {
  TorrentEntry& entry = torrents_[id];
  entry.id = id;
  entry.handle = handle;
  entry.info_hash = info_hash;
  entry.persisted = persisted;
  entry.info = std::move(info);
  ids_by_handle_[handle] = id;
  ids_by_hash_[info_hash] = id;
  database_.torrents[id] = std::move(persisted);
  cache_.set_selection(id, entry.persisted.only_files);
  return entry;
}

Result<void> EngineSession::write_database() {
  SessionDatabase copy;
  {
    std::lock_guard lock(mutex_);
    copy = database_;
  }
  auto written = save_session_database(options_.session_folder, copy);
  std::lock_guard lock(mutex_);
  // A change made meanwhile is written by its own save, which waits for this one.
  database_unsaved_ = !written;
  if (!written) next_database_retry_ = std::chrono::steady_clock::now() + kDatabaseRetryInterval;
  return written;
}

void EngineSession::save_database() {
  Result<void> written;
  {
    std::lock_guard save_lock(save_mutex_);
    written = write_database();
  }
  if (written) return;
  // The change stands and the previous file stays in place until a write succeeds;
  // the loop takes the retry into its schedule.
  router_->wake();
  if (options_.report_error) options_.report_error(written.error());
}

void EngineSession::drop_entry(std::uint64_t id) {
  auto it = torrents_.find(id);
  if (it == torrents_.end()) return;
  TorrentEntry& entry = it->second;
  ids_by_handle_.erase(entry.handle);
  ids_by_hash_.erase(entry.info_hash);
  if (entry.checked_pieces) entry.checked_pieces->retire();
  side_files_.remove(entry.info_hash);
  database_.torrents.erase(id);
  cache_.erase(id);
  fail_piece_waiters(id, not_found(id).outermost());
  torrents_.erase(it);
}

AddTorrentResult EngineSession::add_result(
    std::optional<std::uint64_t> id, const std::string& info_hash,
    const std::shared_ptr<const lt::torrent_info>& info, std::string output_folder,
    const std::optional<std::vector<std::uint64_t>>& only_files,
    std::optional<std::vector<std::string>> seen_peers) const {
  AddTorrentResult result;
  result.id = id;
  result.details.id = id;
  result.details.info_hash = info_hash;
  if (info) result.details.name = info->name();
  result.details.output_folder = output_folder;
  result.details.files = info ? file_entries(*info, only_files) : std::vector<TorrentFileEntry>{};
  result.output_folder = std::move(output_folder);
  result.seen_peers = std::move(seen_peers);
  return result;
}

Result<AddTorrentResult> EngineSession::add(TorrentSourceKind kind, const std::string& content,
                                            std::string output_folder,
                                            std::optional<std::vector<std::uint64_t>> only_files) {
  auto parsed = parse_source(kind, content);
  if (!parsed) return fail(std::move(parsed.error()).context("error adding torrent"));
  const std::string hash = parsed->info_hash;
  lt::add_torrent_params& params = parsed->params;
  std::optional<std::string> metainfo = parsed->metainfo;
  if (!params.ti) {
    // An inspection usually came first; its metadata lets the add start complete.
    if (auto recent = resolver_->recent(hash)) {
      params.ti = std::make_shared<lt::torrent_info>(*recent);
      metainfo = metainfo_bytes_of(recent, params.trackers);
    }
  }
  std::shared_ptr<const lt::torrent_info> info = params.ti;
  params.save_path = output_folder;
  params.flags = kTorrentFlags;
  bool selection_pending = false;
  if (only_files) {
    if (info) {
      params.file_priorities = selection_priorities(info->num_files(), *only_files);
    } else {
      // Files cannot be chosen before the metadata is known; upload mode keeps the
      // torrent from fetching data until the selection is in place.
      params.flags |= lt::torrent_flags::upload_mode;
      selection_pending = true;
    }
  }
  std::uint64_t id = 0;
  lt::torrent_handle added;
  bool gave_way = false;
  std::unique_lock save_lock(save_mutex_);
  {
    // Held from the check to the registration, so that two adds of one hash cannot
    // both pass the check and no alert of the new torrent is handled before it is
    // known.
    std::lock_guard lock(mutex_);
    if (auto it = ids_by_hash_.find(hash); it != ids_by_hash_.end()) {
      return fail(Error("the torrent is already added as torrent " + std::to_string(it->second))
                      .context("error adding torrent"));
    }
    // An inspection still waiting for this hash's metadata holds it with a hidden
    // torrent; the add takes its place, and the inspection waits on the added torrent.
    gave_way = resolver_->give_way(hash);
    auto handle = add_to_session(std::move(params));
    if (!handle) {
      Error error = std::move(handle.error()).context("error adding torrent");
      if (gave_way) resolver_->fail_waiters(hash, error.to_string());
      return fail(std::move(error));
    }
    added = *handle;
    std::vector<std::string> trackers;
    try {
      trackers = tracker_urls(*handle);
    } catch (const std::exception&) {
    }
    // The engine takes a metainfo's tracker URLs as raw bytes. One that is not UTF-8
    // cannot be written to "session.json", and would make every later rewrite fail;
    // it is left out of the stored record (the torrent keeps it while it runs).
    std::erase_if(trackers, [](const std::string& url) { return !support::is_valid_utf8(url); });
    id = next_id_++;
    TorrentEntry& entry =
        register_torrent(id, *handle, hash,
                         PersistedTorrent{hash, trackers, output_folder, only_files, false}, info);
    entry.selection_pending = selection_pending;
    try {
      cache_.update(id, handle->status(kStatusFlags));
    } catch (const std::exception&) {
      cache_.update(id, lt::torrent_status());
    }
    store_metainfo(entry, metainfo);
  }
  if (auto stored = write_database(); !stored) {
    // A torrent that would not come back after a restart is not added at all.
    {
      std::lock_guard lock(mutex_);
      drop_entry(id);
      next_id_ = id;
    }
    (void)support::catching([&] { session_->remove_torrent(added); });
    save_lock.unlock();
    // The engine handles the removal before the inspections' own torrent is added.
    if (gave_way) resolver_->take_back(hash);
    return fail(std::move(stored.error()).context("error adding torrent"));
  }
  save_lock.unlock();
  // With metadata from the start, no alert will bring it: the inspections that gave
  // way are answered now.
  if (gave_way && info) resolver_->on_metadata(hash, added);
  return add_result(id, hash, info, std::move(output_folder), only_files, std::nullopt);
}

Task<Result<AddTorrentResult>> EngineSession::inspect(TorrentSourceKind kind, std::string content,
                                                      std::string output_folder) {
  auto self = shared_from_this();
  auto parsed = parse_source(kind, content);
  if (!parsed) co_return fail(std::move(parsed.error()).context("error adding torrent"));
  const std::string hash = parsed->info_hash;
  if (parsed->params.ti) {
    co_return add_result(std::nullopt, hash, parsed->params.ti, std::move(output_folder),
                         std::nullopt, std::nullopt);
  }
  lt::torrent_handle existing;
  {
    std::lock_guard lock(mutex_);
    if (auto it = ids_by_hash_.find(hash); it != ids_by_hash_.end())
      existing = torrents_.at(it->second).handle;
  }
  Result<ResolvedMetadata> resolved = fail("no metadata");
  if (existing.is_valid()) {
    // A torrent of ours already has this hash: answer from its metadata.
    resolver_->keep_magnet(hash, std::move(parsed->params), output_folder);
    resolved = co_await resolver_->wait_for(hash, existing);
  } else {
    resolved = co_await resolver_->resolve(std::move(parsed->params), hash, output_folder);
  }
  if (!resolved) co_return fail(std::move(resolved.error()).context("error adding torrent"));
  co_return add_result(std::nullopt, hash, resolved->info, std::move(output_folder), std::nullopt,
                       std::move(resolved->seen_peers));
}

support::Task<void> EngineSession::refresh_statuses() {
  auto self = shared_from_this();
  auto done = std::make_shared<Completion<bool>>();
  {
    std::lock_guard lock(mutex_);
    status_waiters_.push_back({done, std::chrono::steady_clock::now() + kStatusRefreshLimit});
  }
  session_->post_torrent_updates(kStatusFlags);
  // The loop takes the new waiter's limit into its schedule.
  router_->wake();
  co_await done->wait();
}

TorrentRecord EngineSession::listed_record(const TorrentEntry& entry) const {
  TorrentRecord record;
  record.id = entry.id;
  record.info_hash = entry.info_hash;
  if (entry.info) record.name = entry.info->name();
  record.output_folder = entry.persisted.output_folder;
  record.stats = cache_.stats(entry.id);
  return record;
}

std::vector<TorrentRecord> EngineSession::list() const {
  std::vector<TorrentRecord> records;
  std::lock_guard lock(mutex_);
  records.reserve(torrents_.size());
  for (const auto& [id, entry] : torrents_) records.push_back(listed_record(entry));
  return records;
}

TorrentSnapshot EngineSession::snapshot() {
  std::lock_guard lock(mutex_);
  // Taken before the records are read: a change made meanwhile is taken again by the
  // next list.
  for (const std::uint64_t id : cache_.take_changed()) {
    if (auto it = torrents_.find(id); it != torrents_.end()) {
      texts_.write(id, listed_record(it->second));
    } else {
      texts_.erase(id);
    }
  }
  // Every torrent reaches the cache when it is registered and leaves it when it is
  // dropped; should one have passed it by, it is listed all the same.
  if (texts_.size() != torrents_.size()) {
    std::vector<std::uint64_t> gone;
    texts_.for_each_id([&](std::uint64_t id) {
      if (!torrents_.contains(id)) gone.push_back(id);
    });
    for (const std::uint64_t id : gone) texts_.erase(id);
    for (const auto& [id, entry] : torrents_) {
      if (!texts_.contains(id)) texts_.write(id, listed_record(entry));
    }
  }
  return texts_.snapshot();
}

Result<TorrentRecord> EngineSession::details(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = torrents_.find(id);
  if (it == torrents_.end()) return fail(not_found(id));
  const TorrentEntry& entry = it->second;
  TorrentRecord record;
  record.id = id;
  record.info_hash = entry.info_hash;
  if (entry.info) record.name = entry.info->name();
  record.output_folder = entry.persisted.output_folder;
  record.files = entry.info ? file_entries(*entry.info, entry.persisted.only_files)
                            : std::vector<TorrentFileEntry>{};
  return record;
}

Result<lt::torrent_handle> EngineSession::handle_of(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = torrents_.find(id);
  if (it == torrents_.end()) return fail(not_found(id));
  return it->second.handle;
}

Result<TransferStats> EngineSession::stats(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  if (!torrents_.contains(id)) return fail(not_found(id));
  auto stats = cache_.stats(id);
  if (!stats) return fail(not_found(id));
  return std::move(*stats);
}

Result<PeerTable> EngineSession::peers(std::uint64_t id) const {
  auto found = handle_of(id);
  if (!found) return fail(std::move(found.error()));
  const lt::torrent_handle handle = *found;
  auto stats = cache_.stats(id);
  if (!stats || stats->state != TransferState::Live) return fail("torrent is not live");
  return support::catching([&] {
    std::vector<lt::peer_info> infos;
    handle.get_peer_info(infos);
    return peer_table(infos);
  });
}

Result<std::vector<std::string>> EngineSession::trackers(std::uint64_t id) const {
  auto found = handle_of(id);
  if (!found) return fail(std::move(found.error()));
  const lt::torrent_handle handle = *found;
  return support::catching([&] { return tracker_urls(handle); });
}

Result<void> EngineSession::pause(std::uint64_t id) { return set_paused(id, true); }

Result<void> EngineSession::resume(std::uint64_t id) { return set_paused(id, false); }

Result<void> EngineSession::stop_if_unwritable(std::uint64_t id, const lt::torrent_handle& handle,
                                               const std::string& folder) {
  auto writable = check_output_folder_writable(folder);
  if (writable) {
    cache_.set_stopped_by(id, std::nullopt);
    return {};
  }
  // Left running it would fetch pieces that it cannot keep.
  (void)support::catching([&] {
    handle.unset_flags(lt::torrent_flags::auto_managed);
    handle.pause();
  });
  std::lock_guard lock(mutex_);
  if (torrents_.contains(id)) cache_.set_stopped_by(id, writable.error().to_string());
  return writable;
}

Result<void> EngineSession::set_paused(std::uint64_t id, bool paused) {
  auto found = handle_of(id);
  if (!found) return fail(std::move(found.error()));
  const lt::torrent_handle handle = *found;
  if (!paused) {
    const auto status = cache_.status(id);
    std::string folder;
    {
      std::lock_guard lock(mutex_);
      if (auto it = torrents_.find(id); it != torrents_.end())
        folder = it->second.persisted.output_folder;
    }
    if (!(status && status->is_finished)) {
      if (auto writable = stop_if_unwritable(id, handle, folder); !writable)
        return fail(std::move(writable.error()).context("error unpausing torrent"));
    }
  }
  bool stopped_for_space = false;
  if (!paused) {
    std::lock_guard lock(mutex_);
    if (auto it = torrents_.find(id); it != torrents_.end()) {
      // A torrent without metadata keeps its upload mode until the selection is set.
      stopped_for_space = it->second.stopped_for_space && !it->second.selection_pending;
      it->second.stopped_for_space = false;
    }
  }
  auto changed = support::catching([&] {
    // An auto-managed torrent would be resumed or paused by the queue; ours never
    // are, and the flag is cleared again in case anything set it.
    handle.unset_flags(lt::torrent_flags::auto_managed);
    if (stopped_for_space) {
      // The engine stopped asking for pieces when the disk was full; the pieces whose
      // writes failed are asked for again.
      handle.unset_flags(lt::torrent_flags::upload_mode);
      handle.clear_error();
    }
    if (paused) {
      handle.pause();
    } else {
      handle.resume();
    }
    cache_.update(id, handle.status(kStatusFlags));
  });
  if (!changed) {
    return fail(std::move(changed.error())
                    .context(paused ? "error pausing torrent" : "error unpausing torrent"));
  }
  {
    std::lock_guard lock(mutex_);
    if (auto it = torrents_.find(id); it != torrents_.end()) {
      it->second.persisted.is_paused = paused;
      database_.torrents[id].is_paused = paused;
    }
  }
  save_database();
  return {};
}

Task<Result<void>> EngineSession::forget(std::uint64_t id) { return remove(id, false); }

Task<Result<void>> EngineSession::delete_with_files(std::uint64_t id) { return remove(id, true); }

Task<Result<void>> EngineSession::remove(std::uint64_t id, bool delete_files) {
  auto self = shared_from_this();
  const std::string context =
      delete_files ? "error deleting torrent with files" : "error forgetting torrent";
  auto waiter = std::make_shared<Completion<lt::error_code>>();
  lt::torrent_handle handle;
  std::string hash;
  {
    std::lock_guard lock(mutex_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) co_return fail(Error("no such torrent in db").context(context));
    handle = it->second.handle;
    hash = it->second.info_hash;
    drop_entry(id);
    (delete_files ? deletion_waiters_ : removal_waiters_)[hash] = waiter;
  }
  save_database();
  auto removing = support::catching([&] {
    if (delete_files) {
      session_->remove_torrent(handle, lt::session::delete_files);
    } else {
      session_->remove_torrent(handle);
    }
  });
  if (!removing) {
    std::lock_guard lock(mutex_);
    (delete_files ? deletion_waiters_ : removal_waiters_).erase(hash);
    co_return fail(std::move(removing.error()).context(context));
  }
  const lt::error_code result = co_await waiter->wait();
  {
    // An inspection that waited on this torrent for metadata waits on by itself,
    // unless the hash was added again meanwhile.
    std::lock_guard lock(mutex_);
    if (!ids_by_hash_.contains(hash)) resolver_->take_back(hash);
  }
  if (delete_files && result) {
    co_return fail(Error(result.message())
                       .context("torrent deleted, but could not delete files")
                       .context(context));
  }
  co_return Result<void>{};
}

}  // namespace quillbrook::engine
