#pragma once
// Files of torrents as seekable byte streams, for the media stream server. A read of
// bytes not yet downloaded waits, without holding a thread, until they are verified.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "support/error.hpp"
#include "support/runtime.hpp"

namespace quillbrook::engine {

using support::Result;
using support::Task;

// Bytes of a stream that lie as they stand in a file on disk, so that they can be sent
// from it without passing through the program's memory.
struct FileSlice {
  int fd = -1;  // owned by the stream and open while it lives
  std::uint64_t offset = 0;
  std::size_t size = 0;
};

class FileStream {
 public:
  virtual ~FileStream() = default;
  virtual std::uint64_t length() const = 0;
  // Moves the read position to an absolute offset.
  virtual Task<Result<void>> seek(std::uint64_t offset) = 0;
  // Reads up to buffer.size() bytes at the read position; 0 only at the end.
  virtual Task<Result<std::size_t>> read(std::span<char> buffer) = 0;
  // Where up to `limit` bytes at the read position lie in a file, once they are there;
  // nullopt when they are to be read instead. The position stays: `skip` moves it over
  // the slice's bytes once they are sent.
  virtual Task<Result<std::optional<FileSlice>>> file_slice(std::size_t limit) = 0;
  virtual void skip(std::size_t count) = 0;
};

// What the media server needs of the engine session.
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // Fails with "torrent {id} not found" for an unknown torrent id.
  virtual Task<Result<std::unique_ptr<FileStream>>> open_file_stream(std::uint64_t torrent_id,
                                                                     std::uint64_t file_index) = 0;
  // The media type by the file name's extension.
  virtual Result<std::string> media_type(std::uint64_t torrent_id, std::uint64_t file_index) = 0;
};

}  // namespace quillbrook::engine
