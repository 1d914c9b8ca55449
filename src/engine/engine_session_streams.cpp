// Files of torrents as streams, and their media types.

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "engine/engine_session.hpp"
#include "engine/engine_session_parts.hpp"
#include "engine/media_types.hpp"
#include "engine/torrent_file_stream.hpp"

namespace quillbrook::engine {

using namespace session_parts;

namespace {

// A waiting read looks for its piece's alert every 5 ms and asks the engine whether the
// piece is on disk every 100 ms until then.
constexpr std::chrono::milliseconds kPieceWaitPoll{5};
constexpr int kPollsPerPieceCheck = 20;

}  // namespace

Task<Result<std::unique_ptr<FileStream>>> EngineSession::open_file_stream(
    std::uint64_t torrent_id, std::uint64_t file_index) {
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
      co_return fail("torrent " + std::to_string(torrent_id) + " has no file " +
                     std::to_string(file_index));
    }
    const lt::file_index_t index(static_cast<int>(file_index));
    layout.path = std::filesystem::path(entry.persisted.output_folder) / files.file_path(index);
    layout.torrent_offset = static_cast<std::uint64_t>(files.file_offset(index));
    layout.length = static_cast<std::uint64_t>(files.file_size(index));
    layout.piece_length = static_cast<std::uint64_t>(files.piece_length());
    layout.info = entry.info;
    if (!entry.checked_pieces)
      entry.checked_pieces = std::make_shared<CheckedPieces>(entry.info->num_pieces());
    layout.checked = entry.checked_pieces;
    auto& only_files = entry.persisted.only_files;
    if (only_files && std::ranges::find(*only_files, file_index) == only_files->end()) {
      // A file that is played is fetched. The pieces it shares with chosen files may
      // already be verified with its slices in the engine's part file; the engine moves
      // them into the file later, on its own thread, which is why the stream checks
      // what it reads from the file.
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
  auto asked = support::catching([&] {
    if (handle.have_piece(lt::piece_index_t(piece))) {
      on_disk = true;
      waiter->complete(Result<void>{});
    } else {
      // A new peer's request queue fills with other pieces at once, and the deadlines
      // alone get the awaited piece requested only some hundred milliseconds later;
      // the top priority puts it ahead of the others that the engine picks.
      handle.piece_priority(lt::piece_index_t(piece), lt::top_priority);
      for (int ahead = 0; ahead < kReadAheadPieces && piece + ahead < piece_count; ++ahead) {
        const lt::piece_index_t next(piece + ahead);
        if (!handle.have_piece(next))
          handle.set_piece_deadline(next, ahead * kReadAheadDeadlineStepMs);
      }
    }
  });
  if (!asked) waiter->complete(fail(std::move(asked.error())));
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
      auto have = support::catching([&] { return handle.have_piece(lt::piece_index_t(piece)); });
      if (!have) {
        result = fail(std::move(have.error()));
        break;
      }
      if (*have) break;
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

Task<Result<PieceBytes>> EngineSession::read_piece(std::uint64_t torrent_id, int piece) {
  auto self = shared_from_this();
  auto reader = std::make_shared<Completion<Result<PieceBytes>>>();
  lt::torrent_handle handle;
  {
    std::lock_guard lock(mutex_);
    auto it = torrents_.find(torrent_id);
    if (it == torrents_.end()) co_return fail(not_found(torrent_id));
    if (!it->second.info) co_return fail("torrent is not resolved");
    handle = it->second.handle;
    // Registered before the engine is asked, so an answer coming at once is not missed.
    piece_readers_[{torrent_id, piece}].push_back(reader);
  }
  if (auto asked = support::catching([&] { handle.read_piece(lt::piece_index_t(piece)); });
      !asked) {
    reader->complete(fail(std::move(asked.error())));
  }
  auto result = co_await reader->wait();
  std::lock_guard lock(mutex_);
  if (auto it = piece_readers_.find({torrent_id, piece}); it != piece_readers_.end()) {
    std::erase(it->second, reader);
    if (it->second.empty()) piece_readers_.erase(it);
  }
  co_return result;
}

Result<std::vector<bool>> EngineSession::have_pieces(std::uint64_t torrent_id, int first,
                                                     int count) {
  auto handle = handle_of(torrent_id);
  if (!handle) return fail(std::move(handle.error()));
  // One trip to the engine's thread for all of them.
  auto status = support::catching([&] { return handle->status(lt::torrent_handle::query_pieces); });
  if (!status) return fail(std::move(status.error()));
  std::vector<bool> had(static_cast<std::size_t>(std::max(count, 0)), false);
  for (int i = 0; i < count; ++i) {
    const int piece = first + i;
    had[i] = piece >= 0 && piece < status->pieces.size() &&
             status->pieces.get_bit(lt::piece_index_t(piece));
  }
  return had;
}

void EngineSession::on_piece_read(const lt::torrent_handle& handle, lt::piece_index_t piece,
                                  boost::shared_array<char> bytes, int size, lt::error_code error) {
  std::lock_guard lock(mutex_);
  TorrentEntry* entry = find_by_handle(handle);
  if (!entry) return;
  auto it = piece_readers_.find({entry->id, static_cast<int>(piece)});
  if (it == piece_readers_.end()) return;
  // One answer serves every reader of the piece that asked before it.
  for (auto& reader : it->second) {
    if (error || size < 0) {
      reader->complete(fail("could not read piece " + std::to_string(static_cast<int>(piece)) +
                            ": " + error.message()));
    } else {
      reader->complete(PieceBytes{bytes, static_cast<std::size_t>(size)});
    }
  }
  piece_readers_.erase(it);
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
  for (auto it = piece_readers_.begin(); it != piece_readers_.end();) {
    if (it->first.first != torrent_id) {
      ++it;
      continue;
    }
    for (auto& reader : it->second) reader->complete(fail(reason));
    it = piece_readers_.erase(it);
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

}  // namespace quillbrook::engine
