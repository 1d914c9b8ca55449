#include "engine/engine_session.hpp"

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session_handle.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>

#include "engine/dht_state.hpp"
#include "engine/media_types.hpp"
#include "engine/record_mapping.hpp"
#include "engine/session_settings.hpp"
#include "engine/torrent_file_stream.hpp"
#include "engine/torrent_sources.hpp"

namespace quillbrook::engine {

namespace {

using support::Error;
using support::fail;
using support::Result;
using support::Task;

// Our torrents are neither paused nor auto-managed when added: an auto-managed
// torrent is started and stopped by the engine's queue, which would undo a pause.
constexpr lt::torrent_flags_t kTorrentFlags =
    lt::torrent_flags::update_subscribe | lt::torrent_flags::apply_ip_filter | lt::torrent_flags::duplicate_is_error;

constexpr std::chrono::seconds kBitfieldFlushInterval{3};
// A read asks for its piece at once and for the next ones a little later each.
constexpr int kReadAheadPieces = 4;
constexpr int kReadAheadDeadlineStepMs = 200;
// A waiting read looks for its piece's alert every 5 ms and asks the engine whether the
// piece is on disk every 100 ms until then.
constexpr std::chrono::milliseconds kPieceWaitPoll{5};
constexpr int kPollsPerPieceCheck = 20;
constexpr std::chrono::minutes kDhtSaveInterval{10};

std::vector<bool> to_bools(const lt::typed_bitfield<lt::piece_index_t>& pieces) {
  std::vector<bool> bits(static_cast<std::size_t>(pieces.size()), false);
  for (int i = 0; i < pieces.size(); ++i) bits[static_cast<std::size_t>(i)] = pieces.get_bit(lt::piece_index_t(i));
  return bits;
}

lt::typed_bitfield<lt::piece_index_t> to_bitfield(const std::vector<bool>& bits) {
  lt::typed_bitfield<lt::piece_index_t> pieces(static_cast<int>(bits.size()), false);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) pieces.set_bit(lt::piece_index_t(static_cast<int>(i)));
  }
  return pieces;
}

std::optional<lt::sha1_hash> sha1_from_hex(const std::string& hex) {
  if (hex.size() != 40) return std::nullopt;
  lt::sha1_hash hash;
  if (!lt::aux::from_hex(hex, hash.data())) return std::nullopt;
  return hash;
}

std::vector<std::string> tracker_urls(const lt::torrent_handle& handle) {
  std::vector<std::string> urls;
  for (const auto& tracker : handle.trackers()) urls.push_back(tracker.url);
  return urls;
}

}  // namespace

Error EngineSession::not_found(std::uint64_t id) { return Error("torrent " + std::to_string(id) + " not found"); }

EngineSession::EngineSession(EngineSessionOptions options)
    : options_(std::move(options)), side_files_(options_.session_folder) {
  if (options_.dht) dht_folder_ = dht_state_folder(options_);
  listen_waiter_ = std::make_shared<Completion<ListenResult>>();
  listen_port_tried_ = listening_port_range(options_.listening_port).first;
  session_ = std::make_unique<lt::session>(
      make_session_params(options_, listening_port_range(options_.listening_port).first));
  lt::settings_pack pack;
  // Removals wait for their alerts; a long queue keeps them from being dropped.
  pack.set_int(lt::settings_pack::alert_queue_size, 100000);
  session_->apply_settings(std::move(pack));
  resolver_ = std::make_unique<MetadataResolver>(*session_);
  const auto now = std::chrono::steady_clock::now();
  next_bitfield_flush_ = now + kBitfieldFlushInterval;
  next_dht_save_ = now + kDhtSaveInterval;
  router_ = std::make_unique<AlertRouter>(*session_, *this);
  router_->start();
}

EngineSession::~EngineSession() {
  router_->stop();
  resolver_->fail_all("the engine session stopped");
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : torrents_) {
      if (entry.bitfield_dirty) flush_bitfield(entry);
    }
    for (auto* waiters : {&removal_waiters_, &deletion_waiters_}) {
      for (auto& [hash, waiter] : *waiters) waiter->complete(lt::error_code(boost::asio::error::operation_aborted));
      waiters->clear();
    }
    if (listen_waiter_) listen_waiter_->complete(ListenResult{});
    for (auto& [key, waiters] : piece_waiters_) {
      for (auto& waiter : waiters) waiter->complete(fail("the engine session stopped"));
    }
    piece_waiters_.clear();
  }
  if (dht_folder_) save_dht_state(*session_, *dht_folder_);
  session_.reset();
}

