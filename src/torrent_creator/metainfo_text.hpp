#pragma once
// UTF-8 and path texts as metainfo names and messages need them: names must be
// stored as UTF-8, and paths in messages are quoted so that any byte reads back.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillbrook::torrent_creator {

struct DecodedChar {
  char32_t code_point = 0;
  std::size_t length = 0;  // bytes taken from the text
};

// The code point that starts at `pos`; nullopt for a byte that does not start a
// well-formed sequence (overlong forms, surrogates and values past U+10FFFF included).
std::optional<DecodedChar> decode_utf8_at(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// A path for a message: between double quotes, with backslashes and double quotes
// escaped, control characters as escapes and bytes that are not UTF-8 as \xNN.
std::string quote_path(std::string_view path);

// The named components of a path: empty components (repeated or trailing
// separators) and "." are left out; the root is not a component.
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace quillbrook::torrent_creator
