#pragma once
// The page's files travel inside the program, brotli-compressed, in a read-only table
// generated at build time from ui/dist. Serving a request path follows fixed rules:
// a path that names no file gets the page, and HTML pages carry the policy header.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillbrook::shell {

enum class HashKind { Script, Style };

struct HashSource {
  HashKind kind = HashKind::Script;
  // "'sha256-" + base64 of the digest + "'".
  std::string text;
  friend bool operator==(const HashSource&, const HashSource&) = default;
};

struct AssetEntry {
  // Begins with "/".
  std::string_view path;
  std::span<const std::uint8_t> compressed;
};

struct EmbeddedAssets {
  // In table order.
  std::vector<AssetEntry> entries;
  // Added for every HTML page.
  std::vector<HashSource> global_script_hashes;
  // Page path → its own hash sources.
  std::vector<std::pair<std::string, std::vector<HashSource>>> page_script_hashes;
};

// The table compiled into the program (generated from ui/dist).
EmbeddedAssets embedded_assets();
// The page-side bridge script (page_ipc.js) that every backend injects before the
// page's own scripts, after defining its transport.
std::string_view page_ipc_script();

// The decompressed bytes of the entry with exactly this path; nothing when there is
// none or its data does not decode.
std::optional<std::string> asset_content(const EmbeddedAssets& assets, std::string_view path);
const std::vector<AssetEntry>& asset_entries(const EmbeddedAssets& assets);
// The global hash sources followed by the page's own.
std::vector<HashSource> page_hashes(const EmbeddedAssets& assets, std::string_view page_path);

// The policy-form hash source of a script or style text.
HashSource hash_source_of(HashKind kind, std::string_view text);

struct ServedAsset {
  // The lookup key that was served, with a leading "/".
  std::string path;
  std::string content;
  std::string mime_type;
  // The Content-Security-Policy header; only for HTML pages.
  std::optional<std::string> csp;
};

// Percent-decodes; sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);
// Makes text valid UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Resolves a request path of the page's origin: one trailing "/" removed, percent-
// decoded, empty → "index.html", then the first that exists of the path, path +
// ".html", path + "/index.html" and "index.html". `csp` is the configured policy
// (empty: none); HTML answers carry it with the page's hash sources merged in.
std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path,
                                       std::string_view csp);

// The policy with hash sources added: script hashes to "script-src", style hashes to
// "style-src". A directive that the policy does not name starts from "default-src"'s
// sources so that the page's own scripts and styles stay allowed.
std::string merge_policy_hashes(std::string_view csp, const std::vector<HashSource>& hashes);

std::string mime_type_for(std::string_view path);

}  // namespace quillbrook::shell
