/*
 * Implements the TorrentEngine operations on top of a shared EngineSession. Each coroutine copies
 * the shared pointer into a local before its first suspension, so it holds its own reference while
 * suspended. It then awaits restored(), checks the source and destination, reads the source and
 * calls the session, turning the answer into JSON. read_source and peer_summary_of are local
 * helpers, while check_destination and display_status_of are exported rules. media_stream_url is
 * the one synchronous operation, and it blocks instead of awaiting.
 */
#include "engine/session_engine.hpp"

#include "engine/engine_session.hpp"
#include "engine/snapshot_text.hpp"
#include "engine/source_validation.hpp"
#include "support/atomic_file.hpp"
#include "support/paths.hpp"

namespace quillbrook::engine {

namespace {

using support::fail;

// The metainfo bytes of a "file" source or the trimmed magnet link.
Result<std::string> read_source(const TorrentSource& source) {
  // A magnet's value is the link itself. Any other kind treats the value as a path and reads at
  // most kMaxTorrentFileBytes from it.
  if (source.kind == TorrentSourceKind::Magnet) {
    return std::string(trim_unicode_whitespace(source.value));
  }
  auto bytes = support::read_whole_file(source.value, kMaxTorrentFileBytes);
  if (!bytes) return fail(std::move(bytes.error()).context("Could not read torrent file"));
  return std::move(*bytes);
}

// The peer counts of the details; all zero before the torrent is live.
Json peer_summary_of(const TransferStats& stats) {
  // A default PeerStateCounts gives the all-zero answer for a torrent that is not live.
  const PeerStateCounts counts = stats.live ? stats.live->snapshot.peer_stats : PeerStateCounts{};
  return Json{
      {"connected", counts.live},
      {"connecting", counts.connecting},
      {"queued", counts.queued},
      {"known", counts.seen},
  };
}

}  // namespace

SessionEngine::SessionEngine(std::string media_base_url,
                             std::shared_ptr<EngineSession> engine_session)
    : media_base_url_(std::move(media_base_url)), engine_session_(std::move(engine_session)) {}

Result<void> check_destination(const std::string& destination) {
  // The absolute-path rule is checked first, so a relative path with ".." reports the
  // absolute-path error.
  if (!support::is_absolute_path(destination))
    return fail("Download destination must be an absolute path");
  if (support::has_parent_component(destination)) {
    return fail("Download destination cannot contain parent traversal");
  }
  return {};
}

std::string display_status_of(const Json& item) {
  static const Json::json_pointer kFinished("/stats/finished");
  static const Json::json_pointer kState("/stats/state");
  // finished is checked before state, so a finished torrent whose state is "paused" shows
  // "completed". A missing stats object or an unknown state yields "error".
  if (item.contains(kFinished) && item.at(kFinished) == Json(true)) return "completed";
  if (item.contains(kState) && item.at(kState).is_string()) {
    const auto& state = item.at(kState).get_ref<const std::string&>();
    if (state == "initializing") return "preparing";
    if (state == "paused") return "paused";
    if (state == "live") return "downloading";
  }
  return "error";
}

// Every operation first waits until the stored torrents are back: a list, an id or a
// new torrent's id answered before then would be of part of the set.

Task<Result<TorrentSnapshot>> SessionEngine::list_torrents() {
  auto session = engine_session_;
  co_await session->restored();
  // Statuses are refreshed before the snapshot is taken so the list carries current figures.
  co_await session->refresh_statuses();
  co_return session->snapshot();
}

Task<Result<Json>> SessionEngine::inspect_torrent(TorrentSource source, std::string destination) {
  auto session = engine_session_;
  co_await session->restored();
  if (auto valid = validate_torrent_source(source); !valid)
    co_return fail(std::move(valid.error()));
  if (auto checked = check_destination(destination); !checked)
    co_return fail(std::move(checked.error()));
  auto content = read_source(source);
  if (!content) co_return fail(std::move(content.error()));
  // inspect is awaited, whereas add below returns its result directly.
  auto result = co_await session->inspect(source.kind, std::move(*content), std::move(destination));
  if (!result) co_return fail(std::move(result.error()));
  co_return to_json(*result);
}

Task<Result<Json>> SessionEngine::add_torrent(AddRequest request) {
  auto session = engine_session_;
  co_await session->restored();
  if (auto valid = validate_torrent_source(request.source); !valid)
    co_return fail(std::move(valid.error()));
  if (auto checked = check_destination(request.destination); !checked)
    co_return fail(std::move(checked.error()));
  // The selection size is checked before the source is read, so an oversized request never touches
  // the file.
  if (request.file_indices.size() > kMaxSelectedFiles) co_return fail("Too many selected files");
  auto content = read_source(request.source);
  if (!content) co_return fail(std::move(content.error()));
  std::optional<std::vector<std::uint64_t>> only_files;
  // An empty index list becomes nullopt, which means every file. An explicit empty selection
  // therefore cannot be expressed.
  if (!request.file_indices.empty()) only_files = std::move(request.file_indices);
  auto result = session->add(request.source.kind, *content, std::move(request.destination),
                             std::move(only_files));
  if (!result) co_return fail(std::move(result.error()));
  co_return to_json(*result);
}

Task<Result<void>> SessionEngine::pause_torrent(std::uint64_t id) {
  auto session = engine_session_;
  co_await session->restored();
  co_return session->pause(id);
}

Task<Result<void>> SessionEngine::resume_torrent(std::uint64_t id) {
  auto session = engine_session_;
  co_await session->restored();
  co_return session->resume(id);
}

Task<Result<void>> SessionEngine::remove_torrent(std::uint64_t id, bool delete_files) {
  auto session = engine_session_;
  co_await session->restored();
  // delete_files picks between deleting the data with the torrent and only forgetting the torrent.
  if (delete_files) co_return co_await session->delete_with_files(id);
  co_return co_await session->forget(id);
}

Task<Result<Json>> SessionEngine::torrent_details(std::uint64_t id) {
  auto session = engine_session_;
  co_await session->restored();
  co_await session->refresh_statuses();
  // A failure of details or stats fails the whole call. A failure of peers or trackers only yields
  // an empty array.
  auto details = session->details(id);
  if (!details) co_return fail(std::move(details.error()));
  Json json = to_json(*details);
  auto stats = session->stats(id);
  if (!stats) co_return fail(std::move(stats.error()));
  json["stats"] = to_json(*stats);
  json["peer_summary"] = peer_summary_of(*stats);
  auto peers = session->peers(id);
  json["peers"] = peers ? to_json(*peers) : Json::array();
  auto trackers = session->trackers(id);
  json["trackers"] = trackers ? Json(*trackers) : Json::array();
  co_return json;
}

Result<std::string> SessionEngine::media_stream_url(std::uint64_t torrent_id,
                                                    std::uint64_t file_id) {
  // Called on the main thread, which may wait: the restore needs nothing of it. The
  // page learns an id only from a list, which waited already, so this rarely waits.
  engine_session_->wait_until_restored();
  // media_type is called only as a check: an unknown torrent or file fails before any URL is
  // built. For a base "B", torrent 3 and file 0, the result is "B/3/0".
  auto type = engine_session_->media_type(torrent_id, file_id);
  if (!type) return fail(std::move(type.error()));
  return media_base_url_ + "/" + std::to_string(torrent_id) + "/" + std::to_string(file_id);
}

}  // namespace quillbrook::engine
