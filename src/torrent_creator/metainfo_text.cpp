/*
 * Turns path texts into quoted, escaped message text one UTF-8 code point at a time, and splits
 * paths on "/" into their named components as views into the caller's text.
 */
#include "torrent_creator/metainfo_text.hpp"

#include <cstdio>

#include "support/utf8.hpp"

namespace quillbrook::torrent_creator {

std::string quote_path(std::string_view path) {
  std::string out = "\"";
  char escape[16];
  for (std::size_t pos = 0; pos < path.size();) {
    const auto decoded = support::decode_utf8_char(path, pos);
    // A byte that is not part of a code point is written as \xNN on its own.
    if (!decoded) {
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(path[pos]));
      out += escape;
      ++pos;
      continue;
    }
    const char32_t c = decoded->code_point;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.append(path.substr(pos, decoded->length));
    }
    pos += decoded->length;
  }
  out += '"';
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The <= lets the text after the last separator count: "/a//b/" yields the parts "", "a", "",
  // "b" and "", of which only "a" and "b" are kept.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

}  // namespace quillbrook::torrent_creator
