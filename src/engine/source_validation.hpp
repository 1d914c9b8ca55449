#pragma once
// The first check of an inspect or an add: an absolute .torrent path of sane size, or a
// magnet link with an "xt" pair. Reads only file metadata.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/torrent_engine.hpp"
#include "support/error.hpp"

namespace quillbrook::engine {

inline constexpr std::uint64_t kMaxTorrentFileBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxMagnetBytes = 16 * 1024;

support::Result<void> validate_torrent_source(const TorrentSource& source);

// The text without Unicode white space at either end (UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quillbrook::engine
