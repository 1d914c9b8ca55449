#pragma once
// The check after hashing: content rewritten while it was read would give a torrent
// that matches neither its old bytes nor its new ones.

#include "engine/metainfo_builder.hpp"
#include "support/error.hpp"

namespace quillbrook::torrent_creator {

// Every file must still be a regular file of the length that was hashed, with the
// status change time it had when it was opened; otherwise "{path} changed while it
// was hashed".
support::Result<void> check_content_unchanged(const engine::MetainfoContent& content);

}  // namespace quillbrook::torrent_creator
