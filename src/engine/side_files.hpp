#pragma once
// The two side files a torrent may have in the session folder, named by its info hash:
// "{info hash}.torrent" holds its metainfo bytes, "{info hash}.bitv" its verified
// pieces, one bit per piece, the most significant bit of each byte first.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quillbrook::engine {

class SideFiles {
 public:
  explicit SideFiles(std::filesystem::path session_folder) : folder_(std::move(session_folder)) {}

  std::filesystem::path metainfo_path(std::string_view info_hash) const;
  std::filesystem::path bitfield_path(std::string_view info_hash) const;

  // Written through a temporary sibling and a rename, so a crash never leaves half a file.
  support::Result<void> write_metainfo(std::string_view info_hash, std::string_view bytes) const;
  // The bytes when the file exists and holds some.
  std::optional<std::string> read_metainfo(std::string_view info_hash) const;

  support::Result<void> write_bitfield(std::string_view info_hash,
                                       const std::vector<bool>& pieces) const;
  // `bytes` as encode_bitfield writes them.
  support::Result<void> write_bitfield_bytes(std::string_view info_hash,
                                             std::string_view bytes) const;
  // The bitfield when the file exists with exactly the length for `piece_count` pieces.
  std::optional<std::vector<bool>> read_bitfield(std::string_view info_hash,
                                                 std::size_t piece_count) const;
  // The file's bytes on the same condition, for a caller that compares them later.
  std::optional<std::string> read_bitfield_bytes(std::string_view info_hash,
                                                 std::size_t piece_count) const;

  // Removes both files; absent files are fine.
  void remove(std::string_view info_hash) const;

 private:
  std::filesystem::path folder_;
};

// Piece i is bit (7 - i mod 8) of byte i div 8.
std::string encode_bitfield(const std::vector<bool>& pieces);
std::vector<bool> decode_bitfield(std::string_view bytes, std::size_t piece_count);

}  // namespace quillbrook::engine
