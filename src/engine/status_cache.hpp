#pragma once
// The latest status of every listed torrent, refreshed by state_update_alert (only the
// torrents that changed come back), so that a list never asks the engine about each
// torrent in turn. File progress is derived from the cached piece bitfield and kept
// until the pieces change. It also notes which torrents changed since the list last
// asked, so that the list rewrites only their elements.

#include <cstdint>
#include <libtorrent/torrent_status.hpp>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/record_mapping.hpp"
#include "engine/torrent_records.hpp"

namespace quillbrook::engine {

// What every status query of ours asks for.
inline constexpr lt::status_flags_t kStatusFlags = lt::torrent_handle::query_pieces |
                                                   lt::torrent_handle::query_name |
                                                   lt::torrent_handle::query_torrent_file;

class StatusCache {
 public:
  void update(std::uint64_t id, lt::torrent_status status);
  // The chosen files (nullopt: every file), for the progress figures.
  void set_selection(std::uint64_t id, std::optional<std::vector<std::uint64_t>> only_files);
  // The pieces a restored torrent had when it was stored: its progress until the
  // engine has checked them against the files (while it checks, the engine's own
  // bitfield is still empty).
  void set_stored_pieces(std::uint64_t id, lt::typed_bitfield<lt::piece_index_t> pieces);
  // An error of our own that stopped the torrent (its output folder cannot be
  // written, its disk is full), shown as its error state, before any error of the
  // engine's, until cleared; nullopt clears it.
  void set_stopped_by(std::uint64_t id, std::optional<std::string> error);
  void count_verified_piece(std::uint64_t id, std::uint64_t bytes);
  void erase(std::uint64_t id);

  // A change of the torrent's listed record that does not pass through this cache
  // (its name, once its metadata is known).
  void mark_changed(std::uint64_t id);
  // The torrents whose stats or record may have changed since the last call, erased
  // ones included, in no order; every change made later is in the next call's answer.
  std::vector<std::uint64_t> take_changed();

  std::optional<lt::torrent_status> status(std::uint64_t id) const;
  std::optional<TransferStats> stats(std::uint64_t id) const;

 private:
  struct Entry {
    lt::torrent_status status;
    std::vector<std::uint64_t> file_progress;
    int progress_pieces = -1;  // num_pieces when file_progress was computed
    std::optional<lt::typed_bitfield<lt::piece_index_t>> stored_pieces;
    std::optional<std::string> stopped_by;
    VerifiedPieceCounts verified;
    std::optional<std::vector<std::uint64_t>> only_files;
    SelectedBytes selected;
  };
  static void refresh_selected(Entry& entry);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::unordered_set<std::uint64_t> changed_;
};

}  // namespace quillbrook::engine
