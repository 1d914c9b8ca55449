#pragma once
// Helpers shared by the parts of EngineSession's implementation (start and operations,
// restore, alert handlers, file streams).

#include <algorithm>
#include <chrono>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/bitfield.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/runtime.hpp"

namespace quillbrook::engine::session_parts {

using support::Error;
using support::fail;
using support::Result;
using support::Task;

// Our torrents are neither paused nor auto-managed when added: an auto-managed
// torrent is started and stopped by the engine's queue, which would undo a pause.
inline constexpr lt::torrent_flags_t kTorrentFlags = lt::torrent_flags::update_subscribe |
                                                     lt::torrent_flags::apply_ip_filter |
                                                     lt::torrent_flags::duplicate_is_error;

inline constexpr std::chrono::seconds kBitfieldFlushInterval{3};
// How soon "session.json" is written again after a write failed (a full disk).
inline constexpr std::chrono::seconds kDatabaseRetryInterval{2};
// A read asks for its piece at once and for the next ones a little later each.
inline constexpr int kReadAheadPieces = 4;
inline constexpr int kReadAheadDeadlineStepMs = 200;
inline constexpr std::chrono::minutes kDhtSaveInterval{10};
// How long a status refresh waits for the engine's answer at most.
inline constexpr std::chrono::seconds kStatusRefreshLimit{2};

// The POSIX disk back-end keeps the slices of unchosen files in its part file only for
// priorities it was handed through the storage's own call; the priorities of the add
// alone reach the piece picker, and slices of unchosen files that share a piece with a
// chosen one would be written into those files. So a torrent with unchosen files
// starts in upload mode, which requests nothing, until the same priorities have passed
// through that call (release_unchosen, once it is added). The engine's thread handles
// the add and the two calls in order, and that back-end sets the priorities on that
// thread, before any block can arrive. Answers the priorities to hand over; none when
// the torrent need not wait.
inline std::vector<lt::download_priority_t> hold_back_unchosen(lt::add_torrent_params& params) {
  const bool holds_back =
      params.ti && !(params.flags & lt::torrent_flags::upload_mode) &&
      std::ranges::find(params.file_priorities, lt::dont_download) != params.file_priorities.end();
  if (!holds_back) return {};
  params.flags |= lt::torrent_flags::upload_mode;
  return params.file_priorities;
}

inline void release_unchosen(const lt::torrent_handle& handle,
                             std::vector<lt::download_priority_t> selection) {
  handle.prioritize_files(std::move(selection));
  handle.unset_flags(lt::torrent_flags::upload_mode);
}

inline std::vector<bool> to_bools(const lt::typed_bitfield<lt::piece_index_t>& pieces) {
  std::vector<bool> bits(static_cast<std::size_t>(pieces.size()), false);
  for (int i = 0; i < pieces.size(); ++i)
    bits[static_cast<std::size_t>(i)] = pieces.get_bit(lt::piece_index_t(i));
  return bits;
}

inline lt::typed_bitfield<lt::piece_index_t> to_bitfield(const std::vector<bool>& bits) {
  lt::typed_bitfield<lt::piece_index_t> pieces(static_cast<int>(bits.size()), false);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) pieces.set_bit(lt::piece_index_t(static_cast<int>(i)));
  }
  return pieces;
}

inline std::optional<lt::sha1_hash> sha1_from_hex(const std::string& hex) {
  if (hex.size() != 40) return std::nullopt;
  lt::sha1_hash hash;
  if (!lt::aux::from_hex(hex, hash.data())) return std::nullopt;
  return hash;
}

inline std::vector<std::string> tracker_urls(const lt::torrent_handle& handle) {
  std::vector<std::string> urls;
  for (const auto& tracker : handle.trackers()) urls.push_back(tracker.url);
  return urls;
}

}  // namespace quillbrook::engine::session_parts
