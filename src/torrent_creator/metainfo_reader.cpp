/*
 * Reads .torrent bytes into a ParsedMetainfo. read_metainfo decodes the bytes once, hands the tree
 * to libtorrent's torrent_info and describes the result. When libtorrent refuses content whose
 * total length is zero, describe_empty_content reads the same decoded tree by hand instead. Both
 * paths give a hexadecimal SHA-1 info hash, the name, the files, the piece figures and the tracker
 * URLs.
 */
#include "torrent_creator/metainfo_reader.hpp"

#include <algorithm>
#include <climits>
#include <exception>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>
#include <optional>
#include <sstream>

namespace quillbrook::torrent_creator {

namespace lt = libtorrent;
using support::Error;
using support::fail;

namespace {

std::string hex_of(const lt::sha1_hash& hash) {
  std::ostringstream out;
  // Formatted by the hash type's stream operator.
  out << hash;
  return out.str();
}

ParsedMetainfo describe(const lt::torrent_info& torrent) {
  ParsedMetainfo parsed;
  parsed.info_hash = hex_of(torrent.info_hash());
  parsed.name = torrent.name();
  const lt::file_storage& storage = torrent.files();
  for (const lt::file_index_t index : storage.file_range()) {
    // Pad files are left out of the list; total_bytes below is read from the storage, not summed
    // from this list.
    if (storage.pad_file_at(index)) continue;
    parsed.files.push_back(ParsedMetainfoFile{
        storage.file_path(index), static_cast<std::uint64_t>(storage.file_size(index))});
  }
  parsed.total_bytes = static_cast<std::uint64_t>(storage.total_size());
  parsed.piece_length = static_cast<std::uint32_t>(torrent.piece_length());
  parsed.piece_count = static_cast<std::uint64_t>(torrent.num_pieces());
  // The URLs of every tier, flattened in libtorrent's order.
  for (const auto& tracker : torrent.trackers()) parsed.trackers.push_back(tracker.url);
  return parsed;
}

// libtorrent refuses a torrent whose content has no bytes at all ("invalid length of
// torrent"), yet an empty file or a folder of empty files is a torrent we write. This
// reads such a metainfo from the decoded tree: every length zero, no piece hashes,
// and the info hash over the exact bytes of the "info" value.
std::optional<ParsedMetainfo> describe_empty_content(const lt::bdecode_node& root) {
  if (root.type() != lt::bdecode_node::dict_t) return std::nullopt;
  const lt::bdecode_node info = root.dict_find_dict("info");
  if (!info) return std::nullopt;
  ParsedMetainfo parsed;
  parsed.name = std::string(info.dict_find_string_value("name"));
  // A missing key reads as -1 and fails the check below; the INT_MAX cap keeps the value intact
  // through the 32-bit cast.
  const std::int64_t piece_length = info.dict_find_int_value("piece length", -1);
  const lt::bdecode_node pieces = info.dict_find_string("pieces");
  // Only an empty "pieces" string is accepted here: content with any piece goes through
  // libtorrent.
  if (parsed.name.empty() || piece_length <= 0 || piece_length > INT_MAX || !pieces ||
      pieces.string_length() != 0) {
    return std::nullopt;
  }
  parsed.piece_length = static_cast<std::uint32_t>(piece_length);
  if (const lt::bdecode_node files = info.dict_find_list("files")) {
    // An empty list, an entry that is not a dictionary, a length other than 0 or an empty path
    // each refuse the whole metainfo.
    if (files.list_size() == 0) return std::nullopt;
    for (int i = 0; i < files.list_size(); ++i) {
      const lt::bdecode_node file = files.list_at(i);
      if (file.type() != lt::bdecode_node::dict_t) return std::nullopt;
      const lt::bdecode_node path = file.dict_find_list("path");
      if (file.dict_find_int_value("length", -1) != 0 || !path || path.list_size() == 0) {
        return std::nullopt;
      }
      // Name "album" with path ["cd1", "a.txt"] gives "album/cd1/a.txt"; an empty part refuses the
      // metainfo.
      std::string joined = parsed.name;
      for (int k = 0; k < path.list_size(); ++k) {
        const auto part = path.list_string_value_at(k);
        if (part.empty()) return std::nullopt;
        joined += '/';
        joined.append(part.data(), part.size());
      }
      parsed.files.push_back(ParsedMetainfoFile{std::move(joined), 0});
    }
  } else if (info.dict_find_int_value("length", -1) == 0) {
    parsed.files.push_back(ParsedMetainfoFile{parsed.name, 0});
  } else {
    return std::nullopt;
  }
  // These are the info value's bytes as they stand in the input, so the hash matches the file's
  // own encoding rather than a fresh encoding.
  const auto section = info.data_section();
  parsed.info_hash = hex_of(lt::hasher(section.data(), static_cast<int>(section.size())).final());
  // "announce-list" wins over "announce"; a tier that is not a list is skipped.
  if (const lt::bdecode_node tiers = root.dict_find_list("announce-list")) {
    for (int i = 0; i < tiers.list_size(); ++i) {
      const lt::bdecode_node tier = tiers.list_at(i);
      if (tier.type() != lt::bdecode_node::list_t) continue;
      for (int k = 0; k < tier.list_size(); ++k) {
        const auto url = tier.list_string_value_at(k);
        parsed.trackers.emplace_back(url.data(), url.size());
      }
    }
  } else if (const auto announce = root.dict_find_string_value("announce"); !announce.empty()) {
    parsed.trackers.emplace_back(announce.data(), announce.size());
  }
  return parsed;
}

}  // namespace

support::Result<ParsedMetainfo> read_metainfo(std::string_view bytes) {
  lt::load_torrent_limits limits;
  // The input size plus one, capped to fit an int.
  const auto size_bound = static_cast<int>(std::min<std::size_t>(bytes.size() + 1, INT_MAX));
  limits.max_buffer_size = std::max(limits.max_buffer_size, size_bound);
  limits.max_pieces = std::max(limits.max_pieces, size_bound / 20 + 1);
  // The decode token limit is only ever raised, never lowered: it becomes at least that bound.
  limits.max_decode_tokens = std::max(limits.max_decode_tokens, size_bound);
  try {
    lt::error_code ec;
    const lt::bdecode_node root =
        lt::bdecode(lt::span<const char>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())),
                    ec, nullptr, limits.max_decode_depth, limits.max_decode_tokens);
    if (ec) return fail(Error(ec.message()));
    const lt::torrent_info torrent(root, ec);
    // Only the invalid-length error tries the fallback; if the fallback refuses, the original
    // error is returned.
    if (ec == lt::errors::torrent_invalid_length) {
      if (auto empty = describe_empty_content(root)) return std::move(*empty);
    }
    if (ec) return fail(Error(ec.message()));
    // Some malformed file lists stop libtorrent's parse without setting an error.
    if (!torrent.is_valid()) {
      return fail(Error(lt::error_code(lt::errors::torrent_file_parse_failed).message()));
    }
    // A metainfo without a v1 hash is refused even when libtorrent accepts it.
    if (!torrent.info_hashes().has_v1()) return fail("the metainfo has no v1 info hash");
    return describe(torrent);
  } catch (...) {
    // Any exception from decoding or parsing becomes an error result.
    return fail(support::current_exception_error());
  }
}

}  // namespace quillbrook::torrent_creator