Task<Result<std::shared_ptr<EngineSession>>> EngineSession::start(EngineSessionOptions options) {
  auto database = load_session_database(options.session_folder);
  if (!database) co_return fail(std::move(database.error()));
  std::shared_ptr<EngineSession> self(new EngineSession(std::move(options)));
  auto listening = co_await self->listen_in_range();
  if (!listening) co_return fail(std::move(listening.error()));
  self->restore(*database);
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
      pack.set_str(lt::settings_pack::listen_interfaces, listen_interfaces_for(static_cast<std::uint16_t>(port)));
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
  co_return fail(Error("no free TCP ports in range " + range.text()).context("error listening on TCP"));
}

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
  if (info) {
    // libtorrent trusts these pieces only after its fast-resume check against the
    // files on disk; when they disagree it checks the data in full.
    if (auto bits = side_files_.read_bitfield(stored.info_hash, static_cast<std::size_t>(info->num_pieces()))) {
      params.have_pieces = to_bitfield(*bits);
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
  if (!handle) return false;
  TorrentEntry& entry = register_torrent(id, *handle, stored.info_hash, stored, info);
  entry.selection_pending = selection_pending;
  entry.metainfo_stored = info != nullptr;
  return true;
}

Result<lt::torrent_handle> EngineSession::add_to_session(lt::add_torrent_params params) {
  try {
    return session_->add_torrent(std::move(params));
  } catch (const std::system_error& error) {
    return fail(error.code().message());
  }
}

EngineSession::TorrentEntry& EngineSession::register_torrent(std::uint64_t id, lt::torrent_handle handle,
                                                             std::string info_hash, PersistedTorrent persisted,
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
  try {
    cache_.update(id, handle.status(kStatusFlags));
  } catch (const std::exception&) {
    cache_.update(id, lt::torrent_status());
  }
  return entry;
}

void EngineSession::save_database() {
  std::lock_guard save_lock(save_mutex_);
  SessionDatabase copy;
  {
    std::lock_guard lock(mutex_);
    copy = database_;
  }
  // A failed rewrite leaves the previous file in place; the operation stands.
  (void)save_session_database(options_.session_folder, copy);
}

AddTorrentResult EngineSession::add_result(std::optional<std::uint64_t> id, const std::string& info_hash,
                                           const std::shared_ptr<const lt::torrent_info>& info,
                                           std::string output_folder,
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

Result<AddTorrentResult> EngineSession::add(commands::TorrentSourceKind kind, const std::string& content,
                                            std::string output_folder,
                                            std::optional<std::vector<std::uint64_t>> only_files) {
  auto parsed = parse_source(kind, content);
  if (!parsed) return fail(std::move(parsed.error()).context("error adding torrent"));
  const std::string hash = parsed->info_hash;
  {
    std::lock_guard lock(mutex_);
    if (auto it = ids_by_hash_.find(hash); it != ids_by_hash_.end()) {
      return fail(Error("the torrent is already added as torrent " + std::to_string(it->second))
                      .context("error adding torrent"));
    }
  }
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
  {
    // Held from the add to the registration, so that no alert of the new torrent is
    // handled before it is known.
    std::lock_guard lock(mutex_);
    auto handle = add_to_session(std::move(params));
    if (!handle) return fail(std::move(handle.error()).context("error adding torrent"));
    std::vector<std::string> trackers;
    try {
      trackers = tracker_urls(*handle);
    } catch (const std::exception&) {
    }
    id = next_id_++;
    TorrentEntry& entry =
        register_torrent(id, *handle, hash, PersistedTorrent{hash, trackers, output_folder, only_files, false}, info);
    entry.selection_pending = selection_pending;
    store_metainfo(entry, metainfo);
  }
  save_database();
  return add_result(id, hash, info, std::move(output_folder), only_files, std::nullopt);
}

Task<Result<AddTorrentResult>> EngineSession::inspect(commands::TorrentSourceKind kind, std::string content,
                                                      std::string output_folder) {
  auto self = shared_from_this();
  auto parsed = parse_source(kind, content);
  if (!parsed) co_return fail(std::move(parsed.error()).context("error adding torrent"));
  const std::string hash = parsed->info_hash;
  if (parsed->params.ti) {
    co_return add_result(std::nullopt, hash, parsed->params.ti, std::move(output_folder), std::nullopt,
                         std::nullopt);
  }
  lt::torrent_handle existing;
  {
    std::lock_guard lock(mutex_);
    if (auto it = ids_by_hash_.find(hash); it != ids_by_hash_.end()) existing = torrents_.at(it->second).handle;
  }
  Result<ResolvedMetadata> resolved = fail("no metadata");
  if (existing.is_valid()) {
    // A torrent of ours already has this hash: answer from its metadata.
    resolved = co_await resolver_->wait_for(hash, existing);
  } else {
    resolved = co_await resolver_->resolve(std::move(parsed->params), hash, output_folder);
  }
  if (!resolved) co_return fail(std::move(resolved.error()).context("error adding torrent"));
  co_return add_result(std::nullopt, hash, resolved->info, std::move(output_folder), std::nullopt,
                       std::move(resolved->seen_peers));
}

std::vector<TorrentRecord> EngineSession::list() const {
  std::vector<TorrentRecord> records;
  std::lock_guard lock(mutex_);
  records.reserve(torrents_.size());
  for (const auto& [id, entry] : torrents_) {
    TorrentRecord record;
    record.id = id;
    record.info_hash = entry.info_hash;
    if (entry.info) record.name = entry.info->name();
    record.output_folder = entry.persisted.output_folder;
    record.stats = cache_.stats(id);
    records.push_back(std::move(record));
  }
  return records;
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
  record.files = entry.info ? file_entries(*entry.info, entry.persisted.only_files) : std::vector<TorrentFileEntry>{};
  return record;
}

Result<TransferStats> EngineSession::stats(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  if (!torrents_.contains(id)) return fail(not_found(id));
  auto stats = cache_.stats(id);
  if (!stats) return fail(not_found(id));
  return std::move(*stats);
}

Result<PeerTable> EngineSession::peers(std::uint64_t id) const {
  lt::torrent_handle handle;
  {
    std::lock_guard lock(mutex_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) return fail(not_found(id));
    handle = it->second.handle;
  }
  auto stats = cache_.stats(id);
  if (!stats || stats->state != TransferState::Live) return fail("torrent is not live");
  try {
    std::vector<lt::peer_info> infos;
    handle.get_peer_info(infos);
    return peer_table(infos);
  } catch (const std::system_error& error) {
    return fail(error.code().message());
  }
}

Result<std::vector<std::string>> EngineSession::trackers(std::uint64_t id) const {
  lt::torrent_handle handle;
  {
    std::lock_guard lock(mutex_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) return fail(not_found(id));
    handle = it->second.handle;
  }
  try {
    return tracker_urls(handle);
  } catch (const std::system_error& error) {
    return fail(error.code().message());
  }
}

Result<void> EngineSession::pause(std::uint64_t id) { return set_paused(id, true); }

Result<void> EngineSession::resume(std::uint64_t id) { return set_paused(id, false); }

Result<void> EngineSession::set_paused(std::uint64_t id, bool paused) {
  lt::torrent_handle handle;
  {
    std::lock_guard lock(mutex_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) return fail(not_found(id));
    handle = it->second.handle;
  }
  try {
    // An auto-managed torrent would be resumed or paused by the queue; ours never
    // are, and the flag is cleared again in case anything set it.
    handle.unset_flags(lt::torrent_flags::auto_managed);
    if (paused) {
      handle.pause();
    } else {
      handle.resume();
    }
    cache_.update(id, handle.status(kStatusFlags));
  } catch (const std::system_error& error) {
    return fail(Error(error.code().message()).context(paused ? "error pausing torrent" : "error unpausing torrent"));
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
  const std::string context = delete_files ? "error deleting torrent with files" : "error forgetting torrent";
  auto waiter = std::make_shared<Completion<lt::error_code>>();
  lt::torrent_handle handle;
  std::string hash;
  {
    std::lock_guard lock(mutex_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) co_return fail(Error("no such torrent in db").context(context));
    handle = it->second.handle;
    hash = it->second.info_hash;
    ids_by_handle_.erase(handle);
    ids_by_hash_.erase(hash);
    torrents_.erase(it);
    database_.torrents.erase(id);
    (delete_files ? deletion_waiters_ : removal_waiters_)[hash] = waiter;
    side_files_.remove(hash);
    cache_.erase(id);
    fail_piece_waiters(id, not_found(id).outermost());
  }
  save_database();
  try {
    if (delete_files) {
      session_->remove_torrent(handle, lt::session::delete_files);
    } else {
      session_->remove_torrent(handle);
    }
  } catch (const std::system_error& error) {
    std::lock_guard lock(mutex_);
    (delete_files ? deletion_waiters_ : removal_waiters_).erase(hash);
    co_return fail(Error(error.code().message()).context(context));
  }
  const lt::error_code result = co_await waiter->wait();
  if (delete_files && result) {
    co_return fail(Error(result.message()).context("torrent deleted, but could not delete files").context(context));
  }
  co_return Result<void>{};
}

Task<Result<std::unique_ptr<FileStream>>> EngineSession::open_file_stream(std::uint64_t torrent_id,
                                                                          std::uint64_t file_index) {
  auto self = shared_from_this();
  FileStreamLayout layout;
  bool selection_changed = false;
  {
    std::lock_guard lock(mutex_);
    auto it = torrents_.find(torrent_id);
    if (it == torrents_.end()) co_return fail(not_found(torrent_id));
    TorrentEntry& entry = it->second;
    if (!entry.info) co_return fail("torrent is not resolved");
    const lt::file_storage& files = entry.info->files();
    if (file_index >= static_cast<std::uint64_t>(files.num_files())) {
      co_return fail("torrent " + std::to_string(torrent_id) + " has no file " + std::to_string(file_index));
    }
    const lt::file_index_t index(static_cast<int>(file_index));
    layout.path = std::filesystem::path(entry.persisted.output_folder) / files.file_path(index);
    layout.torrent_offset = static_cast<std::uint64_t>(files.file_offset(index));
    layout.length = static_cast<std::uint64_t>(files.file_size(index));
    layout.piece_length = static_cast<std::uint64_t>(files.piece_length());
    auto& only_files = entry.persisted.only_files;
    if (only_files && std::ranges::find(*only_files, file_index) == only_files->end()) {
      // A file that is played is fetched: an unchosen file's data would go to the
      // engine's part file instead of the file that is read here.
      only_files->push_back(file_index);
      database_.torrents[torrent_id].only_files = only_files;
      cache_.set_selection(torrent_id, only_files);
      try {
        entry.handle.file_priority(index, lt::default_priority);
      } catch (const std::exception&) {
      }
      selection_changed = true;
    }
  }
  if (selection_changed) save_database();
  co_return std::make_unique<TorrentFileStream>(self, torrent_id, std::move(layout));
}

Task<Result<void>> EngineSession::wait_for_piece(std::uint64_t torrent_id, int piece) {
  auto self = shared_from_this();
  auto waiter = std::make_shared<Completion<Result<void>>>();
  lt::torrent_handle handle;
  int piece_count = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = torrents_.find(torrent_id);
    if (it == torrents_.end()) co_return fail(not_found(torrent_id));
    if (!it->second.info) co_return fail("torrent is not resolved");
    handle = it->second.handle;
    piece_count = it->second.info->num_pieces();
    // Registered before the engine is asked, so a piece finishing now is not missed.
    piece_waiters_[{torrent_id, piece}].push_back(waiter);
  }
  bool on_disk = false;
  try {
    if (handle.have_piece(lt::piece_index_t(piece))) {
      on_disk = true;
      waiter->complete(Result<void>{});
    } else {
      for (int ahead = 0; ahead < kReadAheadPieces && piece + ahead < piece_count; ++ahead) {
        const lt::piece_index_t next(piece + ahead);
        if (!handle.have_piece(next)) handle.set_piece_deadline(next, ahead * kReadAheadDeadlineStepMs);
      }
    }
  } catch (const std::system_error& error) {
    waiter->complete(fail(error.code().message()));
  }
  // A piece passes its hash check (piece_finished_alert) before all its blocks are
  // written to the file; have_piece() holds only once they are, and no alert says when.
  // Reads go to the file on disk, so the wait ends when have_piece() holds, or else
  // they could read a hole of zeros. The alert (or a failure of the torrent) arrives
  // through the waiter, looked at every few milliseconds; have_piece() is asked after
  // the alert, and now and then before it, so that a piece verified before the waiter
  // was registered, and written since, is not missed.
  Result<void> result;
  bool verified = false;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (int poll = 0; !on_disk; ++poll) {
    if (!verified && waiter->is_done()) {
      result = co_await waiter->wait();
      if (!result) break;
      verified = true;
    }
    if (verified || poll % kPollsPerPieceCheck == 0) {
      try {
        if (handle.have_piece(lt::piece_index_t(piece))) break;
      } catch (const std::system_error& error) {
        result = fail(error.code().message());
        break;
      }
    }
    pause.expires_after(kPieceWaitPoll);
    boost::system::error_code ignored;
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  std::lock_guard lock(mutex_);
  if (auto it = piece_waiters_.find({torrent_id, piece}); it != piece_waiters_.end()) {
    std::erase(it->second, waiter);
    if (it->second.empty()) piece_waiters_.erase(it);
  }
  co_return result;
}

void EngineSession::fail_piece_waiters(std::uint64_t torrent_id, const std::string& reason) {
  for (auto it = piece_waiters_.begin(); it != piece_waiters_.end();) {
    if (it->first.first != torrent_id) {
      ++it;
      continue;
    }
    for (auto& waiter : it->second) waiter->complete(fail(reason));
    it = piece_waiters_.erase(it);
  }
}

Result<std::string> EngineSession::media_type(std::uint64_t torrent_id, std::uint64_t file_index) {
  std::lock_guard lock(mutex_);
  auto it = torrents_.find(torrent_id);
  if (it == torrents_.end()) return fail(not_found(torrent_id));
  const auto& info = it->second.info;
  if (!info) return fail("torrent is not resolved");
  if (file_index >= static_cast<std::uint64_t>(info->num_files())) {
    return fail("cannot determine mime type for file");
  }
  const auto name = info->files().file_name(lt::file_index_t(static_cast<int>(file_index)));
  const auto type = media_type_for_name(std::string_view(name.data(), name.size()));
  if (!type) return fail("cannot determine mime type for file");
  return std::string(*type);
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
  if (side_files_.write_bitfield(entry.info_hash, entry.verified)) entry.bitfield_dirty = false;
}

void EngineSession::on_state_update(std::vector<lt::torrent_status> statuses) {
  std::lock_guard lock(mutex_);
  for (auto& status : statuses) {
    auto it = ids_by_handle_.find(status.handle);
    if (it == ids_by_handle_.end()) continue;  // a hidden torrent of an inspection
    cache_.update(it->second, std::move(status));
  }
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
      try {
        entry->info = handle.torrent_file();
        if (!entry->metainfo_stored) store_metainfo(*entry, metainfo_bytes_of(entry->info, entry->persisted.trackers));
        if (entry->selection_pending && entry->info && entry->persisted.only_files) {
          handle.prioritize_files(selection_priorities(entry->info->num_files(), *entry->persisted.only_files));
          handle.unset_flags(lt::torrent_flags::upload_mode);
          entry->selection_pending = false;
        }
      } catch (const std::exception&) {
      }
    }
  }
  resolver_->on_metadata(hash, handle);
}

void EngineSession::on_peer_connected(const lt::torrent_handle& handle, const lt::tcp::endpoint& endpoint) {
  resolver_->on_peer_connected(handle, peer_address_key(endpoint));
}

void EngineSession::on_torrent_checked(const lt::torrent_handle& handle) {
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
  } catch (const std::exception&) {
  }
}

