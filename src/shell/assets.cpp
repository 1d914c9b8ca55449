/*
 * Serves the page's embedded files: a request path is percent-decoded and repaired to valid UTF-8,
 * then tried against a fixed series of keys, and the matching brotli entry is decompressed on
 * every lookup. HTML answers get the page's SHA-256 hash sources merged into the configured
 * Content-Security-Policy.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "support/utf8.hpp"

namespace quillbrook::shell {

namespace {

constexpr std::size_t kPiece = 4096;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decompresses in pieces of 4,096 bytes in and out; nothing when the data is broken
// or ends early.
std::optional<std::string> decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, kPiece> buffer{};
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // An empty input gives a zero-length piece; the decoder then asks for more input, the loop
    // stops and the result is nothing.
    const std::size_t piece = std::min(kPiece, compressed.size() - offset);
    const std::uint8_t* next_in = compressed.data() + offset;
    std::size_t available_in = piece;
    // Drains output 4,096 bytes at a time until the decoder stops asking for room, so a piece that
    // expands to many times its size is collected whole.
    do {
      std::uint8_t* next_out = buffer.data();
      std::size_t available_out = buffer.size();
      result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += piece - available_in;
    // Stops on success, on error, or when all input is consumed while the decoder still wants
    // more, which is a truncated stream.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || offset >= compressed.size()) break;
  }
  // Bytes left after the stream's end also count as broken, so offset must reach the size exactly.
  const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && offset == compressed.size();
  BrotliDecoderDestroyInstance(state);
  if (!complete) return std::nullopt;
  return out;
}

// Gives -1 for a non-hex character, which makes percent_decode_lossy keep the '%' as written.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits "name src src" directives; returns (name, rest) pairs in order.
std::vector<std::pair<std::string, std::string>> directives_of(std::string_view csp) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // Looping while start <= size also handles an empty last part; each step jumps past the ';', so
  // start ends at size + 1.
  while (start <= csp.size()) {
    std::size_t end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    std::string_view part = csp.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) {
      // Only spaces separate: "img-src * data:" gives ("img-src", "* data:"), and a bare name gets
      // an empty rest.
      const auto space = part.find(' ');
      out.emplace_back(std::string(part.substr(0, space)),
                       space == std::string_view::npos ? "" : std::string(part.substr(space + 1)));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    // As browsers decode: the longest start of a sequence that breaks off becomes a
    // single replacement character.
    const auto decoded = support::decode_utf8_char(bytes, at);
    if (decoded) {
      out.append(bytes.substr(at, decoded->length));
      at += decoded->length;
    } else {
      out += kReplacement;
      at += decoded.error().length;
    }
  }
  return out;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the '%': "%4a" gives 4 * 16 + 10 = 74, while "%zz" or a '%' too
    // near the end stays as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Bytes are decoded first, so a multi-byte character split across several %XX groups is joined
  // before it is checked.
  return utf8_lossy(bytes);
}

std::optional<std::string> asset_content(const EmbeddedAssets& assets, std::string_view path) {
  for (const auto& entry : assets.entries) {
    // The first entry with this path wins, and its data is decompressed anew on every call.
    if (entry.path == path) return decompress(entry.compressed);
  }
  return std::nullopt;
}

const std::vector<AssetEntry>& asset_entries(const EmbeddedAssets& assets) {
  return assets.entries;
}

std::vector<HashSource> page_hashes(const EmbeddedAssets& assets, std::string_view page_path) {
  std::vector<HashSource> hashes = assets.global_script_hashes;
  for (const auto& [path, own] : assets.page_script_hashes) {
    if (path == page_path) hashes.insert(hashes.end(), own.begin(), own.end());
  }
  return hashes;
}

HashSource hash_source_of(HashKind kind, std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  // Base64 of 32 bytes needs 4 * 11 = 44 characters plus the terminator that EVP_EncodeBlock
  // writes; its return value leaves that terminator out.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), digest.size());
  return HashSource{kind, "'sha256-" +
                              std::string(reinterpret_cast<char*>(base64.data()),
                                          static_cast<std::size_t>(length)) +
                              "'"};
}

std::string merge_policy_hashes(std::string_view csp, const std::vector<HashSource>& hashes) {
  auto directives = directives_of(csp);
  const auto sources_of = [&](std::string_view name) -> std::string* {
    for (auto& [directive, sources] : directives) {
      if (directive == name) return &sources;
    }
    return nullptr;
  };
  for (const auto& hash : hashes) {
    const std::string_view name = hash.kind == HashKind::Script ? "script-src" : "style-src";
    std::string* sources = sources_of(name);
    if (!sources) {
      const std::string* defaults = sources_of("default-src");
      // A missing directive is appended last, starting from default-src's sources or "'self'"
      // without one; "default-src 'self' data:" yields "script-src 'self' data: 'sha256-…'".
      directives.emplace_back(std::string(name), defaults ? *defaults : std::string("'self'"));
      sources = &directives.back().second;
    }
    // A substring match skips a hash that is already present, so merging the same list twice
    // changes nothing.
    if (sources->find(hash.text) != std::string::npos) continue;
    if (!sources->empty()) *sources += ' ';
    *sources += hash.text;
  }
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    if (!sources.empty()) out += " " + sources;
  }
  return out;
}

std::string mime_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".wasm", "application/wasm"},
  };
  // The first matching suffix in table order decides; a path with no match gets
  // application/octet-stream.
  for (const auto& [suffix, type] : kTypes) {
    if (path.ends_with(suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path,
                                       std::string_view csp) {
  std::string_view raw = request_path;
  // Only one trailing '/' is removed, before decoding, so "/docs/" looks up "/docs" and "/"
  // becomes the empty path.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode_lossy(raw);
  if (path.empty()) path = "index.html";
  if (path.starts_with('/')) path.erase(0, 1);
  const std::string key = "/" + path;

  // For "/about" the lookups are "/about", "/about.html", "/about/index.html", then "/index.html",
  // so an unknown path still gets the page when index.html exists.
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    auto content = asset_content(assets, candidate);
    if (!content) continue;
    ServedAsset served{candidate, std::move(*content), mime_type_for(candidate), std::nullopt};
    if (candidate.ends_with(".html") && !csp.empty()) {
      served.csp = merge_policy_hashes(csp, page_hashes(assets, candidate));
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace quillbrook::shell
