#pragma once
// The sequential pass: the content hashed as one stream, every file read in order to
// its end. It gives the exact answer and the first failure's message whatever happens
// to the files meanwhile. Private to the creator.

#include <string>
#include <vector>

#include "support/error.hpp"
#include "torrent_creator/content_reading.hpp"
#include "torrent_creator/content_walk.hpp"

namespace quillbrook::torrent_creator {

// The digests of every piece. The reading is overlapped with the hashing when a reader
// thread can be had; either way the answer and the first failure are the same.
support::Result<std::string> hash_sequentially(const std::vector<ContentFile>& files,
                                               bool follow_links, ReadFiles& read_files);

}  // namespace quillbrook::torrent_creator
