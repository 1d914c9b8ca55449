#pragma once
// The one engine session of the process: a libtorrent session with our own torrent
// ids, "session.json" and side files, and the status cache. Thread-safe; operations
// are called from any task and the alert loop runs beside them.

#include <atomic>
#include <boost/shared_array.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/client_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/alert_router.hpp"
#include "engine/checked_pieces.hpp"
#include "engine/completion.hpp"
#include "engine/file_stream.hpp"
#include "engine/metadata_resolver.hpp"
#include "engine/session_database.hpp"
#include "engine/session_options.hpp"
#include "engine/side_files.hpp"
#include "engine/snapshot_text.hpp"
#include "engine/status_cache.hpp"
#include "engine/torrent_engine.hpp"
#include "engine/torrent_records.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace quillbrook::engine {

struct ParsedSource;

// The bytes of one verified piece.
struct PieceBytes {
  boost::shared_array<char> data;
  std::size_t size = 0;
};

class EngineSession final : public MediaSource,
                            public AlertHandlers,
                            public std::enable_shared_from_this<EngineSession> {
 public:
  // Starts the session on the first free port of the range, reads "session.json" and
  // begins to restore the stored torrents, which goes on after the start has answered
  // (see restored()). Fails with "error listening on TCP" when no port of the range
  // binds and with the store's chain when "session.json" cannot be read.
  static support::Task<support::Result<std::shared_ptr<EngineSession>>> start(
      EngineSessionOptions options);
  ~EngineSession() override;

  std::uint16_t listen_port() const { return listen_port_; }

  // Completes once every stored torrent is back or known not to come back. Until then
  // the session holds only part of them, so a caller that answers about the set of
  // torrents (a list, an id, a new torrent's id) waits for this first.
  support::Task<void> restored();
  // The same for a caller on a thread that is not one of the run time's workers.
  void wait_until_restored() const;
  const EngineSessionOptions& options() const { return options_; }

  // A real add: persisted, started at once. `content` is the metainfo bytes or the
  // trimmed magnet link; `only_files` nullopt selects every file. When its record
  // cannot be stored, the add fails with the write's chain and is undone whole.
  support::Result<AddTorrentResult> add(TorrentSourceKind kind, const std::string& content,
                                        std::string output_folder,
                                        std::optional<std::vector<std::uint64_t>> only_files);
  // A list-only add: nothing is added or stored; a magnet waits for its metadata.
  support::Task<support::Result<AddTorrentResult>> inspect(TorrentSourceKind kind,
                                                           std::string content,
                                                           std::string output_folder);

  // Brings the status cache up to date: asks the engine for the torrents whose status
  // changed and completes once their answer is in the cache (or after
  // kStatusRefreshLimit, with the cache as it is). There is no periodic refresh: the
  // readers that want fresh figures ask, so an idle program does not poll the engine.
  support::Task<void> refresh_statuses();
  // Every torrent with its statistics, in id order, from the status cache.
  std::vector<TorrentRecord> list() const;
  // The answer of list_torrents: torrent_snapshot(list()), with only the elements of
  // the torrents that changed since the last call written again.
  TorrentSnapshot snapshot();
  // The record with its file list ([] while the metadata is unknown), without stats.
  support::Result<TorrentRecord> details(std::uint64_t id) const;
  support::Result<TransferStats> stats(std::uint64_t id) const;
  // The live peers; an error while the torrent is not live.
  support::Result<PeerTable> peers(std::uint64_t id) const;
  support::Result<std::vector<std::string>> trackers(std::uint64_t id) const;

  support::Result<void> pause(std::uint64_t id);
  support::Result<void> resume(std::uint64_t id);
  // Both fail with "no such torrent in db" for an unknown id. Deleting answers after
  // the engine reported the files deleted, or why they were not.
  support::Task<support::Result<void>> forget(std::uint64_t id);
  support::Task<support::Result<void>> delete_with_files(std::uint64_t id);

  // MediaSource
  support::Task<support::Result<std::unique_ptr<FileStream>>> open_file_stream(
      std::uint64_t torrent_id, std::uint64_t file_index) override;
  support::Result<std::string> media_type(std::uint64_t torrent_id,
                                          std::uint64_t file_index) override;

  // Waits until the piece is verified; the piece and the few after it get deadlines so
  // the engine fetches them before all others. Fails when the torrent goes away.
  support::Task<support::Result<void>> wait_for_piece(std::uint64_t torrent_id, int piece);
  // Reads a verified piece through the engine, which answers it from wherever it keeps
  // it: the files, a part file, or writes not yet flushed to disk. Fails when the piece
  // is not verified or the torrent goes away.
  support::Task<support::Result<PieceBytes>> read_piece(std::uint64_t torrent_id, int piece);
  // Whether the engine has each of `count` pieces from `first` on disk; pieces beyond
  // the last are answered false.
  support::Result<std::vector<bool>> have_pieces(std::uint64_t torrent_id, int first, int count);

  // "torrent {id} not found"
  static support::Error not_found(std::uint64_t id);

 private:
  struct TorrentEntry {
    std::uint64_t id = 0;
    lt::torrent_handle handle;
    std::string info_hash;
    PersistedTorrent persisted;
    std::shared_ptr<const lt::torrent_info> info;
    // A magnet added with a file selection waits in upload mode until the metadata
    // lets the selection be applied.
    bool selection_pending = false;
    bool metainfo_stored = false;
    // The verified pieces, known after the initial check, kept in ".bitv".
    bool checked = false;
    std::vector<bool> verified;
    bool bitfield_dirty = false;
    // What its ".bitv" holds, as read at start or last written: a bitfield that has not
    // changed is not written again.
    std::optional<std::string> bitfield_on_disk;
    // Stopped because its disk was full; the engine left it in upload mode.
    bool stopped_for_space = false;
    // Made when the first stream opens; retired when the torrent leaves.
    std::shared_ptr<CheckedPieces> checked_pieces;
  };

  // One stored torrent on its way back at start.
  struct RestoreSlot {
    std::uint64_t id = 0;
    PersistedTorrent stored;
    // Made from the side files on the blocking pool; `ready` once they are.
    bool ready = false;
    lt::add_torrent_params params;
    std::shared_ptr<const lt::torrent_info> info;
    std::optional<lt::typed_bitfield<lt::piece_index_t>> stored_pieces;
    std::optional<std::string> bitfield_bytes;
    std::vector<lt::download_priority_t> held_back;
    bool selection_pending = false;
  };
  // The stored torrents being restored: their side files are read a share per job on
  // the blocking pool, then all are handed to the engine in one batch of asynchronous
  // adds, whose answers the alert loop takes.
  struct Restore {
    std::vector<RestoreSlot> slots;
    std::atomic<std::size_t> unprepared_jobs{0};
    // Adds without an answer, and one for the sender until it has sent them all
    // (mutex_ held).
    std::size_t unanswered = 0;
  };

  explicit EngineSession(EngineSessionOptions options);

  support::Task<support::Result<void>> listen_in_range();
  void begin_restore(SessionDatabase database);
  // Reads the slot's side files and makes its add (on the blocking pool).
  void prepare_restore(RestoreSlot& slot) const;
  // Hands every prepared slot to the engine, in id order.
  void add_restored(Restore& restore);
  // Once every add is answered: the status of all torrents in one query, then the
  // waiters of restored() go on (on the alert loop).
  void finish_restore();
  support::Result<lt::torrent_handle> add_to_session(lt::add_torrent_params params);
  // Registers an added torrent under `id` (mutex_ held).
  TorrentEntry& register_torrent(std::uint64_t id, lt::torrent_handle handle, std::string info_hash,
                                 PersistedTorrent persisted,
                                 std::shared_ptr<const lt::torrent_info> info);
  // After a change that stands: writes "session.json"; a failure is reported and the
  // file is written again within kDatabaseRetryInterval, or at the next change.
  void save_database();
  // Writes "session.json" from the database as it is now (save_mutex_ held).
  support::Result<void> write_database();
  // Takes the torrent out of our records, with its side files, and fails its piece
  // waiters (mutex_ held).
  void drop_entry(std::uint64_t id);
  support::Result<void> set_paused(std::uint64_t id, bool paused);
  // A torrent that has pieces to write stops, in its error state with the system's
  // text, when its output folder cannot be written; answers that error. A folder that
  // can be written clears such a stop.
  support::Result<void> stop_if_unwritable(std::uint64_t id, const lt::torrent_handle& handle,
                                           const std::string& folder);
  support::Task<support::Result<void>> remove(std::uint64_t id, bool delete_files);
  // The torrent's handle; "torrent {id} not found" for an unknown id. Takes mutex_.
  support::Result<lt::torrent_handle> handle_of(std::uint64_t id) const;
  TorrentEntry* find_by_handle(const lt::torrent_handle& handle);                     // mutex_ held
  TorrentRecord listed_record(const TorrentEntry& entry) const;                       // mutex_ held
  void store_metainfo(TorrentEntry& entry, const std::optional<std::string>& bytes);  // mutex_ held
  void flush_bitfield(TorrentEntry& entry);                                           // mutex_ held
  AddTorrentResult add_result(std::optional<std::uint64_t> id, const std::string& info_hash,
                              const std::shared_ptr<const lt::torrent_info>& info,
                              std::string output_folder,
                              const std::optional<std::vector<std::uint64_t>>& only_files,
                              std::optional<std::vector<std::string>> seen_peers) const;

  // AlertHandlers
  void on_listen_result(bool succeeded, int port, lt::error_code error) override;
  void on_state_update(std::vector<lt::torrent_status> statuses) override;
  void on_metadata_received(const lt::torrent_handle& handle) override;
  void on_peer_connected(const lt::torrent_handle& handle,
                         const lt::tcp::endpoint& endpoint) override;
  void on_torrent_checked(const lt::torrent_handle& handle) override;
  void on_piece_finished(const lt::torrent_handle& handle, lt::piece_index_t piece) override;
  void on_piece_read(const lt::torrent_handle& handle, lt::piece_index_t piece,
                     boost::shared_array<char> bytes, int size, lt::error_code error) override;
  void on_torrent_finished(const lt::torrent_handle& handle) override;
  void on_torrent_paused(const lt::torrent_handle& handle) override;
  void on_file_error(const lt::torrent_handle& handle, lt::error_code error) override;
  void on_torrent_removed(const lt::info_hash_t& hashes) override;
  void on_torrent_added(const lt::torrent_handle& handle, lt::client_data_t userdata,
                        lt::error_code error) override;
  void on_files_deleted(const lt::info_hash_t& hashes, lt::error_code error) override;
  std::chrono::steady_clock::time_point on_tick(std::chrono::steady_clock::time_point now) override;

  struct ListenResult {
    bool succeeded = false;
    int port = 0;
  };

  EngineSessionOptions options_;
  SideFiles side_files_;
  std::optional<std::filesystem::path> dht_folder_;
  std::unique_ptr<lt::session> session_;
  std::unique_ptr<AlertRouter> router_;
  std::unique_ptr<MetadataResolver> resolver_;
  StatusCache cache_;
  std::uint16_t listen_port_ = 0;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, TorrentEntry> torrents_;
  std::unordered_map<lt::torrent_handle, std::uint64_t> ids_by_handle_;
  std::map<std::string, std::uint64_t> ids_by_hash_;
  SessionDatabase database_;
  // Each torrent's element of the list text, as of the last list (mutex_ held).
  SnapshotTexts texts_;
  std::uint64_t next_id_ = 1;
  std::shared_ptr<Completion<ListenResult>> listen_waiter_;
  // While the stored torrents are being restored (mutex_ held for the pointer and
  // `unanswered`).
  std::unique_ptr<Restore> restore_;
  bool restored_ = false;
  std::vector<std::shared_ptr<Completion<bool>>> restore_waiters_;
  mutable std::condition_variable restored_changed_;
  int listen_port_tried_ = 0;  // 0: any port
  // Removals waiting for the engine's answer, by info hash.
  std::map<std::string, std::shared_ptr<Completion<lt::error_code>>> removal_waiters_;
  std::map<std::string, std::shared_ptr<Completion<lt::error_code>>> deletion_waiters_;

  using PieceWaiter = std::shared_ptr<Completion<support::Result<void>>>;
  std::map<std::pair<std::uint64_t, int>, std::vector<PieceWaiter>> piece_waiters_;
  using PieceReader = std::shared_ptr<Completion<support::Result<PieceBytes>>>;
  std::map<std::pair<std::uint64_t, int>, std::vector<PieceReader>> piece_readers_;
  // Fails the waiters and the readers of the torrent's pieces.
  void fail_piece_waiters(std::uint64_t torrent_id, const std::string& reason);  // mutex_ held

  // Serialises writers of "session.json" so the last one written is the newest. An
  // add holds it from its registration until its record is stored, so that no other
  // write can store a torrent whose add then fails. Taken before mutex_.
  std::mutex save_mutex_;
  // "session.json" is behind the database, after a failed write (mutex_ held).
  bool database_unsaved_ = false;
  std::chrono::steady_clock::time_point next_database_retry_{};

  // Some entry has verified pieces not yet in its ".bitv" (mutex_ held).
  bool bitfields_dirty_ = false;
  std::chrono::steady_clock::time_point next_bitfield_flush_{};
  std::chrono::steady_clock::time_point next_dht_save_{};

  // Refreshes waiting for the engine's next state update, with their time limits.
  struct StatusWaiter {
    std::shared_ptr<Completion<bool>> done;
    std::chrono::steady_clock::time_point limit;
  };
  std::vector<StatusWaiter> status_waiters_;  // mutex_ held
};

}  // namespace quillbrook::engine
