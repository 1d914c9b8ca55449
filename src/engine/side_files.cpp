/*
 * Maps an info hash to two paths in the session folder and reads and writes the files there. Both
 * writers pass write_file_atomically a sibling named by appending ".tmp" to the target, removed
 * when the write fails. Readers return nullopt on any read failure, and the bitfield reader also
 * on any length other than one byte per eight pieces, so a caller treats a damaged file like an
 * absent one. encode_bitfield and decode_bitfield define the byte format used on both sides.
 */
#include "engine/side_files.hpp"

#include <system_error>

#include "support/atomic_file.hpp"

namespace quillbrook::engine {

namespace fs = std::filesystem;

namespace {
// Above the largest metainfo the engine holds: 10 MB from a .torrent file, and up to
// 30 MiB that its metadata extension takes from peers.
constexpr std::uint64_t kMaxMetainfoBytes = std::uint64_t{64} << 20;
}  // namespace

fs::path SideFiles::metainfo_path(std::string_view info_hash) const {
  return folder_ / (std::string(info_hash) + ".torrent");
}

fs::path SideFiles::bitfield_path(std::string_view info_hash) const {
  return folder_ / (std::string(info_hash) + ".bitv");
}

support::Result<void> SideFiles::write_metainfo(std::string_view info_hash,
                                                std::string_view bytes) const {
  const auto target = metainfo_path(info_hash);
  // `fs::path(target) += ".tmp"` appends to a copy of the file name, so "abc.torrent" gets the
  // sibling "abc.torrent.tmp" in the same folder.
  return support::write_file_atomically(target, fs::path(target) += ".tmp", bytes,
                                        {.remove_temporary_on_failure = true});
}

std::optional<std::string> SideFiles::read_metainfo(std::string_view info_hash) const {
  auto bytes = support::read_whole_file(metainfo_path(info_hash), kMaxMetainfoBytes);
  // An empty file counts as absent, like a missing or unreadable one.
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

support::Result<void> SideFiles::write_bitfield(std::string_view info_hash,
                                                const std::vector<bool>& pieces) const {
  return write_bitfield_bytes(info_hash, encode_bitfield(pieces));
}

support::Result<void> SideFiles::write_bitfield_bytes(std::string_view info_hash,
                                                      std::string_view bytes) const {
  const auto target = bitfield_path(info_hash);
  return support::write_file_atomically(target, fs::path(target) += ".tmp", bytes,
                                        {.remove_temporary_on_failure = true});
}

std::optional<std::vector<bool>> SideFiles::read_bitfield(std::string_view info_hash,
                                                          std::size_t piece_count) const {
  auto bytes = read_bitfield_bytes(info_hash, piece_count);
  if (!bytes) return std::nullopt;
  return decode_bitfield(*bytes, piece_count);
}

std::optional<std::string> SideFiles::read_bitfield_bytes(std::string_view info_hash,
                                                          std::size_t piece_count) const {
  // One byte per eight pieces, rounded up: 10 pieces need (10 + 7) / 8 = 2 bytes and 17 need 3.
  // The same size is the read's limit, and any other length is refused.
  const std::size_t size = (piece_count + 7) / 8;
  auto bytes = support::read_whole_file(bitfield_path(info_hash), size);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

void SideFiles::remove(std::string_view info_hash) const {
  std::error_code ignored;
  // Both calls report into `ignored`, so a failure on the first does not stop the second.
  fs::remove(metainfo_path(info_hash), ignored);
  fs::remove(bitfield_path(info_hash), ignored);
}

std::string encode_bitfield(const std::vector<bool>& pieces) {
  std::string bytes((pieces.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Piece 9 sets 0x80 >> 1 = 0x40 in byte 1; bits past the last piece stay zero.
    if (pieces[i]) bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
  }
  return bytes;
}

std::vector<bool> decode_bitfield(std::string_view bytes, std::size_t piece_count) {
  std::vector<bool> pieces(piece_count, false);
  // Pieces beyond the given bytes stay false, and bytes beyond piece_count are ignored.
  for (std::size_t i = 0; i < piece_count && i / 8 < bytes.size(); ++i) {
    pieces[i] = (static_cast<unsigned char>(bytes[i / 8]) & (0x80 >> (i % 8))) != 0;
  }
  return pieces;
}

}  // namespace quillbrook::engine
