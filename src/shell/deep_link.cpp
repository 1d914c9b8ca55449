#include "shell/deep_link.hpp"

#include <algorithm>

#if QB_HAVE_URL_PARSER
#include "support/url.hpp"
#endif

namespace quillbrook::shell {

namespace {

#if QB_HAVE_URL_PARSER
std::optional<std::pair<std::string, std::string>> parse_scheme_and_url(const std::string& text) {
  auto url = support::Url::parse(text);
  if (!url) return std::nullopt;
  return std::pair{url->scheme(), url->serialize()};
}
#else
// INTERIM until support::Url::parse is linked in (QB_HAVE_URL_PARSER): the URL
// standard's scheme state and input clean-up, which decides the scheme exactly as the
// full parser does; the rest of a non-special URL's text is kept as given. Replace by
// the parser, not by growing this.
std::optional<std::pair<std::string, std::string>> parse_scheme_and_url(const std::string& text) {
  std::string input;
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') input += text[i];
  }
  if (input.empty() || !std::isalpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
  std::size_t at = 1;
  while (at < input.size() && (std::isalnum(static_cast<unsigned char>(input[at])) ||
                               input[at] == '+' || input[at] == '-' || input[at] == '.')) {
    ++at;
  }
  if (at >= input.size() || input[at] != ':') return std::nullopt;
  std::string scheme = input.substr(0, at);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::pair{scheme, scheme + input.substr(at)};
}
#endif

}  // namespace

std::optional<std::vector<std::string>> deep_link_urls_from_arguments(
    const std::vector<std::string>& arguments, const std::vector<std::string>& schemes) {
  if (arguments.size() != 2) return std::nullopt;
  const auto parsed = parse_scheme_and_url(arguments[1]);
  if (!parsed) return std::nullopt;
  if (std::find(schemes.begin(), schemes.end(), parsed->first) == schemes.end()) {
    return std::nullopt;
  }
  return std::vector<std::string>{parsed->second};
}

}  // namespace quillbrook::shell
