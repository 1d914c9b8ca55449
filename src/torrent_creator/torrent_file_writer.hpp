#pragma once
// Writing a finished metainfo: a temporary sibling "{output}.{uuid}.tmp" is written
// through an 8 KiB buffer, flushed and synced, read back whole and parsed, and only
// when its info hash is the expected one renamed over the output. On any failure the
// temporary file is closed and deleted and an existing output stays as it was.
//
// The writer holds an exclusive lock on its temporary file for as long as the file
// has that name. A temporary file of the same output that nobody holds was left by a
// writer that was killed; the creator removes such files before it walks the source,
// which may hold them.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quillbrook::torrent_creator {

// The temporary name for an output: the output's own name followed by a dot, the
// UUID (lower-case, hyphenated) and ".tmp", in the output's folder.
std::string temporary_path_for(std::string_view output_path, std::string_view uuid);

// The same with the output's name cut short, at a character boundary, so that the
// temporary name is at most `name_max` bytes: for an output name that is valid but too
// long to carry the 41 bytes more.
std::string short_temporary_path_for(std::string_view output_path, std::string_view uuid,
                                     std::size_t name_max);

// A random version-4 UUID in the hyphenated 8-4-4-4-12 form.
std::string random_uuid_hyphenated();

// Removes the temporary files of this output (of either form above) whose writer is
// gone, and nothing else; answers how many it removed. Failures are ignored.
std::size_t remove_stale_temporaries(std::string_view output_path);

support::Result<void> write_verified_torrent_file(const std::string& output_path,
                                                  std::string_view metainfo,
                                                  std::string_view expected_info_hash);

}  // namespace quillbrook::torrent_creator
