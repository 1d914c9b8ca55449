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
  std::shared_ptr<engine::MediaSource> engine_session;
};

// Binds 127.0.0.1 on a free port, makes the token, spawns the server detached on the
// executor that runs this task (the shared run time under start_engine) and answers the
// base URL "http://127.0.0.1:{port}/media/{token}". A bind or address failure answers
// the system's error. A connection is closed when a request does not come, or does not
// come whole, within the default RequestTimeouts.
Task<Result<std::string>> start_media_server(std::shared_ptr<engine::MediaSource> engine_session);
// The same with other time limits.
Task<Result<std::string>> start_media_server_with_timeouts(
    std::shared_ptr<engine::MediaSource> engine_session, RequestTimeouts timeouts);

// Accepts connections until the listener fails for good, one task per connection. Ends
// with the line "media stream server stopped: {error}" on standard error.
Task<void> serve_media_streams(boost::asio::ip::tcp::acceptor listener,
                               std::shared_ptr<const MediaServerState> state,
                               RequestTimeouts timeouts = {});

// The answer to GET and HEAD on "/media/{token}/{torrent_id}/{file_id}": the token, then
// the stream, then the range are checked, in that order.
Task<MediaResponse> serve_media_file(const MediaServerState& state, std::string_view token,
                                     std::uint64_t torrent_id, std::uint64_t file_id,
                                     const boost::beast::http::fields& headers);

}  // namespace quillbrook::media_stream
