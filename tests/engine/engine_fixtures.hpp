#pragma once
// Helpers for tests that run real engine sessions on loopback: generated content,
// .torrent files made with libtorrent's creator, a seeding libtorrent session, and an
// adapter started with DHT, local discovery and uTP off (TCP only).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_session.hpp"
#include "engine/engine_start.hpp"
#include "engine/session_engine.hpp"
#include "support/runtime.hpp"

namespace quillbrook::testing {

namespace fs = std::filesystem;

// Deterministic bytes for a file, different for each seed.
std::string pattern_bytes(std::size_t size, std::uint32_t seed);

struct ContentFile {
  std::string relative_path;  // below the content root
  std::size_t size = 0;
};

// Writes the files below `root` (a folder named after the torrent).
void write_content(const fs::path& root, const std::vector<ContentFile>& files);

// A v1 .torrent of the file or folder at `content` (its parent is the save path).
std::string make_torrent_bytes(const fs::path& content, int piece_size = 32 * 1024,
                               const std::vector<std::string>& trackers = {});
std::string info_hash_of(const std::string& torrent_bytes);

// A libtorrent session on 127.0.0.1 that seeds one torrent from its content.
class Seeder {
 public:
  Seeder(const std::string& torrent_bytes, const fs::path& save_path);
  ~Seeder();
  std::uint16_t port() const;
  // Opens a connection to a peer on 127.0.0.1 at `port`.
  void connect_to(std::uint16_t port);
  // Slows the upload down, so that a download stays live for a while.
  void limit_upload(int bytes_per_second) { handle_.set_upload_limit(bytes_per_second); }
  // Lets connect_to reach a peer again a second after it went away (for a peer that
  // paused and resumed), instead of libtorrent's minute.
  void reconnect_quickly();
  lt::torrent_handle handle() const { return handle_; }

 private:
  std::unique_ptr<lt::session> session_;
  lt::torrent_handle handle_;
};

engine::EngineSessionOptions quiet_options(const fs::path& download_folder,
                                           const fs::path& session_folder,
                                           std::uint16_t listening_port = 0);

// Starts an adapter with quiet options, answering "http://127.0.0.1:9/media/token" as
// the media base URL.
support::Result<std::shared_ptr<engine::SessionEngine>> start_quiet_engine(
    const engine::EngineSessionOptions& options);

template <class T>
T run(support::Task<T> task) {
  return support::Runtime::shared().block_on(std::move(task));
}

inline constexpr const char* kMediaBase = "http://127.0.0.1:9/media/token";

// A torrent's element of list_torrents, by id (null when absent).
engine::Json find_item(const engine::Json& snapshot, std::uint64_t id);
engine::Json find_item(const engine::TorrentSnapshot& snapshot, std::uint64_t id);

}  // namespace quillbrook::testing
