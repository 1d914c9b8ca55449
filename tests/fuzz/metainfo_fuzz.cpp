// The two readers of .torrent bytes: libtorrent's, behind inspect and add
// (parse_source), and ours, behind the creator's check of what it wrote
// (read_metainfo). What inspect and add accept has file paths and link targets that
// stay inside the torrent's folder (relative, no "." or ".." component, no empty one);
// what either accepts has sizes that add up; when both accept, they agree on the info
// hash and the files.

#include <cstddef>
#include <cstdint>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>
#include <string>
#include <string_view>

#include "engine/torrent_sources.hpp"
#include "fuzz/fuzz_check.hpp"
#include "torrent_creator/metainfo_reader.hpp"

namespace qe = quillbrook::engine;
namespace qtc = quillbrook::torrent_creator;
namespace qf = quillbrook::fuzz;

namespace {

// True only for a non-empty relative path whose slash-separated parts are all non-empty, neither
// "." nor "..", and free of NUL. So "a//b" and "a/" fail on their empty part. At the last part,
// slash is npos and substr takes the rest of the text.
bool stays_inside(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Checks that our reader's output hangs together: a well-formed info hash, a positive piece
// length, at least one file, lengths within the total, and a matching piece count.
void check_ours(const qtc::ParsedMetainfo& parsed) {
  qf::check(parsed.info_hash.size() == 40 &&
                parsed.info_hash.find_first_not_of("0123456789abcdef") == std::string::npos,
            "the info hash is 40 lower-case hexadecimal digits", parsed.info_hash);
  qf::check(parsed.piece_length > 0, "pieces have a length");
  qf::check(!parsed.files.empty(), "a torrent has files");
  std::uint64_t listed = 0;
  for (const auto& file : parsed.files) {
    qf::check(!file.path.empty(), "a file has a path");
    // Comparing against the remainder instead of listed + length keeps a huge length from wrapping
    // the sum past the check.
    qf::check(file.length <= parsed.total_bytes - listed, "file lengths add up within the total",
              file.path);
    listed += file.length;
  }
  // Division rounded up: 10 bytes with 16384-byte pieces gives 1 piece, and a total of 0 gives 0.
  const std::uint64_t pieces = (parsed.total_bytes + parsed.piece_length - 1) / parsed.piece_length;
  qf::check(parsed.piece_count == pieces, "the piece count covers the total",
            std::to_string(parsed.piece_count) + " for " + std::to_string(parsed.total_bytes));
}

// Paths and link targets from libtorrent must meet the stays_inside rule. Sizes must be
// non-negative and add up to total_size, with the piece count covering the total.
void check_engines(const lt::torrent_info& info) {
  const lt::file_storage& files = info.files();
  std::int64_t total = 0;
  for (const lt::file_index_t index : files.file_range()) {
    const std::string path = files.file_path(index);
    qf::check(stays_inside(path), "a file path stays inside the torrent's folder", path);
    qf::check(files.file_size(index) >= 0, "a file has a length", path);
    total += files.file_size(index);
    if (files.file_flags(index) & lt::file_storage::flag_symlink) {
      qf::check(stays_inside(files.symlink(index)), "a link points inside the torrent's folder",
                path + " -> " + files.symlink(index));
    }
  }
  qf::check(total == files.total_size(), "file lengths add up to the total");
  qf::check(info.piece_length() > 0 &&
                info.num_pieces() == (total + info.piece_length() - 1) / info.piece_length(),
            "the piece count covers the total");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const auto ours = qtc::read_metainfo(content);
  if (ours) check_ours(*ours);
  const auto engines = qe::parse_source(quillbrook::engine::TorrentSourceKind::File, content);
  if (engines) check_engines(*engines->params.ti);
  // The two readers are compared only when both accept the bytes.
  if (!ours || !engines) return 0;

  qf::check(ours->info_hash == engines->info_hash, "both readers find the same info hash",
            ours->info_hash + " and " + engines->info_hash);
  const lt::file_storage& files = engines->params.ti->files();
  std::size_t index = 0;
  for (const lt::file_index_t file : files.file_range()) {
    // Pad files are left out of the comparison, so index counts only the other files and walks
    // ours->files in step.
    if (files.pad_file_at(file)) continue;
    qf::check(index < ours->files.size() && ours->files[index].path == files.file_path(file) &&
                  ours->files[index].length == static_cast<std::uint64_t>(files.file_size(file)),
              "both readers list the same files", files.file_path(file));
    ++index;
  }
  // Without this, extra files at the end of our list would go unnoticed.
  qf::check(index == ours->files.size(), "both readers list the same number of files");
  return 0;
}
