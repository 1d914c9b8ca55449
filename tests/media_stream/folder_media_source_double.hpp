#pragma once
// A test double of the engine's media source: torrents are lists of real files in a
// temporary folder, always complete, read with pread. It counts open streams and read
// sizes so that tests can see when a stream is closed and how much was read, and it can
// be told to fail seeks or reads, or to offer its bytes as slices of the file to send.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_stream.hpp"

namespace quillbrook::media_stream::testing {

class FolderMediaSourceDouble : public engine::MediaSource {
 public:
  struct Counters {
    std::atomic<int> open_streams{0};
    std::atomic<std::uint64_t> bytes_read{0};
    // The largest read into memory, and the largest slice handed out.
    std::atomic<std::size_t> largest_read{0};
    std::atomic<std::size_t> largest_slice{0};
  };

  // As the engine's stream ends each slice at a piece boundary, the double's slices
  // end at multiples of this.
  static constexpr std::uint64_t kSliceBytes = 128 * 1024;

  // Torrent `torrent_id` holds `files`, in order (file index = position).
  void add_torrent(std::uint64_t torrent_id, std::vector<std::filesystem::path> files);
  // Every seek fails with this message.
  void fail_seeks_with(std::string message) { seek_failure_ = std::move(message); }
  // Reads fail with "read failed" once this many bytes have been read from a stream.
  void fail_reads_after(std::uint64_t bytes) { read_failure_after_ = bytes; }
  // Streams offer their bytes as slices of their file; slices count as bytes read.
  void offer_file_slices() { offer_slices_ = true; }

  const Counters& counters() const { return *counters_; }

  support::Task<support::Result<std::unique_ptr<engine::FileStream>>> open_file_stream(
      std::uint64_t torrent_id, std::uint64_t file_index) override;
  support::Result<std::string> media_type(std::uint64_t torrent_id,
                                          std::uint64_t file_index) override;

 private:
  support::Result<std::filesystem::path> find(std::uint64_t torrent_id,
                                              std::uint64_t file_index) const;

  std::map<std::uint64_t, std::vector<std::filesystem::path>> torrents_;
  std::optional<std::string> seek_failure_;
  std::optional<std::uint64_t> read_failure_after_;
  bool offer_slices_ = false;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

}  // namespace quillbrook::media_stream::testing
