#pragma once
// A file of a torrent as a seekable stream for the media server. A read waits, without
// holding a thread, until the piece under the read position is verified; the pieces at
// and just after it get deadlines so the engine fetches them first.
//
// A verified piece is not always in the file yet: its slice of a file that was unchosen
// when it was downloaded lives in the engine's part file until the engine moves it, and
// fresh writes may still be queued on the engine's disk threads. So the stream reads a
// whole piece at a time and keeps it for the reads that follow. A piece that lies in
// this file alone is read from the file and used only when its hash matches the
// torrent's; any other piece, or one that does not match yet, is read through the
// engine, which answers it from wherever it keeps it.

#include <cstdint>
#include <filesystem>
#include <libtorrent/torrent_info.hpp>
#include <memory>

#include "engine/engine_session.hpp"
#include "engine/file_stream.hpp"

namespace quillbrook::engine {

struct FileStreamLayout {
  std::filesystem::path path;        // the file on disk
  std::uint64_t torrent_offset = 0;  // where the file starts in the torrent's bytes
  std::uint64_t length = 0;
  std::uint64_t piece_length = 0;
  std::shared_ptr<const lt::torrent_info> info;  // piece sizes and hashes
};

class TorrentFileStream final : public FileStream {
 public:
  TorrentFileStream(std::shared_ptr<EngineSession> session, std::uint64_t torrent_id,
                    FileStreamLayout layout);
  ~TorrentFileStream() override;

  std::uint64_t length() const override { return layout_.length; }
  Task<Result<void>> seek(std::uint64_t offset) override;
  Task<Result<std::size_t>> read(std::span<char> buffer) override;

 private:
  // Makes `piece` the kept piece, once it is verified.
  Task<Result<void>> load_piece(int piece);
  // The piece from the file when its bytes there are the verified ones; nullopt when
  // they are not (yet).
  Task<Result<std::optional<PieceBytes>>> read_verified_from_file(int piece);

  std::shared_ptr<EngineSession> session_;
  std::uint64_t torrent_id_;
  FileStreamLayout layout_;
  std::uint64_t position_ = 0;
  int fd_ = -1;
  int kept_piece_ = -1;
  PieceBytes kept_;
};

}  // namespace quillbrook::engine
