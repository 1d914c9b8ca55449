#include "engine/engine_start.hpp"

#include <system_error>

#include "engine/engine_session.hpp"
#include "support/paths.hpp"

namespace quillbrook::engine {

support::Task<support::Result<std::shared_ptr<SessionEngine>>> start_engine(
    std::filesystem::path download_folder, std::filesystem::path session_folder,
    std::uint16_t listening_port, MediaServerStarter start_media_server) {
  EngineSessionOptions options;
  options.download_folder = std::move(download_folder);
  options.session_folder = std::move(session_folder);
  options.listening_port = listening_port;
  co_return co_await start_engine(std::move(options), std::move(start_media_server));
}

support::Task<support::Result<std::shared_ptr<SessionEngine>>> start_engine(
    EngineSessionOptions options, MediaServerStarter start_media_server) {
  // A download folder that cannot be made is no reason to stop: a torrent added into
  // it stops with the folder's error, as for any folder that cannot be written.
  std::error_code ignored;
  std::filesystem::create_directories(options.download_folder, ignored);
  if (auto created = support::create_private_folder(options.session_folder); !created)
    co_return support::fail(std::move(created.error()));
  auto session = co_await EngineSession::start(std::move(options));
  if (!session) co_return support::fail(std::move(session.error()));
  std::string media_base_url;
  if (start_media_server) {
    auto base_url = co_await start_media_server(*session);
    if (!base_url) co_return support::fail(std::move(base_url.error()));
    media_base_url = std::move(*base_url);
  }
  co_return std::make_shared<SessionEngine>(std::move(media_base_url), std::move(*session));
}

}  // namespace quillbrook::engine
