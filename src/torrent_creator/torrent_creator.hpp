#pragma once
// Making a .torrent file from a file or folder on the user's disk: the work of the
// create_torrent_file command. The request is checked, the content hashed into a
// metainfo with 2 MiB pieces, and the file written through a temporary sibling that
// is read back and verified before it replaces the output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/runtime.hpp"

namespace quillbrook::torrent_creator {

struct CreateTorrentRequest {
  std::string source_path;  // "sourcePath"
  std::string output_path;  // "outputPath"
  std::vector<std::string> trackers;
};

struct CreateTorrentResult {
  std::string output_path;  // "outputPath"
  std::string info_hash;    // "infoHash"
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t piece_length = 0;
  std::uint64_t tracker_count = 0;
};

// Written as the metainfo's "created by".
inline constexpr const char* kCreatorText = "Quillbrook Client 0.1.7";

struct CreatorOptions {
  // Threads hashing at once; 0 means one per core of the blocking pool.
  std::size_t hashing_threads = 0;
};

// Runs the checks in the calling task and everything that reads or writes content on
// the run time's blocking pool. The error is a chain whose text the command hands to
// the page as it stands.
support::Task<support::Result<CreateTorrentResult>> make_torrent_file(CreateTorrentRequest request,
                                                                      CreatorOptions options = {});

}  // namespace quillbrook::torrent_creator
