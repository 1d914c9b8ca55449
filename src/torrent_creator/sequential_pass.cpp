/*
 * Computes every piece digest in one pass. A reader thread fills a ReadAhead while the calling
 * thread hashes, and when no thread can be started the files are read and hashed in turn instead.
 */
#include "torrent_creator/sequential_pass.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include "torrent_creator/piece_hashing.hpp"
#include "torrent_creator/read_ahead.hpp"

namespace quillbrook::torrent_creator {

using support::fail;
using support::Result;

namespace {

// Reading and hashing on one thread, one read after the other.
Result<std::string> hash_in_turn(const std::vector<ContentFile>& files, bool follow_links,
                                 ReadFiles& read_files) {
  // read_content fills the whole buffer through space() and hands each read's bytes to take(),
  // which feeds them to the piece stream.
  struct Sink {
    PieceStream stream;
    // One byte more than a read takes: see read_content.
    std::vector<char> buffer = std::vector<char>(kMetainfoReadSize + 1, 0);
    ReadSpace space() { return {buffer.data(), buffer.size()}; }
    void take(std::size_t size) { stream.feed(buffer.data(), size); }
  } sink;
  auto read = read_content(files, follow_links, read_files, sink);
  if (!read) return fail(std::move(read.error()));
  return std::move(sink.stream).finish();
}

}  // namespace

Result<std::string> hash_sequentially(const std::vector<ContentFile>& files, bool follow_links,
                                      ReadFiles& read_files) {
  auto ahead = std::make_unique<ReadAhead>();
  std::jthread reader;
  try {
    reader = std::jthread([&] { ahead->read(files, follow_links); });
  } catch (const std::system_error&) {
    return hash_in_turn(files, follow_links, read_files);
  }
  // Declared after ahead, so it is destroyed first: on every return the reader is stopped and
  // joined before the ReadAhead it fills is freed.
  struct StopOnExit {
    ReadAhead& ahead;
    std::jthread& reader;
    ~StopOnExit() {
      ahead.stop();
      reader.join();
    }
  } stop_on_exit{*ahead, reader};
  return ahead->hash(read_files);
}

}  // namespace quillbrook::torrent_creator
