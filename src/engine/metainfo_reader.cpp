/*
 * Parses raw metainfo bytes with libtorrent into the hex v1 info hash, name, files without
 * padding, piece figures and tracker URLs. Errors come back as failures, not exceptions.
 */
#include "engine/metainfo_reader.hpp"

#include <algorithm>
#include <climits>
#include <exception>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>
#include <sstream>

namespace quillbrook::engine {

namespace lt = libtorrent;
using support::Error;
using support::fail;

support::Result<ParsedMetainfo> read_metainfo(std::string_view bytes) {
  lt::load_torrent_limits limits;
  // The limits are raised to what the input's own size can need, so that a large, well-formed file
  // is not refused.
  const auto size_bound = static_cast<int>(std::min<std::size_t>(bytes.size() + 1, INT_MAX));
  limits.max_buffer_size = std::max(limits.max_buffer_size, size_bound);
  // Each v1 piece hash takes 20 bytes, so the input cannot hold more than size/20 pieces.
  limits.max_pieces = std::max(limits.max_pieces, size_bound / 20 + 1);
  limits.max_decode_tokens = std::max(limits.max_decode_tokens, size_bound);
  try {
    const lt::torrent_info torrent(
        lt::span<const char>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), limits,
        lt::from_span);
    ParsedMetainfo parsed;
    // Hybrid torrents pass here, and v2-only ones fail.
    if (!torrent.info_hashes().has_v1()) return fail("the metainfo has no v1 info hash");
    std::ostringstream hex;
    hex << torrent.info_hash();
    parsed.info_hash = hex.str();
    parsed.name = torrent.name();
    const lt::file_storage& storage = torrent.files();
    for (const lt::file_index_t index : storage.file_range()) {
      // Pad files are left out of the list, although total_bytes below still counts them.
      if (storage.pad_file_at(index)) continue;
      parsed.files.push_back(ParsedMetainfoFile{
          storage.file_path(index), static_cast<std::uint64_t>(storage.file_size(index))});
    }
    parsed.total_bytes = static_cast<std::uint64_t>(storage.total_size());
    parsed.piece_length = static_cast<std::uint32_t>(torrent.piece_length());
    parsed.piece_count = static_cast<std::uint64_t>(torrent.num_pieces());
    for (const auto& tracker : torrent.trackers()) parsed.trackers.push_back(tracker.url);
    return parsed;
  } catch (const lt::system_error& error) {
    return fail(Error(error.code().message()));
  } catch (const std::exception& error) {
    return fail(Error(error.what()));
  }
}

}  // namespace quillbrook::engine
