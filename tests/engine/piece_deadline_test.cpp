// What libtorrent does with a deadline on a piece whose file is not wanted. It fetches
// the piece, but keeps its bytes in its part file, not in the file: this is why the file
// stream raises the priority of the file it opens and reads the file itself.

#include <gtest/gtest.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include "engine/engine_fixtures.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::engine {
namespace {

namespace fs = std::filesystem;

class PieceDeadline : public testing::Sandbox {
 protected:
  // A plain leecher with every file unwanted, connected to the seeder.
  void start_leecher() {
    testing::write_content(dir() / "source/Pack",
                           {{"big.bin", 256 * 1024}, {"small.bin", 64 * 1024}});
    torrent_ = testing::make_torrent_bytes(dir() / "source/Pack");
    seeder_ = std::make_unique<testing::Seeder>(torrent_, dir() / "source");
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    for (auto setting :
         {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd,
          lt::settings_pack::enable_upnp, lt::settings_pack::enable_natpmp,
          lt::settings_pack::enable_outgoing_utp, lt::settings_pack::enable_incoming_utp}) {
      pack.set_bool(setting, false);
    }
    leecher_ = std::make_unique<lt::session>(lt::session_params(pack));
    auto params = lt::load_torrent_buffer(
        lt::span<const char>(torrent_.data(), static_cast<std::ptrdiff_t>(torrent_.size())));
    params.save_path = (dir() / "leech").string();
    params.flags = {};
    params.file_priorities.assign(2, lt::dont_download);
    handle_ = leecher_->add_torrent(std::move(params));
  }

  // Dials the seeder now and then until the piece is in. (A leecher that wants nothing
  // and a seed drop each other, so the wish must come before the connection.)
  bool fetch_first_piece() {
    int polls = 0;
    return testing::wait_for([&] {
      if (polls++ % 100 == 0)
        handle_.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), seeder_->port()));
      return handle_.have_piece(lt::piece_index_t(0));
    });
  }

  std::string torrent_;
  std::unique_ptr<testing::Seeder> seeder_;
  std::unique_ptr<lt::session> leecher_;
  lt::torrent_handle handle_;
};

TEST_F(PieceDeadline, APieceOfAnUnwantedFileIsFetchedIntoThePartFile) {
  start_leecher();
  handle_.set_piece_deadline(lt::piece_index_t(0), 0);
  ASSERT_TRUE(fetch_first_piece());
  EXPECT_FALSE(fs::exists(dir() / "leech/Pack/big.bin"));
  EXPECT_FALSE(fs::exists(dir() / "leech/Pack/small.bin"));
  bool part_file = false;
  for (const auto& entry : fs::directory_iterator(dir() / "leech")) {
    part_file = part_file || entry.path().extension() == ".parts";
  }
  EXPECT_TRUE(part_file);
}

TEST_F(PieceDeadline, RaisingTheFilePriorityFetchesItIntoTheFile) {
  start_leecher();
  handle_.set_piece_deadline(lt::piece_index_t(0), 0);
  handle_.file_priority(lt::file_index_t(0), lt::default_priority);
  handle_.file_priority(lt::file_index_t(1), lt::default_priority);
  ASSERT_TRUE(fetch_first_piece());
  EXPECT_TRUE(testing::wait_for([&] { return handle_.status().is_finished; }));
  for (const char* name : {"Pack/big.bin", "Pack/small.bin"}) {
    EXPECT_EQ(testing::read_file(dir() / "leech" / name),
              testing::read_file(dir() / "source" / name))
        << name;
  }
}

}  // namespace
}  // namespace quillbrook::engine
