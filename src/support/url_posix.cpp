#include "support/url.hpp"

namespace quillbrook::support {

// POSIX has no drive letters or network paths: "file:///C:/x" is the path "/C:/x", and a
// host other than the local machine has no local path at all.
std::optional<std::filesystem::path> file_url_to_path(const Url& url) {
  if (url.scheme() != "file" || url.has_opaque_path()) return std::nullopt;
  if (url.host() && !url.host()->empty() && *url.host() != "localhost") return std::nullopt;
  std::string path;
  for (const std::string& segment : url.path_segments()) {
    const std::string decoded = percent_decode(segment);
    // A decoded "/" would split one segment into two and a NUL would cut the path short.
    if (decoded.find('/') != std::string::npos || decoded.find('\0') != std::string::npos)
      return std::nullopt;
    path.push_back('/');
    path += decoded;
  }
  if (path.empty()) path = "/";
  return std::filesystem::path(path);
}

}  // namespace quillbrook::support
