#pragma once
// SessionEngine: the engine session behind the TorrentEngine port the commands use. It
// checks what the page sends, calls the engine session and answers JSON trees. It holds no lock and
// no mutable state.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/torrent_engine.hpp"

namespace quillbrook::engine {

class EngineSession;

inline constexpr std::size_t kMaxSelectedFiles = 100'000;

class SessionEngine final : public TorrentEngine {
 public:
  SessionEngine(std::string media_base_url, std::shared_ptr<EngineSession> engine_session);

  Task<Result<TorrentSnapshot>> list_torrents() override;
  Task<Result<Json>> inspect_torrent(TorrentSource source, std::string destination) override;
  Task<Result<Json>> add_torrent(AddRequest request) override;
  Task<Result<void>> pause_torrent(std::uint64_t id) override;
  Task<Result<void>> resume_torrent(std::uint64_t id) override;
  Task<Result<void>> remove_torrent(std::uint64_t id, bool delete_files) override;
  Task<Result<Json>> torrent_details(std::uint64_t id) override;
  Result<std::string> media_stream_url(std::uint64_t torrent_id, std::uint64_t file_id) override;

  const std::string& media_base_url() const { return media_base_url_; }
  const std::shared_ptr<EngineSession>& engine_session() const { return engine_session_; }

 private:
  const std::string media_base_url_;
  const std::shared_ptr<EngineSession> engine_session_;
};

// The destination rules of inspect and add: absolute, and no ".." component.
Result<void> check_destination(const std::string& destination);

// `display_status` of one element of a list, by the first rule that matches.
std::string display_status_of(const Json& item);

}  // namespace quillbrook::engine
