#pragma once
// Writing a finished metainfo: a temporary sibling "{output}.{uuid}.tmp" is written
// through an 8 KiB buffer, flushed and synced, read back whole and parsed, and only
// when its info hash is the expected one renamed over the output. On any failure the
// temporary file is closed and deleted and an existing output stays as it was.

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quillbrook::torrent_creator {

// The temporary name for an output: the output's own name followed by a dot, the
// UUID (lower-case, hyphenated) and ".tmp", in the output's folder.
std::string temporary_path_for(std::string_view output_path, std::string_view uuid);

// A random version-4 UUID in the hyphenated 8-4-4-4-12 form.
std::string random_uuid_hyphenated();

support::Result<void> write_verified_torrent_file(const std::string& output_path,
                                                  std::string_view metainfo,
                                                  std::string_view expected_info_hash);

}  // namespace quillbrook::torrent_creator
