#pragma once
// The local HTTP server through which the page's player reads files of torrents:
// 127.0.0.1 on a port the system picks, every URL carrying a per-run token, single byte
// ranges, bodies streamed from the engine's file streams as they are read.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/file_stream.hpp"
#include "media_stream/request_deadlines.hpp"
#include "media_stream/responses.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace quillbrook::media_stream {

using support::Result;
using support::Task;

// Made once at start and never changed; shared by every request.
struct MediaServerState {
  std::string media_token;
  std::shared_ptr<engine::MediaSource> media_source;
};

// The most connections served at once. A web view opens a handful; the cap keeps a
// crowd of local clients from taking the descriptors that the engine and the session
// store need. A lower descriptor limit lowers it (connection_cap).
inline constexpr std::size_t kMaxConnections = 256;

// The connections served at once under a descriptor limit: at most `wanted`, and no
// more than what leaves a quarter of the descriptors (at least 64) to the rest of the
// process, each connection counting its socket and the file it answers from.
std::size_t connection_cap(std::size_t wanted, std::size_t descriptor_limit);

// Binds 127.0.0.1 on a free port, makes the token, spawns the server detached on the
// executor that runs this task (the shared run time under start_engine) and answers the
// base URL "http://127.0.0.1:{port}/media/{token}". A bind or address failure answers
// the system's error. A connection is closed when a request does not come, or does not
// come whole, within the default RequestTimeouts.
Task<Result<std::string>> start_media_server(std::shared_ptr<engine::MediaSource> media_source);
// The same with other time limits and another cap.
Task<Result<std::string>> start_media_server_with_timeouts(
    std::shared_ptr<engine::MediaSource> media_source, RequestTimeouts timeouts,
    std::size_t max_connections = kMaxConnections);

// Accepts connections until the listener fails for good, one task per connection. Ends
// with the line "media stream server stopped: {error}" on standard error.
//
// At the cap, as nginx reuses its idle keep-alive connections when it runs out, a
// connection that waits to be accepted ends the one waiting for a request (idle or with
// part of a head) whose deadline comes first, and is taken while that one closes: such
// a connection costs its client a reconnection at most, while a request that waited
// behind it would go unanswered. Connections that are answering are never ended; when
// all are, the new one waits in the listener's backlog until one of them ends. A
// connection whose descriptor lies in the last eighth of the process's table (at least
// its last 32) is closed at once and accepting pauses, as it does while the system has
// no descriptor to give: those are kept for the engine and the session store.
Task<void> serve_media_streams(boost::asio::ip::tcp::acceptor listener,
                               std::shared_ptr<const MediaServerState> state,
                               RequestTimeouts timeouts = {},
                               std::size_t max_connections = kMaxConnections);

// The answer to GET and HEAD on "/media/{token}/{torrent_id}/{file_id}": the token, then
// the stream, then the range are checked, in that order.
Task<MediaResponse> serve_media_file(const MediaServerState& state, std::string_view token,
                                     std::uint64_t torrent_id, std::uint64_t file_id,
                                     const boost::beast::http::fields& headers);

}  // namespace quillbrook::media_stream
