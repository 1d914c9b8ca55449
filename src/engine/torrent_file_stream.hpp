#pragma once
// A file of a torrent as a seekable stream for the media server. A read waits, without
// holding a thread, until the piece under the read position is verified; the pieces at
// and just after it get deadlines so the engine fetches them first. Bytes are read from
// the file on disk.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "engine/file_stream.hpp"

namespace quillbrook::engine {

class EngineSession;

struct FileStreamLayout {
  std::filesystem::path path;       // the file on disk
  std::uint64_t torrent_offset = 0;  // where the file starts in the torrent's bytes
  std::uint64_t length = 0;
  std::uint64_t piece_length = 0;
};

class TorrentFileStream final : public FileStream {
 public:
  TorrentFileStream(std::shared_ptr<EngineSession> session, std::uint64_t torrent_id, FileStreamLayout layout);
  ~TorrentFileStream() override;

  std::uint64_t length() const override { return layout_.length; }
  Task<Result<void>> seek(std::uint64_t offset) override;
  Task<Result<std::size_t>> read(std::span<char> buffer) override;

 private:
  std::shared_ptr<EngineSession> session_;
  std::uint64_t torrent_id_;
  FileStreamLayout layout_;
  std::uint64_t position_ = 0;
  int fd_ = -1;
};

}  // namespace quillbrook::engine
