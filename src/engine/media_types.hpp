#pragma once
// Media types of torrent files by the extension of their names, for the player and
// the media server: video, audio, subtitles and the common document and image types.

#include <optional>
#include <string_view>

namespace quillbrook::engine {

// The type for the file name's extension (compared without regard to letter case);
// nullopt for a name without an extension or with an unknown one.
std::optional<std::string_view> media_type_for_name(std::string_view file_name);

}  // namespace quillbrook::engine