void EngineSession::on_piece_finished(const lt::torrent_handle& handle, lt::piece_index_t piece) {
  std::lock_guard lock(mutex_);
  TorrentEntry* entry = find_by_handle(handle);
  if (!entry) return;
  if (entry->info) cache_.count_verified_piece(entry->id, static_cast<std::uint64_t>(entry->info->piece_size(piece)));
  if (auto waiters = piece_waiters_.find({entry->id, static_cast<int>(piece)}); waiters != piece_waiters_.end()) {
    for (auto& waiter : waiters->second) waiter->complete(Result<void>{});
  }
  const auto index = static_cast<std::size_t>(static_cast<int>(piece));
  if (entry->checked && index < entry->verified.size()) {
    entry->verified[index] = true;
    entry->bitfield_dirty = true;
  }
}

void EngineSession::on_torrent_finished(const lt::torrent_handle& handle) {
  std::lock_guard lock(mutex_);
  if (TorrentEntry* entry = find_by_handle(handle); entry && entry->bitfield_dirty) flush_bitfield(*entry);
}

void EngineSession::on_torrent_paused(const lt::torrent_handle& handle) {
  std::lock_guard lock(mutex_);
  if (TorrentEntry* entry = find_by_handle(handle); entry && entry->bitfield_dirty) flush_bitfield(*entry);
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

void EngineSession::on_tick(std::chrono::steady_clock::time_point now) {
  session_->post_torrent_updates(kStatusFlags);
  if (now >= next_bitfield_flush_) {
    next_bitfield_flush_ = now + kBitfieldFlushInterval;
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : torrents_) {
      if (entry.bitfield_dirty) flush_bitfield(entry);
    }
  }
  if (dht_folder_ && now >= next_dht_save_) {
    next_dht_save_ = now + kDhtSaveInterval;
    save_dht_state(*session_, *dht_folder_);
  }
}

}  // namespace quillbrook::engine
