/*
 * Recognises a launch that carries a single deep-link URL. The list must be exactly the program
 * path plus one item, that item must parse as a URL, and its scheme must appear in `schemes`. The
 * result holds the serialised URL, or nullopt when any of these checks fails.
 */
#include "shell/deep_link.hpp"

#include <algorithm>

#include "support/url.hpp"

namespace quillbrook::shell {

std::optional<std::vector<std::string>> deep_link_urls_from_arguments(
    const std::vector<std::string>& arguments, const std::vector<std::string>& schemes) {
  if (arguments.size() != 2) return std::nullopt;
  const auto url = support::Url::parse(arguments[1]);
  if (!url) return std::nullopt;
  if (std::find(schemes.begin(), schemes.end(), url->scheme()) == schemes.end()) {
    return std::nullopt;
  }
  return std::vector<std::string>{url->serialize()};
}

}  // namespace quillbrook::shell
