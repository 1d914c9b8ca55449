/*
 * Builds libtorrent entry trees and bencodes them. The caller hashes the bytes from encode_info to
 * get the info hash. encode_metainfo later embeds those same bytes as a preformatted value instead
 * of encoding the content again.
 */
#include "torrent_creator/metainfo_encoding.hpp"

#include <exception>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>

namespace quillbrook::torrent_creator {

namespace lt = libtorrent;
using support::Error;
using support::fail;
using support::Result;

namespace {

// One tier per tracker, in the normalised order.
lt::entry::list_type announce_list_from_trackers(const std::vector<std::string>& trackers) {
  lt::entry::list_type tiers;
  // Trackers {"a", "b"} give [["a"], ["b"]].
  for (const auto& tracker : trackers) tiers.emplace_back(lt::entry::list_type{lt::entry(tracker)});
  return tiers;
}

}  // namespace

Result<std::string> encode_info(const MetainfoContent& content) {
  lt::entry info(lt::entry::dictionary_t);
  // A folder gets a "files" list with a length and a path for each file; a file source gets one
  // "length", its total.
  if (content.is_folder) {
    lt::entry::list_type files;
    files.reserve(content.files.size());
    for (const auto& file : content.files) {
      lt::entry entry(lt::entry::dictionary_t);
      // Lengths are written as the encoder's signed integer type.
      entry["length"] = static_cast<lt::entry::integer_type>(file.length);
      lt::entry::list_type path;
      for (const auto& part : file.path) path.emplace_back(part);
      entry["path"] = std::move(path);
      files.push_back(std::move(entry));
    }
    info["files"] = std::move(files);
  } else {
    info["length"] = static_cast<lt::entry::integer_type>(content.total_bytes);
  }
  info["name"] = content.name;
  info["piece length"] = static_cast<lt::entry::integer_type>(kMetainfoPieceLength);
  // The raw piece digests, 20 bytes each, stored as one byte string.
  info["pieces"] = content.piece_hashes;
  std::string out;
  try {
    lt::bencode(std::back_inserter(out), info);
  } catch (const std::exception& error) {
    // Encoder exceptions are caught here, so the caller sees an error result.
    return fail(Error(error.what()).context("error computing info hash"));
  }
  return out;
}

Result<std::string> encode_metainfo(const MetainfoHeader& header, const MetainfoContent& content) {
  try {
    lt::entry root(lt::entry::dictionary_t);
    if (!header.trackers.empty()) {
      // The first tracker also stands alone as "announce".
      root["announce"] = header.trackers.front();
      root["announce-list"] = announce_list_from_trackers(header.trackers);
    }
    root["created by"] = header.created_by;
    root["creation date"] = static_cast<lt::entry::integer_type>(header.creation_date);
    root["encoding"] = header.encoding;
    // Preformatted, so the info bytes in the file are the very bytes that were hashed.
    root["info"] =
        lt::entry::preformatted_type(content.info_bytes.begin(), content.info_bytes.end());
    std::string out;
    lt::bencode(std::back_inserter(out), root);
    return out;
  } catch (const std::exception& error) {
    // Unlike encode_info, this returns the encoder's text without context.
    return fail(Error(error.what()));
  }
}

}  // namespace quillbrook::torrent_creator
