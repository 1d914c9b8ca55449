#pragma once
// Path texts as metainfo names and messages need them: paths in messages are quoted
// so that any byte reads back, and names are split into their components.

#include <string>
#include <string_view>
#include <vector>

namespace quillbrook::torrent_creator {

// A path for a message: between double quotes, with backslashes and double quotes
// escaped, control characters as escapes and bytes that are not UTF-8 as \xNN.
std::string quote_path(std::string_view path);

// The named components of a path: empty components (repeated or trailing
// separators) and "." are left out; the root is not a component.
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace quillbrook::torrent_creator
