#pragma once
// A file of a torrent as a seekable stream for the media server. A read waits, without
// holding a thread, until the piece under the read position is verified; the pieces at
// and just after it get deadlines so the engine fetches them first.
//
// A verified piece is not always in the file yet: its slice of a file that was unchosen
// when it was downloaded lives in the engine's part file until the engine moves it, and
// fresh writes may still be queued on the engine's disk threads. So a piece that lies in
// this file alone is read back from the file once and hashed; when it matches, it joins
// the torrent's checked pieces and is read from the file directly from then on, by every
// stream of the torrent. Any other piece, or one that does not match yet, is read whole
// through the engine, which answers it from wherever it keeps it, and kept for the reads
// that follow.

#include <cstdint>
#include <filesystem>
#include <libtorrent/torrent_info.hpp>
#include <memory>

#include "engine/checked_pieces.hpp"
#include "engine/engine_session.hpp"
#include "engine/file_stream.hpp"

namespace quillbrook::engine {

struct FileStreamLayout {
  std::filesystem::path path;        // the file on disk
  std::uint64_t torrent_offset = 0;  // where the file starts in the torrent's bytes
  std::uint64_t length = 0;
  std::uint64_t piece_length = 0;
  std::shared_ptr<const lt::torrent_info> info;  // piece sizes and hashes
  std::shared_ptr<CheckedPieces> checked;        // the torrent's, shared by its streams
};

class TorrentFileStream final : public FileStream {
 public:
  TorrentFileStream(std::shared_ptr<EngineSession> session, std::uint64_t torrent_id,
                    FileStreamLayout layout);
  ~TorrentFileStream() override;

  std::uint64_t length() const override { return layout_.length; }
  Task<Result<void>> seek(std::uint64_t offset) override;
  Task<Result<std::size_t>> read(std::span<char> buffer) override;
  // A slice of the file for bytes of a checked piece that are in the page cache.
  Task<Result<std::optional<FileSlice>>> file_slice(std::size_t limit) override;
  void skip(std::size_t count) override;

 private:
  // Whether the piece's bytes all belong to this file, so that the file alone holds them.
  bool lies_in_file(int piece) const;
  // Where the piece starts and ends in the torrent's bytes.
  std::uint64_t piece_start(int piece) const;
  std::uint64_t piece_end(int piece) const;
  // Where bytes at the read position lie in the file when they are in a checked piece,
  // up to the piece's end; checks the piece first if it is not yet.
  Task<Result<std::optional<FileSlice>>> locate(std::size_t limit);
  // Waits for `piece`, then hashes it from the file, with the pieces after it that the
  // engine already has when the reads go forward, in parallel.
  Task<Result<void>> check_from(int piece);
  // Reads the slice's bytes; 0 when the file ends before them.
  Task<Result<std::size_t>> read_slice(const FileSlice& slice, std::span<char> buffer);
  // Makes `piece` the kept piece, read through the engine once it is verified.
  Task<Result<void>> load_piece(int piece);
  bool open_file();

  std::shared_ptr<EngineSession> session_;
  std::uint64_t torrent_id_;
  FileStreamLayout layout_;
  std::uint64_t position_ = 0;
  int fd_ = -1;
  int kept_piece_ = -1;
  PieceBytes kept_;
  // The piece last found in the page cache.
  int cached_piece_ = -1;
  // How many pieces the next check covers: it doubles while the reads go forward.
  int check_window_ = 1;
  int next_unchecked_ = -1;
};

}  // namespace quillbrook::engine
