#pragma once
// Absolute URLs parsed by the WHATWG URL standard's basic URL parser (no base URL),
// and serialised back. Schemes are lower-cased; "http", "https", "ws", "wss", "ftp"
// and "file" are special; every other scheme (magnet, udp, ...) is not.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace quillbrook::support {

class Url {
 public:
  // Parses an absolute URL. Failures carry a short description such as
  // "relative URL without a base", "empty host", "invalid port number",
  // "invalid IPv4 address", "invalid IPv6 address", "invalid domain character" or
  // "invalid international domain name". The input is UTF-8; ill-formed sequences read
  // as U+FFFD, as a browser reads them. Any input is safe to pass; there is no length
  // limit.
  static Result<Url> parse(std::string_view input);

  // Without the trailing ":".
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host (an IPv6 address in brackets, a domain in lower-case ASCII);
  // nullopt when there is none ("udp:host"), "" for an empty host ("file:///x").
  const std::optional<std::string>& host() const { return host_; }
  bool has_host() const { return host_.has_value(); }
  // nullopt when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path: "/a/b" for hierarchical paths, the opaque text otherwise.
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // The segments of a hierarchical path, still percent-encoded; empty for an opaque path.
  const std::vector<std::string>& path_segments() const { return path_segments_; }
  // Without the leading "?" / "#"; nullopt when absent.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The whole serialised URL.
  std::string serialize() const;

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_segments_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Decodes every "%" followed by two hexadecimal digits into its byte; anything else,
// a lone "%" included, stays as it is. The result may be any bytes.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded pairs: split on "&" (empty pieces skipped), then on
// the first "=", "+" read as a space, percent-escapes decoded (invalid UTF-8 becomes
// U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);

// The local path of a "file" URL on this platform: the host must be empty or
// "localhost"; the segments are percent-decoded. nullopt when there is no such path
// (not a file URL, another host, or a segment that decodes to "/" or NUL).
std::optional<std::filesystem::path> file_url_to_path(const Url& url);

}  // namespace quillbrook::support
