#pragma once
// The check after hashing: content rewritten while it was read would give a torrent
// that matches neither its old bytes nor its new ones.

#include "support/error.hpp"
#include "torrent_creator/metainfo_builder.hpp"

namespace quillbrook::torrent_creator {

// Every file must still be a regular file of the length that was hashed, with the
// status change time it had when it was opened; otherwise "{path} changed while it
// was hashed".
support::Result<void> check_content_unchanged(const MetainfoContent& content);

}  // namespace quillbrook::torrent_creator
