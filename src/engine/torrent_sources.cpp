#include "engine/torrent_sources.hpp"

#include <algorithm>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <string_view>

#include "engine/record_mapping.hpp"
#include "support/url.hpp"

namespace quillbrook::engine {

namespace {

// Letter case by ASCII alone, whatever the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A URL's scheme is case-insensitive ("MAGNET:?xt=…" passes the source checks), but
// the engine knows only "magnet:" in lower case.
std::string with_lower_case_scheme(std::string link) {
  const auto colon = link.find(':');
  if (colon == std::string::npos) return link;
  for (std::size_t i = 0; i < colon; ++i) link[i] = ascii_lower(link[i]);
  return link;
}

bool equal_no_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A pair's name as libtorrent matches it: any letter case, a "." and digits after it
// ignored ("xt.1").
bool is_xt_name(std::string_view name) {
  if (const auto dot = name.find('.');
      dot != std::string_view::npos &&
      std::ranges::all_of(name.substr(dot + 1), [](char c) { return c >= '0' && c <= '9'; })) {
    name = name.substr(0, dot);
  }
  return equal_no_case(name, "xt");
}

// 40 hexadecimal digits, or 32 characters of the RFC 4648 base32 alphabet; either in
// any letter case.
std::optional<lt::sha1_hash> v1_hash_of(std::string_view text) {
  lt::sha1_hash hash;
  if (text.size() == 2 * lt::sha1_hash::size()) {
    if (!lt::aux::from_hex(text, hash.data())) return std::nullopt;
    return hash;
  }
  if (text.size() != 32) return std::nullopt;
  std::uint32_t bits = 0;
  int bit_count = 0;
  std::size_t at = 0;
  for (const char c : text) {
    const char lower = ascii_lower(c);
    std::uint32_t value = 0;
    if (lower >= 'a' && lower <= 'z') {
      value = static_cast<std::uint32_t>(lower - 'a');
    } else if (c >= '2' && c <= '7') {
      value = static_cast<std::uint32_t>(c - '2' + 26);
    } else {
      return std::nullopt;
    }
    bits = (bits << 5) | value;
    bit_count += 5;
    if (bit_count >= 8) {
      bit_count -= 8;
      hash[static_cast<int>(at++)] = static_cast<std::uint8_t>(bits >> bit_count);
      bits &= (1u << bit_count) - 1;
    }
  }
  return hash;
}

// A SHA-256 multihash: "1220" and 64 hexadecimal digits.
std::optional<lt::sha256_hash> v2_hash_of(std::string_view text) {
  constexpr std::string_view kSha256Multihash = "1220";
  lt::sha256_hash hash;
  if (!text.starts_with(kSha256Multihash)) return std::nullopt;
  text.remove_prefix(kSha256Multihash.size());
  if (text.size() != 2 * lt::sha256_hash::size() || !lt::aux::from_hex(text, hash.data()))
    return std::nullopt;
  return hash;
}

// Takes a hash read from the link into `held`: refused when it could not be read, or
// when `held` already holds another.
template <class Hash>
support::Result<void> take_hash(std::optional<Hash>& held, const std::optional<Hash>& hash) {
  if (!hash) return support::fail(lt::error_code(lt::errors::invalid_info_hash).message());
  if (held && *held != *hash) return support::fail("the magnet link names different info hashes");
  held = hash;
  return {};
}

struct LinkHashes {
  std::optional<lt::sha1_hash> v1;
  std::optional<lt::sha256_hash> v2;
};

// One "&"-separated piece of a link's query, its BitTorrent hash read strictly and
// written in the one form libtorrent reads exactly; any other piece as it was.
support::Result<std::string> strict_piece(std::string_view piece, LinkHashes& hashes) {
  const auto equals = piece.find('=');
  if (equals == std::string_view::npos || !is_xt_name(piece.substr(0, equals)))
    return std::string(piece);
  const std::string value = support::percent_decode(piece.substr(equals + 1));
  const std::string_view urn = value;
  // A URN's "urn" and its namespace are case-insensitive.
  const bool bt = urn.size() >= 9 && equal_no_case(urn.substr(0, 4), "urn:");
  std::string out(piece.substr(0, equals + 1));
  if (bt && equal_no_case(urn.substr(4, 5), "btih:")) {
    if (auto taken = take_hash(hashes.v1, v1_hash_of(urn.substr(9))); !taken)
      return support::fail(std::move(taken.error()));
    return out + "urn:btih:" + lt::aux::to_hex(*hashes.v1);
  }
  if (bt && equal_no_case(urn.substr(4, 5), "btmh:")) {
    if (auto taken = take_hash(hashes.v2, v2_hash_of(urn.substr(9))); !taken)
      return support::fail(std::move(taken.error()));
    return out + "urn:btmh:1220" + lt::aux::to_hex(*hashes.v2);
  }
  return std::string(piece);
}

// libtorrent reads an "xt" hash leniently: 40 characters as hexadecimal digits and 32
// as base32 without looking at them (a wrong character names another torrent), the
// namespace only in lower case, and the last of several hashes. The link goes to it
// with every BitTorrent hash checked and rewritten, the rest as it was.
support::Result<std::string> with_strict_info_hashes(std::string_view link) {
  constexpr std::string_view kPrefix = "magnet:?";
  // libtorrent refuses such a link with its own text.
  if (!link.starts_with(kPrefix)) return std::string(link);
  std::string out(kPrefix);
  LinkHashes hashes;
  for (std::size_t start = kPrefix.size();;) {
    const auto amp = link.find('&', start);
    auto piece = strict_piece(link.substr(start, amp - start), hashes);
    if (!piece) return support::fail(std::move(piece.error()));
    out += *piece;
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  // The session keeps a torrent by its v1 hash; a v2 hash cut to that length would name
  // nothing after a restart. libtorrent takes a v1 hash of zeros for none.
  if (hashes.v2 && (!hashes.v1 || hashes.v1->is_all_zeros()))
    return support::fail("a magnet link without a v1 info hash (urn:btih) cannot be added");
  return out;
}

}  // namespace

support::Result<ParsedSource> parse_source(TorrentSourceKind kind, const std::string& content) {
  ParsedSource parsed;
  if (kind == TorrentSourceKind::File) {
    auto loaded = support::catching([&] {
      try {
        return lt::load_torrent_buffer(
            lt::span<const char>(content.data(), static_cast<std::ptrdiff_t>(content.size())));
      } catch (const lt::system_error& error) {
        // Some malformed file lists stop libtorrent's parse without an error code, which
        // would read "Success".
        if (!error.code()) throw lt::system_error(lt::errors::torrent_file_parse_failed);
        throw;
      }
    });
    if (!loaded) return support::fail(std::move(loaded.error()));
    parsed.params = std::move(*loaded);
    if (!parsed.params.ti) return support::fail("the torrent file holds no metadata");
    parsed.metainfo = content;
    parsed.info_hash = info_hash_text(parsed.params.ti->info_hashes());
  } else {
    auto link = with_strict_info_hashes(with_lower_case_scheme(content));
    if (!link) return support::fail(std::move(link.error()));
    lt::error_code error;
    parsed.params = lt::parse_magnet_uri(*link, error);
    if (error) return support::fail(error.message());
    parsed.info_hash = info_hash_text(parsed.params.info_hashes);
  }
  return parsed;
}

std::optional<std::string> metainfo_bytes_of(const std::shared_ptr<const lt::torrent_info>& info,
                                             const std::vector<std::string>& trackers) {
  if (!info) return std::nullopt;
  try {
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(*info);
    params.trackers = trackers;
    const auto buffer =
        lt::write_torrent_file_buf(params, lt::write_flags::allow_missing_piece_layer);
    return std::string(buffer.data(), buffer.size());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> trackers_of(const lt::add_torrent_params& params) {
  return params.trackers;
}

}  // namespace quillbrook::engine
