#pragma once
// start_engine: brings up the engine session for the life of the process, then the
// media stream server beside it, and answers the engine object.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/file_stream.hpp"
#include "engine/session_engine.hpp"
#include "engine/session_options.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace quillbrook::engine {

// Starts the media stream server on a second reference to the engine session and
// answers its base URL: the HTTP address, "/media/" and the per-run token.
using MediaServerStarter =
    std::function<support::Task<support::Result<std::string>>(std::shared_ptr<MediaSource>)>;

// Creates both folders (a download folder that cannot be made is no failure), starts
// the session on the first free port of the range, restores "session.json", then
// starts the media server.
support::Task<support::Result<std::shared_ptr<SessionEngine>>> start_engine(
    std::filesystem::path download_folder, std::filesystem::path session_folder,
    std::uint16_t listening_port, MediaServerStarter start_media_server);

// The same with every session option given (tests turn off DHT, local discovery and uTP).
support::Task<support::Result<std::shared_ptr<SessionEngine>>> start_engine(
    EngineSessionOptions options, MediaServerStarter start_media_server);

}  // namespace quillbrook::engine
