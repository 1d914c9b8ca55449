#pragma once
// A session folder as a previous run of the program leaves it: "session.json" with N
// torrents and their side files. Each torrent has three small files whose data is
// absent, and piece hashes made up per torrent.

#include <filesystem>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/record_mapping.hpp"
#include "engine/session_database.hpp"
#include "engine/side_files.hpp"

namespace quillbrook::bench {

// The metainfo bytes of torrent number n.
inline std::string synthetic_torrent(int n) {
  lt::file_storage storage;
  const std::string root = "torrent-" + std::to_string(n);
  storage.add_file(root + "/video.mkv", 3 * 1024 * 1024 + n);
  storage.add_file(root + "/sub.srt", 40 * 1024);
  storage.add_file(root + "/notes.txt", 1024);
  lt::create_torrent creator(storage, 256 * 1024, lt::create_torrent::v1_only);
  for (lt::piece_index_t piece : creator.piece_range()) {
    const std::string seed = std::to_string(n) + ":" + std::to_string(static_cast<int>(piece));
    creator.set_hash(piece, lt::hasher(seed.data(), static_cast<int>(seed.size())).final());
  }
  std::string bytes;
  lt::bencode(std::back_inserter(bytes), creator.generate());
  return bytes;
}

struct SyntheticSession {
  int torrents = 0;
  bool paused = false;
  // Also a ".bitv" side file per torrent with no piece verified, as the engine writes
  // after a torrent's first check of its absent data.
  bool bitfields = false;
};

// Writes "session.json" and the side files into `session_folder`, ids 1 to N, every
// torrent downloading into `output_folder`.
inline void write_synthetic_session(const std::filesystem::path& session_folder,
                                    const std::filesystem::path& output_folder,
                                    const SyntheticSession& shape) {
  std::filesystem::create_directories(session_folder);
  const engine::SideFiles side_files(session_folder);
  engine::SessionDatabase database;
  for (int n = 0; n < shape.torrents; ++n) {
    const std::string bytes = synthetic_torrent(n);
    const lt::torrent_info info(bytes, lt::from_span);
    const std::string hash = engine::info_hash_text(info.info_hashes());
    if (!side_files.write_metainfo(hash, bytes)) throw std::runtime_error("cannot write metainfo");
    if (shape.bitfields &&
        !side_files.write_bitfield(hash,
                                   std::vector<bool>(static_cast<std::size_t>(info.num_pieces()))))
      throw std::runtime_error("cannot write bitfield");
    database.torrents[static_cast<std::uint64_t>(n + 1)] = {
        hash, {}, output_folder.string(), std::nullopt, shape.paused};
  }
  if (!engine::save_session_database(session_folder, database))
    throw std::runtime_error("cannot write session.json");
}

}  // namespace quillbrook::bench
