#pragma once
// Pieces hashed side by side on several threads. Private to the creator.

#include <optional>
#include <string>
#include <vector>

#include "torrent_creator/content_walk.hpp"
#include "torrent_creator/metainfo_builder.hpp"

namespace quillbrook::torrent_creator {

// The digests of every piece, hashed by up to `options.threads` threads; nullopt when
// the content cannot be shared out (a size the walk did not see, fewer than two
// pieces) or when anything surprised the pass. Each piece's place in the stream comes
// from the file sizes the walk saw; a worker reads its piece's segments with pread and
// checks that each file ends where its size says. Any surprise (a file that cannot be
// opened or read, that shrank, grew or changed since the walk) abandons the whole
// pass, and the caller runs the sequential pass, which gives the exact answer and
// message. Memory: one 64 KiB buffer and one SHA-1 state per thread.
std::optional<std::string> hash_side_by_side(const std::vector<ContentFile>& files,
                                             bool follow_links,
                                             const MetainfoBuildOptions& options);

}  // namespace quillbrook::torrent_creator
