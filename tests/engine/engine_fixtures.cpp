/*
 * Provides the engine tests with content, torrents and peers: write_content produces reproducible
 * file bytes, make_torrent_bytes hashes them into a v1 .torrent, and Seeder seeds such a torrent
 * from a libtorrent session using quiet loopback settings. The content must be written before it
 * is hashed or seeded, because Seeder starts in seed mode and does not check the files first.
 * quiet_options and start_quiet_engine build and start the program's own engine with DHT, local
 * discovery and uTP off, and find_item picks one torrent out of a snapshot's JSON.
 */
#include "engine/engine_fixtures.hpp"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <stdexcept>

#include "engine/record_mapping.hpp"
#include "test_support/loopback_settings.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::testing {

// Uses xorshift steps with shifts 13, 17 and 5, taking the low byte of each state. The same size
// and seed always give the same bytes. Seed 0 starts from 1, because a zero state would stay zero.
std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xFF);
  }
  return bytes;
}

// Seeds run 1, 2, 3… in list order, so files of equal size still get different bytes, and repeated
// runs rebuild identical content.
void write_content(const fs::path& root, const std::vector<ContentFile>& files) {
  std::uint32_t seed = 1;
  for (const auto& file : files)
    write_file(root / file.relative_path, pattern_bytes(file.size, seed++));
}

// add_files names the entries starting from the content folder's own name, so the piece hashes are
// read relative to its parent. v1_only keeps a single v1 info hash.
std::string make_torrent_bytes(const fs::path& content, int piece_size,
                               const std::vector<std::string>& trackers) {
  lt::file_storage storage;
  lt::add_files(storage, content.string());
  lt::create_torrent creator(storage, piece_size, lt::create_torrent::v1_only);
  for (const auto& tracker : trackers) creator.add_tracker(tracker);
  lt::set_piece_hashes(creator, content.parent_path().string());
  std::string bytes;
  lt::bencode(std::back_inserter(bytes), creator.generate());
  return bytes;
}

// The result is the engine's text form of the hash, so it can be compared with the engine's own
// output.
std::string info_hash_of(const std::string& torrent_bytes) {
  auto params = lt::load_torrent_buffer(lt::span<const char>(
      torrent_bytes.data(), static_cast<std::ptrdiff_t>(torrent_bytes.size())));
  return engine::info_hash_text(params.ti->info_hashes());
}

// The constructor returns only once the session listens, so port() is valid right after it. It
// throws if the session never starts listening within wait_for.
Seeder::Seeder(const std::string& torrent_bytes, const fs::path& save_path) {
  session_ = std::make_unique<lt::session>(lt::session_params(quiet_loopback_settings()));
  auto params = lt::load_torrent_buffer(lt::span<const char>(
      torrent_bytes.data(), static_cast<std::ptrdiff_t>(torrent_bytes.size())));
  params.save_path = save_path.string();
  params.flags = lt::torrent_flags::seed_mode;
  handle_ = session_->add_torrent(std::move(params));
  if (!wait_for([&] { return session_->listen_port() != 0; }))
    throw std::runtime_error("seeder did not listen");
}

Seeder::~Seeder() = default;

// This reads the session's listening port on each call.
std::uint16_t Seeder::port() const { return session_->listen_port(); }

void Seeder::connect_to(std::uint16_t port) {
  handle_.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), port));
}

// This lowers libtorrent's minimum reconnect time to 1 second, so dropped peers are tried again
// quickly.
void Seeder::reconnect_quickly() {
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::min_reconnect_time, 1);
  session_->apply_settings(std::move(pack));
}

engine::EngineSessionOptions quiet_options(const fs::path& download_folder,
                                           const fs::path& session_folder,
                                           std::uint16_t listening_port) {
  engine::EngineSessionOptions options;
  options.download_folder = download_folder;
  options.session_folder = session_folder;
  options.listening_port = listening_port;
  options.dht = false;
  options.local_discovery = false;
  options.utp = false;
  return options;
}

support::Result<std::shared_ptr<engine::SessionEngine>> start_quiet_engine(
    const engine::EngineSessionOptions& options) {
  // run blocks until the engine has started. The media URL callback answers kMediaBase for every
  // source.
  return run(engine::start_engine(
      options,
      [](std::shared_ptr<engine::MediaSource>) -> support::Task<support::Result<std::string>> {
        co_return std::string(kMediaBase);
      }));
}

// Returns the first torrent whose id matches, or JSON null if none does. Items without an id count
// as 0, so a search for id 0 can match them.
engine::Json find_item(const engine::Json& snapshot, std::uint64_t id) {
  for (const auto& item : snapshot.at("torrents")) {
    if (item.value("id", std::uint64_t{0}) == id) return item;
  }
  return nullptr;
}

engine::Json find_item(const engine::TorrentSnapshot& snapshot, std::uint64_t id) {
  return find_item(snapshot.tree(), id);
}

}  // namespace quillbrook::testing
