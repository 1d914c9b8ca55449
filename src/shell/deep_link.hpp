#pragma once
// The deep-link feature's rule for a launch: when the process has exactly one
// argument after its program path and that argument parses as a URL of a configured
// scheme, the URLs present at launch are that one URL (serialised).

#include <optional>
#include <string>
#include <vector>

namespace quillbrook::shell {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// `arguments` holds the program path first.
std::optional<std::vector<std::string>> deep_link_urls_from_arguments(
    const std::vector<std::string>& arguments, const std::vector<std::string>& schemes);

}  // namespace quillbrook::shell
