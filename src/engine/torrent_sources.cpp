#include "engine/torrent_sources.hpp"

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "engine/record_mapping.hpp"

namespace quillbrook::engine {

namespace {

// A URL's scheme is case-insensitive ("MAGNET:?xt=…" passes the source checks), but
// the engine knows only "magnet:" in lower case.
std::string with_lower_case_scheme(std::string link) {
  const auto colon = link.find(':');
  if (colon == std::string::npos) return link;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = link[i];
    if (c >= 'A' && c <= 'Z') link[i] = static_cast<char>(c - 'A' + 'a');
  }
  return link;
}

}  // namespace

support::Result<ParsedSource> parse_source(commands::TorrentSourceKind kind,
                                           const std::string& content) {
  ParsedSource parsed;
  if (kind == commands::TorrentSourceKind::File) {
    auto loaded = support::catching([&] {
      return lt::load_torrent_buffer(
          lt::span<const char>(content.data(), static_cast<std::ptrdiff_t>(content.size())));
    });
    if (!loaded) return support::fail(std::move(loaded.error()));
    parsed.params = std::move(*loaded);
    if (!parsed.params.ti) return support::fail("the torrent file holds no metadata");
    parsed.metainfo = content;
    parsed.info_hash = info_hash_text(parsed.params.ti->info_hashes());
  } else {
    lt::error_code error;
    parsed.params = lt::parse_magnet_uri(with_lower_case_scheme(content), error);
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
