// The adapter on real libtorrent sessions over loopback, TCP only: a seeding session
// made here from generated content, and our engine as the peer that downloads.

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "engine/engine_fixtures.hpp"
#include "engine/metadata_resolver.hpp"
#include "engine/session_database.hpp"
#include "engine/session_settings.hpp"
#include "engine/side_files.hpp"
#include "test_support/child_process.hpp"
#include "test_support/sandbox.hpp"
#include "test_support/small_disk.hpp"

namespace quillbrook::engine {
namespace {

namespace fs = std::filesystem;
using testing::run;

// Four files, one in a subfolder, 1,459,183 bytes in all (307,200 + 1,048,583 + 102,400 + 1,000);
// at the default 32 KiB piece size that is 45 pieces, and the 7 extra bytes of b.mkv keep the
// files off piece boundaries.
const std::vector<testing::ContentFile> kAlbum = {
    {"a.bin", 300 * 1024},
    {"sub/b.mkv", 1024 * 1024 + 7},
    {"c.txt", 100 * 1024},
    {"README", 1000},
};

// Each test gets its own sandbox folder from dir(), and every path below is derived from it.
// torrent_ and hash_ stay empty until make_album runs, so tests that add the album call it first.
class EngineTest : public testing::Sandbox {
 protected:
  // The adds below pass downloads() as their destination, and it is also the download folder in
  // the engine's options.
  fs::path downloads() const { return dir() / "downloads"; }
  fs::path session_folder() const { return dir() / "session"; }
  fs::path source() const { return dir() / "source"; }
  fs::path torrent_path() const { return dir() / "album.torrent"; }

  // Generated content below source()/Album and its .torrent file.
  void make_album() {
    // The content goes below source()/Album so that source() is the save path a Seeder is given
    // for the same torrent.
    testing::write_content(source() / "Album", kAlbum);
    // The default 32 KiB pieces and no trackers; with DHT and local discovery off, the engine can
    // only meet a peer that dials it or is named in a magnet.
    torrent_ = testing::make_torrent_bytes(source() / "Album");
    hash_ = testing::info_hash_of(torrent_);
    // file_source() points at this file, so add() and inspections read the torrent from disk
    // rather than from torrent_.
    testing::write_file(torrent_path(), torrent_);
  }

  // A failed start is recorded as a non-fatal failure and yields null, so callers must ASSERT_TRUE
  // the result before using it. Port 0 lets the engine choose its own port.
  std::shared_ptr<SessionEngine> start(std::uint16_t port = 0) {
    auto adapter =
        testing::start_quiet_engine(testing::quiet_options(downloads(), session_folder(), port));
    if (!adapter) ADD_FAILURE() << adapter.error().to_string();
    // The error text is streamed only on failure, when it exists, and the pointer is copied out of
    // the result only on success.
    return adapter ? *adapter : nullptr;
  }

  // The port the engine's session really listens on, which differs from the requested 0; the
  // seeder dials this one.
  static std::uint16_t port_of(const std::shared_ptr<SessionEngine>& adapter) {
    return adapter->engine_session()->listen_port();
  }

  TorrentSource file_source() const { return {TorrentSourceKind::File, torrent_path().string()}; }

  // The fixtures pass an empty list of indices for the whole album; a failure is recorded and
  // gives null JSON, so a check such as add(adapter)["id"] == 2 then fails instead of crashing.
  Json add(const std::shared_ptr<SessionEngine>& adapter, std::vector<std::uint64_t> indices = {}) {
    // run blocks the test thread on the shared runtime until the engine's task completes.
    auto result = run(
        adapter->add_torrent(AddRequest{file_source(), downloads().string(), std::move(indices)}));
    if (!result) ADD_FAILURE() << result.error().to_string();
    return result ? *result : Json();
  }

  // A full list_torrents call for each lookup; null when the list fails or no element carries that
  // id.
  static Json item(const std::shared_ptr<SessionEngine>& adapter, std::uint64_t id) {
    auto list = run(adapter->list_torrents());
    return list ? testing::find_item(*list, id) : Json();
  }

  static bool finished(const std::shared_ptr<SessionEngine>& adapter, std::uint64_t id) {
    // is_object is checked first because item gives null JSON for a torrent that is absent or not
    // listed yet.
    const Json torrent = item(adapter, id);
    // The flag must be exactly true, so a missing or null field counts as unfinished.
    return torrent.is_object() && torrent["stats"]["finished"] == true;
  }

  // Waits for the download, with the seeder dialling our engine now and then.
  bool download(const std::shared_ptr<SessionEngine>& adapter, std::uint64_t id,
                testing::Seeder& seeder) {
    // The counter is captured by reference and survives across polls: polls 0, 100, 200 and so on
    // make the seeder dial again, the first one right away, since the engine finds no peer by
    // itself.
    int polls = 0;
    return testing::wait_for(
        [&] {
          if (polls++ % 100 == 0) seeder.connect_to(port_of(adapter));
          // Finished covers only the selected files, so this also ends a download that has a
          // selection.
          return finished(adapter, id);
        },
        std::chrono::seconds(60));
  }

  // A fresh engine with the whole album added, its data already in the download
  // folder, so the check finds it all and no peer is needed.
  std::shared_ptr<SessionEngine> start_with_album_on_disk() {
    // The data is written before the engine starts, so the check when the torrent is added finds
    // every piece already there.
    testing::write_content(downloads() / "Album", kAlbum);
    auto adapter = start();
    if (!adapter) return nullptr;
    // In a fresh session folder the first add gets id 1, which the helpers below assume.
    add(adapter);
    // Finished here comes from the local check alone, because no seeder exists and no peer is
    // dialled.
    if (!testing::wait_for([&] { return finished(adapter, 1); })) {
      ADD_FAILURE() << "the check did not finish: " << item(adapter, 1).dump();
      return nullptr;
    }
    return adapter;
  }

  // A fresh engine with the whole album added and downloaded from the seeder.
  std::shared_ptr<SessionEngine> start_with_downloaded_album(testing::Seeder& seeder) {
    // Unlike start_with_album_on_disk, the download folder starts empty and every byte comes from
    // the seeder.
    auto adapter = start();
    if (!adapter) return nullptr;
    add(adapter);
    // download allows up to 60 seconds and makes the seeder dial every hundredth poll.
    if (!download(adapter, 1, seeder)) {
      ADD_FAILURE() << "the download did not finish: " << item(adapter, 1).dump();
      return nullptr;
    }
    return adapter;
  }

  // Position of a file in the torrent's list, by its name.
  static std::uint64_t index_of(const Json& files, const std::string& name) {
    // A linear search by the "name" field, which holds the path below the torrent's folder, e.g.
    // "sub/b.mkv".
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i]["name"] == name) return i;
    }
    // A name that is missing is recorded as a failure and gives index 0, so the test goes on with
    // the first file instead of indexing out of range.
    ADD_FAILURE() << "no file " << name;
    return 0;
  }

  // Reads session.json straight from the session folder, apart from the engine's memory, so tests
  // see what really reached the disk; on failure it gives an empty database after recording the
  // error.
  SessionDatabase stored() const {
    auto database = load_session_database(session_folder());
    if (!database) ADD_FAILURE() << database.error().to_string();
    return database ? *database : SessionDatabase{};
  }

  // The raw .torrent bytes and their info hash as returned by info_hash_of; both are set only by
  // make_album.
  std::string torrent_;
  std::string hash_;
};

// An inspection reports what an add would bring but registers nothing: no id, no peers, and the
// list and the session folder stay as they were.
TEST_F(EngineTest, InspectOfATorrentFileAddsNothing) {
  make_album();
  auto adapter = start();
  ASSERT_TRUE(adapter);
  auto answer = run(adapter->inspect_torrent(file_source(), downloads().string()));
  ASSERT_TRUE(answer) << answer.error().to_string();
  // For a file source seen_peers is null, while a magnet inspection gives an array of addresses,
  // as the next test shows.
  EXPECT_EQ((*answer)["id"], nullptr);
  EXPECT_EQ((*answer)["seen_peers"], nullptr);
  EXPECT_EQ((*answer)["output_folder"], downloads().string());
  const Json& details = (*answer)["details"];
  // The details of an inspected torrent carry neither id nor stats, unlike the details of an added
  // one.
  EXPECT_FALSE(details.contains("id"));
  EXPECT_FALSE(details.contains("stats"));
  EXPECT_EQ(details["info_hash"], hash_);
  EXPECT_EQ(details["name"], "Album");
  std::set<std::string> names;
  for (const auto& file : details["files"]) {
    names.insert(file["name"]);
    EXPECT_EQ(file["included"], true);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.bin", "sub/b.mkv", "c.txt", "README"}));
  // components splits the relative path at each slash, here into the folder and the file name.
  EXPECT_EQ(details["files"][index_of(details["files"], "sub/b.mkv")]["components"],
            Json::parse(R"(["sub","b.mkv"])"));
  // The length is the file's own size, 1,048,583 bytes, not a multiple of the piece size.
  EXPECT_EQ(details["files"][index_of(details["files"], "sub/b.mkv")]["length"], 1024 * 1024 + 7);
  // The list's JSON text is compared whole, so the empty answer must be exactly this string.
  EXPECT_EQ(run(adapter->list_torrents())->json, R"({"torrents":[]})");
  // Inspection writes no session database.
  EXPECT_FALSE(fs::exists(session_folder() / "session.json"));
}

// The magnet carries no metadata; the inspection must take it from the seeder named by x.pe and
// then leave no trace in the session.
TEST_F(EngineTest, InspectOfAMagnetFetchesMetadataFromThePeerAndStoresNothing) {
  make_album();
  testing::Seeder seeder(torrent_, source());
  auto adapter = start();
  ASSERT_TRUE(adapter);
  const std::string seeder_address = "127.0.0.1:" + std::to_string(seeder.port());
  // Spaces on both sides of the link: the inspection below must still read it as a magnet.
  const std::string magnet = "  magnet:?xt=urn:btih:" + hash_ + "&x.pe=" + seeder_address + " ";
  auto answer =
      run(adapter->inspect_torrent({TorrentSourceKind::Magnet, magnet}, downloads().string()));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ((*answer)["id"], nullptr);
  EXPECT_EQ((*answer)["details"]["name"], "Album");
  EXPECT_EQ((*answer)["details"]["files"].size(), kAlbum.size());
  const Json& peers = (*answer)["seen_peers"];
  ASSERT_TRUE(peers.is_array());
  // seen_peers must contain the seeder's address exactly as it was written in x.pe.
  EXPECT_NE(std::ranges::find(peers, Json(seeder_address)), peers.end()) << peers.dump();
  EXPECT_EQ(run(adapter->list_torrents())->json, R"({"torrents":[]})");
  EXPECT_FALSE(fs::exists(session_folder() / "session.json"));
  // No <hash>.torrent side file is stored for a torrent that was only inspected.
  EXPECT_FALSE(fs::exists(session_folder() / (hash_ + ".torrent")));
  // Fetching metadata must write no file data: the torrent's folder is absent or at most empty.
  EXPECT_TRUE(!fs::exists(downloads() / "Album") || fs::is_empty(downloads() / "Album"));
}

// A selection by file indices: only the chosen files are fetched and written, and the selection is
// stored.
TEST_F(EngineTest, AddWithASelectionDownloadsOnlyTheChosenFiles) {
  make_album();
  testing::Seeder seeder(torrent_, source());
  auto adapter = start();
  ASSERT_TRUE(adapter);
  // The indices come from an inspection because the order of files in the torrent is not assumed
  // here.
  auto inspected = run(adapter->inspect_torrent(file_source(), downloads().string()));
  ASSERT_TRUE(inspected);
  const Json& files = (*inspected)["details"]["files"];
  const std::uint64_t movie = index_of(files, "sub/b.mkv");
  const std::uint64_t text = index_of(files, "c.txt");
  const Json added = add(adapter, {movie, text});
  // The add's answer carries the new id both at the top and inside details.
  ASSERT_EQ(added["id"], 1);
  EXPECT_EQ(added["details"]["id"], 1);
  EXPECT_EQ(added["details"]["files"][movie]["included"], true);
  // Files left out of the selection are reported as not included.
  EXPECT_EQ(added["details"]["files"][index_of(files, "a.bin")]["included"], false);
  ASSERT_TRUE(download(adapter, 1, seeder));

  // The downloaded files must match the seeder's byte for byte.
  EXPECT_EQ(testing::read_file(downloads() / "Album/sub/b.mkv"),
            testing::read_file(source() / "Album/sub/b.mkv"));
  EXPECT_EQ(testing::read_file(downloads() / "Album/c.txt"),
            testing::read_file(source() / "Album/c.txt"));
  // Unselected files are not created at all, not even empty.
  EXPECT_FALSE(fs::exists(downloads() / "Album/a.bin"));
  EXPECT_FALSE(fs::exists(downloads() / "Album/README"));

  const Json torrent = item(adapter, 1);
  EXPECT_EQ(torrent["display_status"], "completed");
  // List elements leave out the file list; details include it.
  EXPECT_FALSE(torrent.contains("files"));
  EXPECT_EQ(torrent["stats"]["progress_bytes"], torrent["stats"]["total_bytes"]);
  // total_bytes counts the selected files only: 1,048,583 + 102,400 = 1,150,983.
  EXPECT_EQ(torrent["stats"]["total_bytes"], 1024 * 1024 + 7 + 100 * 1024);
  // file_progress is indexed by the file's position in the torrent, the same index as in the
  // selection.
  EXPECT_EQ(torrent["stats"]["file_progress"][movie], 1024 * 1024 + 7);

  const SessionDatabase database = stored();
  ASSERT_EQ(database.torrents.size(), 1u);
  const PersistedTorrent& persisted = database.torrents.at(1);
  EXPECT_EQ(persisted.info_hash, hash_);
  EXPECT_EQ(persisted.output_folder, downloads().string());
  // The selection is stored in the order it was given.
  EXPECT_EQ(persisted.only_files, (std::vector<std::uint64_t>{movie, text}));
  EXPECT_FALSE(persisted.is_paused);
  // The metainfo side file holds the exact .torrent bytes that were added.
  EXPECT_EQ(testing::read_file(session_folder() / (hash_ + ".torrent")), torrent_);
  // 1,459,183 bytes in 32,768-byte pieces, rounded up: 45 pieces; the .bitv file holds one bit per
  // piece, so (45 + 7) / 8 = 6 bytes.
  const std::size_t pieces =
      (kAlbum[0].size + kAlbum[1].size + kAlbum[2].size + kAlbum[3].size + 32 * 1024 - 1) /
      (32 * 1024);
  // The wait is needed because the bitfield is written later than the finished state appears in
  // the list.
  EXPECT_TRUE(testing::wait_for([&] {
    return fs::exists(session_folder() / (hash_ + ".bitv")) &&
           fs::file_size(session_folder() / (hash_ + ".bitv")) == (pieces + 7) / 8;
  }));

  // A second add of the same info hash is refused, and the error names the id of the torrent
  // already present.
  auto again = run(adapter->add_torrent(AddRequest{file_source(), downloads().string(), {}}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "error adding torrent: the torrent is already added as torrent 1");
  EXPECT_EQ(run(adapter->list_torrents())->tree().at("torrents").size(), 1u);
}

// The pause is stored, so a new engine on the same folders starts the torrent paused with its full
// progress from the stored bitfield; a resume then clears the stored flag.
TEST_F(EngineTest, PauseSurvivesARestartAndResumeUndoesIt) {
  make_album();
  {
    testing::Seeder seeder(torrent_, source());
    auto adapter = start_with_downloaded_album(seeder);
    ASSERT_TRUE(adapter);
    ASSERT_TRUE(run(adapter->pause_torrent(1)));
    const Json torrent = item(adapter, 1);
    EXPECT_EQ(torrent["stats"]["state"], "paused");
    // A paused torrent has no live section.
    EXPECT_EQ(torrent["stats"]["live"], nullptr);
    EXPECT_EQ(torrent["display_status"], "completed");  // finished wins over paused
    auto details = run(adapter->torrent_details(1));
    ASSERT_TRUE(details);
    // A paused torrent has no peers: all four counters are zero and the peer and tracker lists are
    // empty.
    EXPECT_EQ((*details)["peer_summary"].dump(),
              R"({"connected":0,"connecting":0,"known":0,"queued":0})");
    EXPECT_EQ((*details)["peers"], Json::array());
    EXPECT_EQ((*details)["trackers"], Json::array());
    // The pause is in the stored database as soon as pause_torrent returns, because it is read
    // straight after.
    EXPECT_TRUE(stored().torrents.at(1).is_paused);
    // The bitfield holds every piece once the download is in and the torrent paused.
    const std::size_t pieces =
        (300 * 1024 + 1024 * 1024 + 7 + 100 * 1024 + 1000 + 32 * 1024 - 1) / (32 * 1024);
    EXPECT_TRUE(testing::wait_for([&] {
      const fs::path bitv = session_folder() / (hash_ + ".bitv");
      if (!fs::exists(bitv)) return false;
      // decode_bitfield is given the count of 45 pieces so that the padding bits of the last byte
      // are not taken for pieces.
      const auto bits = decode_bitfield(testing::read_file(bitv), pieces);
      return std::ranges::count(bits, true) == static_cast<std::ptrdiff_t>(pieces);
    }));
  }
  auto adapter = start();
  ASSERT_TRUE(adapter);
  // The album's size, 1,459,183 bytes; the restarted engine must show all of it while still
  // paused.
  const std::uint64_t total = 300 * 1024 + 1024 * 1024 + 7 + 100 * 1024 + 1000;
  EXPECT_TRUE(testing::wait_for([&] {
    const Json torrent = item(adapter, 1);
    return torrent.is_object() && torrent["stats"]["state"] == "paused" &&
           torrent["stats"]["progress_bytes"] == total;
  })) << item(adapter, 1).dump();
  // The resume must take the torrent to "live" and clear the stored pause.
  ASSERT_TRUE(run(adapter->resume_torrent(1)));
  EXPECT_TRUE(testing::wait_for([&] { return item(adapter, 1)["stats"]["state"] == "live"; }))
      << item(adapter, 1).dump();
  EXPECT_FALSE(stored().torrents.at(1).is_paused);
  const Json live = item(adapter, 1)["stats"]["live"];
  EXPECT_TRUE(live.is_object());
  // A finished live torrent reports zero time remaining.
  EXPECT_EQ(live["time_remaining"]["human_readable"], "0s");
}

// The upload limit keeps the seeder at 256 KiB/s, so the 1.4 MB album takes several seconds and
// the details can be read while the download is live.
TEST_F(EngineTest, DetailsOfALiveDownloadListItsPeer) {
  make_album();
  testing::Seeder seeder(torrent_, source());
  seeder.limit_upload(256 * 1024);
  auto adapter = start();
  ASSERT_TRUE(adapter);
  add(adapter);
  Json details;
  int polls = 0;
  ASSERT_TRUE(testing::wait_for([&] {
    if (polls++ % 100 == 0) seeder.connect_to(port_of(adapter));
    auto answer = run(adapter->torrent_details(1));
    // Answers whose peers field is not yet an object keyed by address are skipped.
    if (!answer || !(*answer)["peers"].is_object()) return false;
    details = *answer;
    // The wait ends only once exactly one peer is in the map and the summary counts it as
    // connected.
    return details["peers"]["peers"].size() == 1 && details["peer_summary"]["connected"] == 1;
  })) << details.dump();
  // The seeder dialled us: one incoming connection, keyed by the address it came from.
  const auto first = details["peers"]["peers"].begin();
  const std::string address = first.key();
  const Json peer = first.value();
  // The key is the address the connection came from, which starts with the loopback address; the
  // port is the seeder's outgoing one and is not checked.
  EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  EXPECT_EQ(peer["state"], "live");
  // The seeder opened the connection, so the engine counts it as incoming.
  EXPECT_EQ(peer["counters"]["incoming_connections"], 1);
  EXPECT_EQ(peer["counters"]["connections"], 1);
  EXPECT_EQ(details["stats"]["state"], "live");
  EXPECT_EQ(details["stats"]["live"]["snapshot"]["peer_stats"]["live"], 1);
  EXPECT_EQ(item(adapter, 1)["display_status"], "downloading");
  std::string keys;
  for (const auto& [key, value] : details.items()) keys += key + " ";
  // Details must hold exactly these nine keys, in the order items() yields them.
  EXPECT_EQ(keys, "files id info_hash name output_folder peer_summary peers stats trackers ");
}

// remove_torrent's flag chooses between forgetting, which keeps the data, and deleting, which
// removes it.
TEST_F(EngineTest, ForgetKeepsTheFilesAndDeleteRemovesThem) {
  make_album();
  testing::Seeder seeder(torrent_, source());
  auto adapter = start_with_downloaded_album(seeder);
  ASSERT_TRUE(adapter);
  ASSERT_TRUE(run(adapter->remove_torrent(1, false)));
  EXPECT_EQ(run(adapter->list_torrents())->json, R"({"torrents":[]})");
  // Forgetting clears the database record and both side files but keeps the downloaded data.
  EXPECT_TRUE(stored().torrents.empty());
  EXPECT_FALSE(fs::exists(session_folder() / (hash_ + ".torrent")));
  EXPECT_FALSE(fs::exists(session_folder() / (hash_ + ".bitv")));
  EXPECT_EQ(testing::read_file(downloads() / "Album/a.bin"),
            testing::read_file(source() / "Album/a.bin"));

  // Added again, it finds its data on disk and needs no peer.
  ASSERT_EQ(add(adapter)["id"], 2);
  ASSERT_TRUE(testing::wait_for([&] { return finished(adapter, 2); }));
  // Deleting removes the files; the data was there because the forgotten torrent left it.
  ASSERT_TRUE(run(adapter->remove_torrent(2, true)));
  EXPECT_EQ(run(adapter->list_torrents())->json, R"({"torrents":[]})");
  EXPECT_FALSE(fs::exists(downloads() / "Album/a.bin"));
  EXPECT_FALSE(fs::exists(downloads() / "Album/sub/b.mkv"));
  EXPECT_TRUE(stored().torrents.empty());
  EXPECT_FALSE(fs::exists(session_folder() / (hash_ + ".torrent")));

  // A removal of an id that is gone fails in both modes, each with its own prefix.
  for (bool delete_files : {false, true}) {
    auto missing = run(adapter->remove_torrent(2, delete_files));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              delete_files ? "error deleting torrent with files: no such torrent in db"
                           : "error forgetting torrent: no such torrent in db");
  }
}

// A file that cannot be removed makes the delete fail, yet the torrent is removed from the list
// and from the database all the same.
TEST_F(EngineTest, DeleteThatCannotRemoveAFileReportsItAndTheTorrentIsGone) {
  make_album();
  auto adapter = start_with_album_on_disk();
  ASSERT_TRUE(adapter);
  // The torrent is paused before its file is replaced by a folder.
  ASSERT_TRUE(run(adapter->pause_torrent(1)));
  // A non-empty folder where a file of the torrent was cannot be removed as that file.
  fs::remove(downloads() / "Album/c.txt");
  // c.txt becomes a folder that holds a file, so removing it as c.txt fails.
  testing::write_file(downloads() / "Album/c.txt/keep", "x");
  auto result = run(adapter->remove_torrent(1, true));
  ASSERT_FALSE(result);
  const std::string text = result.error().to_string();
  // The error text must begin with the first two messages of the chain, each followed by ": ".
  EXPECT_EQ(
      text.rfind("error deleting torrent with files: torrent deleted, but could not delete files: ",
                 0),
      0u)
      << text;
  // The chain holds three messages: the command's, the partial success, and one more after it.
  EXPECT_EQ(result.error().messages().size(), 3u) << text;
  // Despite the failed delete, the torrent is gone from the list and from the stored database.
  EXPECT_EQ(run(adapter->list_torrents())->json, R"({"torrents":[]})");
  EXPECT_TRUE(stored().torrents.empty());
}

// A database written by hand is restored on start: with the metainfo side file the name is known
// at once; without it the torrent comes back from its hash and is resolved through a peer.
TEST_F(EngineTest, RestoresStoredTorrentsWithAndWithoutTheirMetainfo) {
  make_album();
  testing::write_content(downloads() / "Album", kAlbum);
  fs::create_directories(session_folder());
  SessionDatabase database;
  // A record under id 7 that names the hash and the output folder, with no trackers, and not
  // paused.
  database.torrents[7] = {hash_, {}, downloads().string(), std::nullopt, false};
  ASSERT_TRUE(save_session_database(session_folder(), database));
  // The data is on disk and the side file present, so the restored torrent finishes after its
  // check with no peer.
  testing::write_file(session_folder() / (hash_ + ".torrent"), torrent_);
  {
    auto adapter = start();
    ASSERT_TRUE(adapter);
    EXPECT_TRUE(testing::wait_for([&] { return finished(adapter, 7); })) << item(adapter, 7).dump();
    EXPECT_EQ(item(adapter, 7)["name"], "Album");
    EXPECT_EQ(item(adapter, 7)["output_folder"], downloads().string());
  }

  // Without the side file the torrent comes back from its info hash; its metadata comes
  // from a peer and is stored again.
  fs::remove(session_folder() / (hash_ + ".torrent"));
  // Without the .bitv the restart also has no stored progress to show.
  fs::remove(session_folder() / (hash_ + ".bitv"));
  testing::Seeder seeder(torrent_, source());
  auto adapter = start();
  ASSERT_TRUE(adapter);
  const Json before = item(adapter, 7);
  ASSERT_TRUE(before.is_object());
  // Before metadata arrives the torrent has no name and shows "preparing".
  EXPECT_EQ(before["name"], nullptr);
  EXPECT_EQ(before["display_status"], "preparing");
  auto details = run(adapter->torrent_details(7));
  ASSERT_TRUE(details);
  // Details give an empty file list, not null, for a torrent without metadata.
  EXPECT_EQ((*details)["files"], Json::array());
  // Stream URLs need the file list, so they are refused until the torrent is resolved.
  auto unresolved = adapter->media_stream_url(7, 0);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().to_string(), "torrent is not resolved");
  ASSERT_TRUE(download(adapter, 7, seeder));
  EXPECT_EQ(item(adapter, 7)["name"], "Album");
  // The metainfo that came from the peer is stored again as the side file, and it hashes to the
  // same info hash.
  EXPECT_TRUE(
      testing::wait_for([&] { return fs::exists(session_folder() / (hash_ + ".torrent")); }));
  auto stored_metainfo = testing::read_file(session_folder() / (hash_ + ".torrent"));
  EXPECT_EQ(testing::info_hash_of(stored_metainfo), hash_);

  // New ids come above every stored one. A tracker URL that is not UTF-8 is left out of
  // the stored record, so that "session.json" can still be written.
  fs::create_directories(dir() / "other");
  testing::write_content(dir() / "other/Single", {{"one.mp4", 5000}});
  const std::string tracker = "http://127.0.0.1:1/announce";
  testing::write_file(torrent_path(),
                      testing::make_torrent_bytes(dir() / "other/Single", 32 * 1024,
                                                  {tracker, "http://127.0.0.1:1/\xff\xfe"}));
  // The next id is 8, one above the highest stored id, 7.
  EXPECT_EQ(add(adapter)["id"], 8);
  const SessionDatabase after = stored();
  ASSERT_TRUE(after.torrents.contains(8));
  // Only the valid tracker is kept in the stored record.
  EXPECT_EQ(after.torrents.at(8).trackers, std::vector<std::string>{tracker});
  EXPECT_TRUE(after.torrents.contains(7));
}

// A stored bitfield is trusted when its length fits the piece count; a wrong length makes the
// engine check every piece again.
TEST_F(EngineTest, ABitfieldOfTheWrongLengthForcesAFullCheck) {
  make_album();
  ASSERT_TRUE(start_with_album_on_disk());
  const fs::path bitv = session_folder() / (hash_ + ".bitv");
  // Written by the alert loop after the check, which the list can show as finished first.
  ASSERT_TRUE(testing::wait_for([&] { return fs::exists(bitv); }));
  // Same size, other bytes: only a full check can see it.
  std::string bytes = testing::read_file(downloads() / "Album/a.bin");
  // XOR with 0x55 always changes the byte, whatever its value.
  bytes[10] = static_cast<char>(bytes[10] ^ 0x55);
  testing::write_file(downloads() / "Album/a.bin", bytes);
  {
    // A bitfield of the right length that agrees with the files on disk is trusted.
    auto adapter = start();
    ASSERT_TRUE(adapter);
    EXPECT_TRUE(testing::wait_for([&] { return finished(adapter, 1); })) << item(adapter, 1).dump();
  }
  // Dropping the last byte leaves 5 bytes for 45 pieces, which needs 6, so the length no longer
  // fits.
  std::string field = testing::read_file(bitv);
  field.pop_back();
  testing::write_file(bitv, field);
  auto adapter = start();
  ASSERT_TRUE(adapter);
  // After the full check the torrent is live, not finished, and short of its total because a.bin's
  // changed piece failed its hash.
  EXPECT_TRUE(testing::wait_for([&] {
    const Json torrent = item(adapter, 1);
    return torrent.is_object() && torrent["stats"]["state"] == "live";
  }));
  const Json torrent = item(adapter, 1);
  EXPECT_EQ(torrent["stats"]["finished"], false) << torrent.dump();
  EXPECT_LT(torrent["stats"]["progress_bytes"].get<std::uint64_t>(),
            torrent["stats"]["total_bytes"].get<std::uint64_t>());
}

// A rewrite through a temporary file and a rename gives the file a new inode.
ino_t inode_of(const fs::path& path) {
  // A zeroed stat buffer; 0 stands for "no such file", so two missing files compare equal.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The bitfield file is rewritten after a check only when the check's result differs from what the
// file holds.
TEST_F(EngineTest, ABitfieldIsWrittenAfterACheckOnlyWhenItsBytesChange) {
  make_album();
  // The data exists before the first start, so the check when the torrent is added finds all 45
  // pieces.
  testing::write_content(downloads() / "Album", kAlbum);
  const fs::path bitv = session_folder() / (hash_ + ".bitv");
  // 1,459,183 bytes / 32,768 = 44.5, rounded up to 45 pieces.
  const std::size_t pieces = 45;  // of 32 KiB, the last one holding the end of README
  // The list's refresh waits for a state update that the engine makes after it ended
  // the check, and the alert loop handles the check's end before that update; so once
  // the list shows the torrent live, the handler of the check has seen to the ".bitv".
  const auto checked = [](const std::shared_ptr<SessionEngine>& adapter) {
    return testing::wait_for([&] { return item(adapter, 1)["stats"]["state"] == "live"; });
  };
  {
    auto adapter = start();
    ASSERT_TRUE(adapter);
    add(adapter);
    ASSERT_TRUE(checked(adapter)) << item(adapter, 1).dump();
  }
  // The exact bytes 45 set bits encode to; the first check must have stored exactly these.
  const std::string all = encode_bitfield(std::vector<bool>(pieces, true));
  ASSERT_EQ(testing::read_file(bitv), all);

  // A restart whose check finds what the file holds leaves the file alone.
  const ino_t before = inode_of(bitv);
  {
    auto adapter = start();
    ASSERT_TRUE(adapter);
    ASSERT_TRUE(checked(adapter)) << item(adapter, 1).dump();
    EXPECT_EQ(inode_of(bitv), before) << "the unchanged bitfield was written again";
  }

  // One whose check finds fewer pieces than the file names writes what it found.
  fs::remove(downloads() / "Album/README");
  auto adapter = start();
  ASSERT_TRUE(adapter);
  ASSERT_TRUE(checked(adapter)) << item(adapter, 1).dump();
  // README lies inside one piece, wherever the files' order puts it.
  const lt::torrent_info info(torrent_, lt::from_span);
  std::vector<bool> found(pieces, true);
  for (const lt::file_index_t file : info.files().file_range()) {
    if (info.files().file_name(file) == "README")
      found[static_cast<std::size_t>(static_cast<int>(info.map_file(file, 0, 1).piece))] = false;
  }
  // Guards the expected bitfield: exactly one piece must be missing.
  ASSERT_EQ(std::ranges::count(found, false), 1);
  EXPECT_EQ(testing::read_file(bitv), encode_bitfield(found));
}

// A torrent whose files cannot be created goes to the "error" state with the engine's error text,
// and has no live section.
TEST_F(EngineTest, ATorrentThatCannotWriteShowsTheEngineError) {
  make_album();
  testing::Seeder seeder(torrent_, source());
  auto adapter = start();
  ASSERT_TRUE(adapter);
  // The output folder lies below a regular file, so no file of the torrent can be made.
  testing::write_file(dir() / "blocker", "x");
  auto added =
      run(adapter->add_torrent(AddRequest{file_source(), (dir() / "blocker/sub").string(), {}}));
  // The add itself succeeds; the failure shows only when a file of the torrent is to be created.
  ASSERT_TRUE(added) << added.error().to_string();
  int polls = 0;
  // The seeder dials every hundredth poll.
  ASSERT_TRUE(testing::wait_for([&] {
    if (polls++ % 100 == 0) seeder.connect_to(port_of(adapter));
    return item(adapter, 1)["stats"]["state"] == "error";
  })) << item(adapter, 1).dump();
  const Json torrent = item(adapter, 1);
  EXPECT_EQ(torrent["display_status"], "error");
  ASSERT_TRUE(torrent["stats"]["error"].is_string());
  EXPECT_FALSE(torrent["stats"]["error"].get<std::string>().empty());
  EXPECT_EQ(torrent["stats"]["live"], nullptr);
}

// A session.json that is not JSON fails the start, and the chained error carries the parser's text
// and position.
TEST_F(EngineTest, AnInvalidSessionFileFailsTheStart) {
  testing::write_file(session_folder() / "session.json", "{not json");
  auto adapter = testing::start_quiet_engine(testing::quiet_options(downloads(), session_folder()));
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().to_string(),
            "error initializing session persistence store: error deserializing session database: "
            "key must be a string at line 1 column 2");
  // The download folder exists even though the start failed.
  EXPECT_TRUE(fs::exists(downloads()));
}

// When a request breaks several rules, the first check in order decides the error, for an add and
// for an inspection alike.
TEST_F(EngineTest, ChecksComeInOrderAndErrorsAreChains) {
  make_album();
  auto adapter = start();
  ASSERT_TRUE(adapter);
  // A folder named like a torrent file: opening it as a file fails after the earlier checks pass.
  fs::create_directories(dir() / "folder.torrent");
  testing::write_file(dir() / "bad.torrent", "not bencoded");
  const TorrentSource folder{TorrentSourceKind::File, (dir() / "folder.torrent").string()};
  const TorrentSource missing{TorrentSourceKind::File, (dir() / "missing.torrent").string()};
  const TorrentSource bad{TorrentSourceKind::File, (dir() / "bad.torrent").string()};
  struct Case {
    AddRequest request;
    std::string expected_prefix;
  };
  // In order: an unreadable file wins over a relative destination; a relative one over a
  // traversal; a traversal over the selection count. "/a/./b" passes the traversal check, and
  // 100,000 indices pass the count check while 100,001 do not.
  const std::vector<Case> cases = {
      {{missing, "relative", {}}, "Torrent file is not readable: "},
      {{folder, "relative", {}}, "Download destination must be an absolute path"},
      {{folder, "/a/../b", {}}, "Download destination cannot contain parent traversal"},
      {{folder, "/a/./b", std::vector<std::uint64_t>(100'001, 0)}, "Too many selected files"},
      {{folder, "/a/./b", std::vector<std::uint64_t>(100'000, 0)}, "Could not read torrent file: "},
      {{bad, downloads().string(), {}}, "error adding torrent: "},
      {{{TorrentSourceKind::Magnet, "magnet:?xt=urn:btih:nothex"}, downloads().string(), {}},
       "error adding torrent: "},
  };
  for (const auto& [request, prefix] : cases) {
    auto result = run(adapter->add_torrent(request));
    ASSERT_FALSE(result) << prefix;
    EXPECT_EQ(result.error().to_string().rfind(prefix, 0), 0u) << result.error().to_string();
    auto inspected = run(adapter->inspect_torrent(request.source, request.destination));
    // An inspection takes no selection, so the count case gives it no error to compare.
    if (prefix != "Too many selected files") {
      ASSERT_FALSE(inspected) << prefix;
      EXPECT_EQ(inspected.error().to_string().rfind(prefix, 0), 0u)
          << inspected.error().to_string();
    }
  }
  EXPECT_EQ(run(adapter->list_torrents())->json, R"({"torrents":[]})");

  // Every command on an unknown id fails with the same text.
  EXPECT_EQ(run(adapter->pause_torrent(9)).error().to_string(), "torrent 9 not found");
  EXPECT_EQ(run(adapter->resume_torrent(9)).error().to_string(), "torrent 9 not found");
  EXPECT_EQ(run(adapter->torrent_details(9)).error().to_string(), "torrent 9 not found");
  EXPECT_EQ(adapter->media_stream_url(9, 0).error().to_string(), "torrent 9 not found");

  const Json added = add(adapter);
  const Json& files = added["details"]["files"];
  // A stream URL is the media base, then the torrent id, then the file index.
  EXPECT_EQ(
      adapter->media_stream_url(1, index_of(files, "sub/b.mkv")).value_or(""),
      std::string(testing::kMediaBase) + "/1/" + std::to_string(index_of(files, "sub/b.mkv")));
  // README, a.bin and the out-of-range index 99 all get no MIME type and so no URL.
  for (std::uint64_t file :
       {index_of(files, "README"), index_of(files, "a.bin"), std::uint64_t{99}}) {
    auto url = adapter->media_stream_url(1, file);
    ASSERT_FALSE(url) << file;
    EXPECT_EQ(url.error().to_string(), "cannot determine mime type for file");
  }
}

// An inspection of a magnet that waits for metadata is answered by a later add of the same
// torrent, from a file or a magnet; even when that add is removed, the inspection still gets its
// answer once a peer brings the metadata.
TEST_F(EngineTest, AnAddTakesThePlaceOfAnInspectionStillWaitingForMetadata) {
  make_album();
  const std::string magnet = "magnet:?xt=urn:btih:" + hash_;
  struct Case {
    std::string label;
    TorrentSource added_from;
    bool removed;  // before its metadata came
  };
  const std::vector<Case> cases = {
      {"file", file_source(), false},
      {"magnet", {TorrentSourceKind::Magnet, magnet}, false},
      {"magnet-removed", {TorrentSourceKind::Magnet, magnet}, true},
  };
  for (const auto& [label, added_from, removed] : cases) {
    SCOPED_TRACE(label);
    // Each case runs its own engine on folders named after its label, so no case sees another's
    // torrents or database.
    auto adapter = testing::start_quiet_engine(
        testing::quiet_options(dir() / label / "downloads", dir() / label / "session"));
    ASSERT_TRUE(adapter) << adapter.error().to_string();
    const std::string destination = (dir() / label / "downloads").string();
    // No peer has the torrent yet: the inspection of its magnet waits for metadata.
    auto pending = boost::asio::co_spawn(
        support::Runtime::shared().io(),
        (*adapter)->inspect_torrent({TorrentSourceKind::Magnet, magnet}, destination),
        boost::asio::use_future);
    // Time for the inspection to be under way; there is nothing to watch for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The inspection must still be pending, since no peer has the torrent.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    if (added_from.kind == TorrentSourceKind::File) {
      // An inspection of the file answers at once while the magnet's inspection is still waiting.
      auto inspected = run((*adapter)->inspect_torrent(added_from, destination));
      ASSERT_TRUE(inspected) << inspected.error().to_string();
    }

    auto added = run((*adapter)->add_torrent(AddRequest{added_from, destination, {}}));
    ASSERT_TRUE(added) << added.error().to_string();
    // The pending inspection took no id, so the add gets 1.
    EXPECT_EQ((*added)["id"], 1);
    // Removed, the added torrent leaves the inspection to wait on by itself.
    if (removed) {
      ASSERT_TRUE(run((*adapter)->remove_torrent(1, false)));
    }

    // The inspection is answered by the added torrent: at once when the add brought
    // the metadata, else when its metadata arrives from a peer.
    std::optional<testing::Seeder> seeder;
    // Only magnet cases need a peer; an add from the file already carries the metadata.
    if (added_from.kind == TorrentSourceKind::Magnet) seeder.emplace(torrent_, source());
    int polls = 0;
    ASSERT_TRUE(testing::wait_for([&] {
      if (seeder && polls++ % 100 == 0)
        seeder->connect_to((*adapter)->engine_session()->listen_port());
      return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.error().to_string();
    // The inspection's answer carries no id, even though it was answered by an added torrent.
    EXPECT_EQ((*answer)["id"], nullptr);
    EXPECT_EQ((*answer)["details"]["name"], "Album");
    EXPECT_EQ((*answer)["details"]["files"].size(), kAlbum.size());
    // The added torrent stays in the list unless the case removed it.
    EXPECT_EQ(run((*adapter)->list_torrents())->tree().at("torrents").size(), removed ? 0u : 1u);
  }
}

// A resolver whose hidden torrent has a hash the session already holds must fail with the engine's
// own text.
TEST(MetadataResolverTest, TheEnginesRefusalToAddIsAnErrorWithItsText) {
  const fs::path folder = testing::make_temp_dir();
  // A plain libtorrent session with the quiet settings and port 0, without the adapter.
  lt::session session(make_settings_pack(testing::quiet_options(folder, folder), 0));
  lt::error_code error;
  lt::add_torrent_params magnet =
      lt::parse_magnet_uri("magnet:?xt=urn:btih:" + std::string(40, 'a'), error);
  ASSERT_FALSE(error);
  magnet.save_path = folder.string();
  // The session already holds this magnet's hash before the resolver tries to add it.
  session.add_torrent(magnet);
  // The resolver's hidden torrent must not stand in for one of the session's, so the
  // engine refuses it by throwing.
  MetadataResolver resolver(session);
  auto resolved = run(resolver.resolve(magnet, std::string(40, 'a'), folder.string()));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().to_string(), "torrent already exists in session");
  // The temporary folder is removed by hand because this test has no sandbox.
  fs::remove_all(folder);
}

// Each scheme gets a hash of a different repeated digit, so the three adds are not refused as
// duplicates.
TEST_F(EngineTest, AMagnetSchemeInAnyLetterCaseIsAdded) {
  auto adapter = start();
  ASSERT_TRUE(adapter);
  char digit = '1';
  for (const std::string scheme : {"MAGNET", "Magnet", "magnet"}) {
    // digit++ yields the current digit and moves on to the next one for the next scheme.
    const std::string hash(40, digit++);
    auto added = run(adapter->add_torrent(AddRequest{
        {TorrentSourceKind::Magnet, scheme + ":?xt=urn:btih:" + hash}, downloads().string(), {}}));
    ASSERT_TRUE(added) << scheme << ": " << added.error().to_string();
    // The stored info hash is the 40-character hex from the link.
    EXPECT_EQ((*added)["details"]["info_hash"], hash) << scheme;
  }
}

// Each case is either refused with an exact error or added under the expected lowercase hex hash;
// at the end the list must hold exactly the hashes that were added.
TEST_F(EngineTest, AMagnetsInfoHashIsReadStrictly) {
  auto adapter = start();
  ASSERT_TRUE(adapter);
  const std::string hex = "00112233445566778899aabbccddeeff00112233";
  const std::string base32 = "AAISEM2EKVTHPCEZVK54ZXPO74ABCIRT";  // the same hash
  const std::string v2 = "1220" + std::string(64, 'c');
  const std::string invalid = "error adding torrent: invalid info-hash";
  const std::string different = "error adding torrent: the magnet link names different info hashes";
  const std::string no_v1 =
      "error adding torrent: a magnet link without a v1 info hash (urn:btih) cannot be added";
  struct Case {
    std::string xt;
    std::string expected;  // the added torrent's info hash, or the error text
  };
  const std::vector<Case> cases = {
      // Wrong alphabet or length.
      {"xt=urn:btih:" + hex.substr(0, 38) + "zz", invalid},
      {"xt=urn:btih:" + base32.substr(0, 31) + "1", invalid},
      {"xt=urn:btih:" + base32.substr(0, 31) + "=", invalid},
      {"xt=urn:btih:" + hex.substr(0, 39), invalid},
      {"xt=urn:btih:" + base32 + "A", invalid},
      {"xt=urn:btih:" + hex + "&xt=urn:btmh:1220" + std::string(63, 'c') + "x", invalid},
      // Several hashes that disagree.
      {"xt=urn:btih:" + hex + "&xt=urn:btih:" + std::string(40, 'd'), different},
      {"xt=urn:btih:" + std::string(40, 'd') + "&xt.2=urn:BTIH:" + base32, different},
      {"xt=urn:btih:" + hex + "&xt=urn:btmh:" + v2 + "&xt=urn:btmh:1220" + std::string(64, 'e'),
       different},
      // No v1 hash: the engine takes one of zeros for none.
      {"xt=urn:btmh:1220" + std::string(64, '9'), no_v1},
      {"xt=urn:btih:" + std::string(40, '0') + "&xt=urn:btmh:1220" + std::string(64, '8'), no_v1},
      {"xt=urn:btih:" + std::string(40, '0'), "error adding torrent: missing info-hash from URI"},
      // Added, each under its own hash.
      {"xt=urn:BTIH:" + hex, hex},
      {"xt=URN:BtIh:" + std::string(40, 'A'), std::string(40, 'a')},
      {"xt=urn%3ABTIH%3A" + std::string(40, 'B'), std::string(40, 'b')},
      {"xt=urn:btih:73olvgdwkqzbb7w4xkmhmvbscd7nzouy", "fedcba9876543210fedcba9876543210fedcba98"},
      {"xt=urn:btih:UGZMHVHF6YDRQKJ2JNOG27UPSAJDIVTY&dn=x&xt=urn:btih:"
       "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678",
       "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"},
      {"xt=urn:btmh:" + v2 + "&xt=urn:btih:" + std::string(40, 'f'), std::string(40, 'f')},
  };
  // The hashes of the cases that were added.
  std::set<std::string> added;
  for (const auto& [xt, expected] : cases) {
    SCOPED_TRACE(xt);
    const TorrentSource source{TorrentSourceKind::Magnet, "magnet:?" + xt};
    auto result = run(adapter->add_torrent(AddRequest{source, downloads().string(), {}}));
    // An expected text that starts with "error" marks a refusal; any other is the info hash the
    // add must report.
    if (!expected.starts_with("error")) {
      EXPECT_TRUE(result) << result.error().to_string();
      // A failed add is recorded, and the loop moves on so its value is not read.
      if (!result) continue;
      EXPECT_EQ((*result)["details"]["info_hash"], expected);
      added.insert(expected);
      continue;
    }
    // The streamed message is built only when the expectation fails, that is when result holds a
    // value, so result-> is only reached then.
    EXPECT_FALSE(result) << result->dump();
    if (result) continue;
    EXPECT_EQ(result.error().to_string(), expected);
    // Refused while the link was read, an inspection is too, before it waits for peers.
    if (result.error().to_string() != expected) continue;
    // An inspection of the same link must fail with the same text.
    auto inspected = run(adapter->inspect_torrent(source, downloads().string()));
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().to_string(), expected);
  }
  const Json list = run(adapter->list_torrents())->tree();
  std::set<std::string> listed;
  // The final list must hold exactly the added hashes: no refused link left a torrent behind.
  for (const Json& torrent : list.at("torrents")) listed.insert(torrent["info_hash"]);
  EXPECT_EQ(listed, added);
}

// Names a folder of a read-only mount to the test below.
constexpr const char* kReadOnlyMount = "QB_TEST_READ_ONLY_MOUNT";

// An output folder that cannot be written stops the torrent with the system's error text; a resume
// of one of them fails with that text and keeps the error.
TEST_F(EngineTest, AnOutputFolderThatCannotBeWrittenStopsTheTorrentWithTheSystemsText) {
  make_album();
  auto adapter = start();
  ASSERT_TRUE(adapter);
  testing::write_file(dir() / "a-file", "x");
  fs::create_directories(dir() / "read-only");
  // Read and execute for everyone and no write permission, so a non-root process cannot create
  // files in it.
  fs::permissions(dir() / "read-only", fs::perms::owner_read | fs::perms::owner_exec |
                                           fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    std::string label;
    std::string destination;
    std::string error;
  };
  // Each case pairs a destination with the exact error text expected in stats.error.
  std::vector<Case> cases = {
      {"a regular file", (dir() / "a-file").string(), "Not a directory"},
      {"below a regular file", (dir() / "a-file/sub").string(), "Not a directory"},
      // Even root can make no file in these.
      {"a process folder", "/proc/self", "No such file or directory"},
      {"below a system folder", "/sys/quillbrook-test", "Operation not permitted"},
  };
  // Root ignores permission bits, but not a read-only mount (the test below runs this
  // one again where it has one).
  if (::geteuid() != 0)
    cases.push_back({"a read-only folder", (dir() / "read-only").string(), "Permission denied"});
  // The variable is set only in the child run of the next test, inside its mount namespace.
  if (const char* mount = std::getenv(kReadOnlyMount))
    cases.push_back({"a read-only mount", mount, "Read-only file system"});
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The add succeeds for each destination; the error comes when the files are prepared.
    auto added = run(adapter->add_torrent(AddRequest{file_source(), c.destination, {}}));
    ASSERT_TRUE(added) << added.error().to_string();
    // The id is taken from the answer, since ids keep rising across cases.
    id = (*added)["id"].get<std::uint64_t>();
    // No peer is needed: nothing is fetched into a folder that cannot keep it.
    EXPECT_TRUE(testing::wait_for([&] { return item(adapter, id)["stats"]["state"] == "error"; }))
        << item(adapter, id).dump();
    const Json torrent = item(adapter, id);
    EXPECT_EQ(torrent["display_status"], "error");
    EXPECT_EQ(torrent["stats"]["error"], c.error);
    EXPECT_EQ(torrent["stats"]["live"], nullptr);
    // Only the /proc case tries a resume: it fails with "error unpausing torrent: " and the same
    // text, and the stored error stays.
    if (c.label == "a process folder") {
      auto resumed = run(adapter->resume_torrent(id));
      ASSERT_FALSE(resumed);
      EXPECT_EQ(resumed.error().to_string(), "error unpausing torrent: " + c.error);
      EXPECT_EQ(item(adapter, id)["stats"]["error"], c.error);
    }
    // Each case forgets its torrent before the next one is added.
    ASSERT_TRUE(run(adapter->remove_torrent(id, false)));
  }
}

// A read-only mount without changing the machine: the test above runs again in a
// mount namespace of its own, where a folder of this test's is bound read-only.
TEST_F(EngineTest, AnOutputFolderOnAReadOnlyMountStopsTheTorrentToo) {
  // Inside the namespace the child runs only the filtered test, so this test skips itself there.
  if (std::getenv(kReadOnlyMount)) GTEST_SKIP() << "inside the namespace";
  const char* unshare = "/usr/bin/unshare";
  // Making a mount namespace and a bind mount needs root and the unshare tool.
  if (::geteuid() != 0 || ::access(unshare, X_OK) != 0)
    GTEST_SKIP() << "needs root and unshare for a mount namespace";
  const fs::path folder = dir() / "mount";
  fs::create_directories(folder);
  // The running test binary, which the script runs again inside the namespace.
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  // $1 is the folder, $2 the program and $3 the filter; the folder is bound onto itself and
  // remounted read-only, and any failure exits with 77 before the binary is run.
  const std::string script =
      "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 77\n"
      "QB_TEST_READ_ONLY_MOUNT=\"$1\" exec \"$2\" --gtest_filter=\"$3\"";
  const std::string filter =
      "EngineTest.AnOutputFolderThatCannotBeWrittenStopsTheTorrentWithTheSystemsText";
  const fs::path log = dir() / "namespace.log";
  // A private mount namespace, so the read-only bind stays inside it; the "sh" after the script
  // becomes $0, and the child's output goes to the log.
  testing::ChildProcess child({unshare, "--mount", "--propagation", "private", "sh", "-c", script,
                               "sh", folder.string(), program, filter},
                              log.string());
  ASSERT_TRUE(child.running());
  const int code = child.wait();
  // 77 is the exit code the script gives when no read-only mount could be made.
  if (code == 77) GTEST_SKIP() << "no read-only mount could be made";
  // On failure the child's log is shown with the exit code.
  EXPECT_EQ(code, 0) << testing::read_file(log);
}

// A 4 MiB disk: a write that fails for lack of room stops the torrent with the system's text, and
// after room is freed a resume finishes the download with intact files.
TEST_F(EngineTest, ADownloadOntoAFullDiskStopsWithTheSystemsTextAndGoesOnOnceThereIsRoom) {
  // The test returns without checks when on_small_disk gives false.
  if (!testing::on_small_disk(dir() / "disk", 4 << 20)) return;
  const fs::path disk = *testing::small_disk();
  make_album();
  auto adapter = start();
  ASSERT_TRUE(adapter);
  // A disk full from the start fails the first write; one with room for a part of the
  // album fails a write half-way, leaving a piece part-written.
  for (const std::size_t room : {std::size_t{0}, std::size_t{512 * 1024}}) {
    SCOPED_TRACE("room " + std::to_string(room));
    // A fresh seeder each round, dialled below.
    testing::Seeder seeder(torrent_, source());
    // The filler takes the disk's space, leaving the room of this round free.
    testing::fill_disk(disk / "filler", room);
    const fs::path destination = disk / ("downloads-" + std::to_string(room));
    auto added = run(adapter->add_torrent(AddRequest{file_source(), destination.string(), {}}));
    ASSERT_TRUE(added) << added.error().to_string();
    // The id is read from the answer because ids keep rising across rounds.
    const std::uint64_t id = (*added)["id"];
    int polls = 0;
    ASSERT_TRUE(testing::wait_for([&] {
      if (polls++ % 100 == 0) seeder.connect_to(port_of(adapter));
      return item(adapter, id)["stats"]["state"] == "error";
    })) << item(adapter, id).dump();
    const Json torrent = item(adapter, id);
    EXPECT_EQ(torrent["display_status"], "error");
    EXPECT_EQ(torrent["stats"]["error"], "No space left on device");
    EXPECT_EQ(torrent["stats"]["live"], nullptr);

    // Removing the filler frees the space; the resume then restarts the torrent.
    fs::remove(disk / "filler");
    ASSERT_TRUE(run(adapter->resume_torrent(id)));
    ASSERT_TRUE(download(adapter, id, seeder)) << item(adapter, id).dump();
    // A finished download no longer shows the earlier error.
    EXPECT_EQ(item(adapter, id)["stats"]["error"], nullptr);
    for (const auto& file : kAlbum) {
      // Every file, including a piece that was part-written in the 512 KiB round, must match the
      // seeder's.
      EXPECT_TRUE(testing::read_file(destination / "Album" / file.relative_path) ==
                  testing::read_file(source() / "Album" / file.relative_path))
          << file.relative_path << " differs from the seeder's";
    }
    // Deleting with files frees the disk for the next round.
    ASSERT_TRUE(run(adapter->remove_torrent(id, true)));
  }
}

// A 1 MiB disk holds the session folder: an add whose record cannot be stored is refused and
// leaves nothing behind; a pause that cannot be stored stands in memory and is written once there
// is room.
TEST_F(EngineTest, AnAddThatCannotBeStoredIsRefusedAndAPauseIsWrittenAgainOnceThereIsRoom) {
  if (!testing::on_small_disk(dir() / "disk", 1 << 20)) return;
  const fs::path disk = *testing::small_disk();
  make_album();
  testing::write_content(downloads() / "Album", kAlbum);
  testing::write_content(source() / "Other", {{"o.bin", 40000}});
  const std::string other = testing::make_torrent_bytes(source() / "Other");
  const fs::path other_path = dir() / "other.torrent";
  testing::write_file(other_path, other);
  const AddRequest add_other{
      {TorrentSourceKind::File, other_path.string()}, downloads().string(), {}};

  // The session folder on the small disk.
  const fs::path session = disk / "session";
  // This shadows the fixture's stored() and reads the session folder on the small disk instead.
  const auto stored = [&] { return load_session_database(session).value(); };
  std::mutex mutex;
  std::vector<std::string> reported;
  auto options = testing::quiet_options(downloads(), session);
  // Errors that the engine reports are gathered here; the mutex guards the vector between this
  // callback and the check at the end.
  options.report_error = [&](const support::Error& error) {
    std::lock_guard lock(mutex);
    reported.push_back(error.to_string());
  };
  auto started = testing::start_quiet_engine(options);
  ASSERT_TRUE(started) << started.error().to_string();
  const auto adapter = *started;
  ASSERT_EQ(add(adapter)["id"], 1);
  ASSERT_TRUE(testing::wait_for([&] { return finished(adapter, 1); })) << item(adapter, 1).dump();

  // Room for the new torrent's side file, none for the database.
  testing::fill_disk(disk / "filler", 4096);
  const std::string full = "error writing session file \"" + (session / "session.json").string() +
                           "\": No space left on device";
  auto refused = run(adapter->add_torrent(add_other));
  ASSERT_FALSE(refused);
  // The add fails with the error that writing session.json gave.
  EXPECT_EQ(refused.error().to_string(), "error adding torrent: " + full);
  EXPECT_EQ(run(adapter->list_torrents())->torrents.size(), 1u);
  // The refused add removes its side file and its temporary database file.
  EXPECT_FALSE(fs::exists(session / (testing::info_hash_of(other) + ".torrent")));
  EXPECT_FALSE(fs::exists(session / "session.json.tmp"));
  EXPECT_EQ(stored().torrents.size(), 1u);

  // A pause stands, is reported, and reaches the file once there is room (the page
  // that the refused add gave back filled as well).
  testing::fill_disk(disk / "filler-2");
  ASSERT_TRUE(run(adapter->pause_torrent(1)));
  EXPECT_EQ(item(adapter, 1)["stats"]["state"], "paused");
  // The pause holds in the engine, but the stored record still says unpaused.
  EXPECT_FALSE(stored().torrents.at(1).is_paused);
  EXPECT_FALSE(fs::exists(session / "session.json.tmp"));
  fs::remove(disk / "filler");
  fs::remove(disk / "filler-2");
  // Once both fillers are gone, the engine writes the pause within 10 seconds without another
  // command.
  EXPECT_TRUE(testing::wait_for([&] { return stored().torrents.at(1).is_paused; },
                                std::chrono::seconds(10)));
  {
    std::lock_guard lock(mutex);
    // The full-disk text is reported once, though the write was retried before room came.
    EXPECT_EQ(reported, std::vector<std::string>{full}) << "the retries are not reported again";
  }

  // The refused add leaves nothing that keeps it from coming in now, under the same id.
  auto added = run(adapter->add_torrent(add_other));
  ASSERT_TRUE(added) << added.error().to_string();
  // Id 2, the next one after 1: the refused add did not use it up.
  EXPECT_EQ((*added)["id"], 2);
  EXPECT_EQ(stored().torrents.size(), 2u);
}

// A restart answers its very first list with the progress stored in the bitfield, before its check
// has finished.
TEST_F(EngineTest, ARestartAnswersTheStoredProgressFromTheFirstList) {
  make_album();
  ASSERT_TRUE(start_with_album_on_disk());
  const std::uint64_t total = kAlbum[0].size + kAlbum[1].size + kAlbum[2].size + kAlbum[3].size;
  for (int restart = 0; restart < 5; ++restart) {
    auto adapter = start();
    ASSERT_TRUE(adapter);
    const Json first = item(adapter, 1);
    // The first list right after start must already hold the full progress, in every one of five
    // restarts.
    EXPECT_EQ(first["stats"]["progress_bytes"], total) << restart << ": " << first.dump();
    EXPECT_EQ(first["stats"]["total_bytes"], total);
    EXPECT_TRUE(testing::wait_for([&] { return finished(adapter, 1); }));
  }
}

// Even the first answers after restoring a large session hold every torrent, with its stored
// progress and pause.
TEST_F(EngineTest, ALargeStoredSessionIsWholeInTheFirstAnswers) {
  // Many stored torrents, each with its data on disk and a ".bitv" that names some of
  // its four pieces, every other one paused.
  constexpr std::uint64_t kTorrents = 400;
  constexpr int kPiece = 16 * 1024;
  fs::create_directories(session_folder());
  const SideFiles side_files(session_folder());
  SessionDatabase database;
  for (std::uint64_t id = 1; id <= kTorrents; ++id) {
    const fs::path content = downloads() / ("t" + std::to_string(id));
    testing::write_content(content, {{"data.bin", 4 * kPiece}});
    const std::string metainfo = testing::make_torrent_bytes(content, kPiece);
    const std::string hash = testing::info_hash_of(metainfo);
    testing::write_file(side_files.metainfo_path(hash), metainfo);
    std::vector<bool> have(4, false);
    // id % 5 gives 0 to 4 of the 4 pieces; e.g. id 7 sets 2 pieces, 32,768 bytes of progress.
    std::fill_n(have.begin(), id % 5, true);
    ASSERT_TRUE(side_files.write_bitfield(hash, have));
    // Even ids are stored paused.
    database.torrents[id] = {hash, {}, downloads().string(), std::nullopt, id % 2 == 0};
  }
  ASSERT_TRUE(save_session_database(session_folder(), database));

  auto adapter = start();
  ASSERT_TRUE(adapter);
  // A command that comes while the torrents are being restored waits for them.
  ASSERT_TRUE(run(adapter->pause_torrent(kTorrents - 1)));
  auto list = run(adapter->list_torrents());
  ASSERT_TRUE(list);
  // All 400 torrents must be in this first list.
  ASSERT_EQ(list->tree().at("torrents").size(), kTorrents);
  for (std::uint64_t id = 1; id <= kTorrents; ++id) {
    const Json torrent = testing::find_item(*list, id);
    ASSERT_TRUE(torrent.is_object()) << id;
    EXPECT_EQ(torrent["name"], "t" + std::to_string(id));
    // The progress comes from the bitfield: set pieces × 16,384 bytes.
    EXPECT_EQ(torrent["stats"]["progress_bytes"], (id % 5) * kPiece) << torrent.dump();
    // Paused: the even ids from the database and 399 from the command.
    if (id % 2 == 0 || id == kTorrents - 1) {
      EXPECT_EQ(torrent["stats"]["state"], "paused") << id;
    }
  }
}

// The list's answer, whose elements are kept between lists, beside the direct
// writer's text of the session's records, taken between two direct texts that agree
// so that no change fell between them. Answers whether such a moment came.
bool expect_list_is_direct_text(EngineSession& session) {
  // Up to 50 attempts. Two direct texts that agree bracket the snapshot, so no change fell between
  // them and the snapshot must equal that text.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string before = torrent_snapshot_text(session.list());
    const std::string answer = session.snapshot().json;
    // The records changed in between, so this attempt proves nothing and another is made.
    if (torrent_snapshot_text(session.list()) != before) continue;
    EXPECT_EQ(answer, before);
    return answer == before;
  }
  // All 50 attempts saw a change in between.
  ADD_FAILURE() << "the records never held still";
  return false;
}

// Torrents downloading, one with a selection, a magnet whose name arrives with its
// metadata, one stopped by an output folder it cannot write, a pause and a resume:
// after every status update the list is the text the records give.
TEST_F(EngineTest, TheListIsTheDirectTextOfTheRecordsThroughALibrarysChanges) {
  // Several torrents in different states, the list compared with the direct text at each poll
  // until they settle.
  make_album();
  testing::write_content(source() / "Clip", {{"clip.webm", 200 * 1024}, {"clip.vtt", 900}});
  const std::string clip = testing::make_torrent_bytes(source() / "Clip");
  testing::Seeder album_seeder(torrent_, source());
  // The upload limits keep both downloads live long enough for many comparisons.
  album_seeder.limit_upload(400 * 1024);
  // The Clip content lies below source(), so source() serves as this seeder's save path too.
  testing::Seeder clip_seeder(clip, source());
  clip_seeder.limit_upload(100 * 1024);
  auto adapter = start();
  ASSERT_TRUE(adapter);
  // The adapter owns the session, so the reference is used only while the adapter lives.
  EngineSession& session = *adapter->engine_session();
  EXPECT_TRUE(expect_list_is_direct_text(session));

  // A selection of the files at positions 1 and 2.
  add(adapter, {1, 2});
  // The clip comes from its magnet; its name and files appear once the clip seeder, named by x.pe,
  // gives the metadata.
  const std::string magnet = "magnet:?xt=urn:btih:" + testing::info_hash_of(clip) +
                             "&x.pe=127.0.0.1:" + std::to_string(clip_seeder.port());
  ASSERT_TRUE(run(adapter->add_torrent(
      AddRequest{{TorrentSourceKind::Magnet, magnet}, downloads().string(), {}})));
  testing::write_file(dir() / "a-file", "x");
  testing::write_content(source() / "Stuck", {{"stuck.bin", 5000}});
  testing::write_file(dir() / "stuck.torrent", testing::make_torrent_bytes(source() / "Stuck"));
  // The stuck torrent's destination is a regular file, so it ends in the "error" state with "Not a
  // directory".
  ASSERT_TRUE(run(
      adapter->add_torrent(AddRequest{{TorrentSourceKind::File, (dir() / "stuck.torrent").string()},
                                      (dir() / "a-file").string(),
                                      {}})));
  EXPECT_TRUE(expect_list_is_direct_text(session));

  int step = 0;
  int compared = 0;
  bool paused_once = false;
  const bool settled = testing::wait_for(
      [&] {
        // Every fiftieth step the album seeder dials again; the clip's seeder is reached through
        // x.pe.
        if (step++ % 50 == 0) album_seeder.connect_to(port_of(adapter));
        // A status refresh is forced each step so the comparison follows every update.
        run(session.refresh_statuses());
        if (expect_list_is_direct_text(session)) ++compared;
        const Json list = session.snapshot().tree();
        const Json album = testing::find_item(list, 1);
        // Once, after the album's first progress, it is paused and resumed, and the list is
        // compared in between.
        if (!paused_once && album["stats"]["progress_bytes"].get<std::uint64_t>() > 0) {
          paused_once = true;
          EXPECT_TRUE(run(adapter->pause_torrent(1)));
          EXPECT_TRUE(expect_list_is_direct_text(session));
          EXPECT_TRUE(run(adapter->resume_torrent(1)));
        }
        // Settled: the album and the clip finished and the stuck torrent in error.
        return album["stats"]["finished"] == true &&
               testing::find_item(list, 2)["stats"]["finished"] == true &&
               testing::find_item(list, 3)["stats"]["state"] == "error";
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(settled) << session.snapshot().json;
  EXPECT_TRUE(paused_once);
  // More than five comparisons must have succeeded during the run.
  EXPECT_GT(compared, 5);
  const Json list = session.snapshot().tree();
  EXPECT_EQ(testing::find_item(list, 2)["name"], "Clip");
  EXPECT_EQ(testing::find_item(list, 3)["stats"]["error"], "Not a directory");
  EXPECT_TRUE(expect_list_is_direct_text(session));

  // A removal must leave the list equal to the direct text with two elements.
  ASSERT_TRUE(run(adapter->remove_torrent(2, false)));
  EXPECT_TRUE(expect_list_is_direct_text(session));
  EXPECT_EQ(session.snapshot().torrents.size(), 2u);
}

// A library at rest is answered from the elements already written; resuming one
// torrent changes its element and no other.
TEST_F(EngineTest, AtRestTheListIsReusedAndAResumeChangesThatTorrentsElementAlone) {
  // Three paused torrents whose data no peer has, so the list stops changing.
  auto adapter = start();
  ASSERT_TRUE(adapter);
  for (int n = 1; n <= 3; ++n) {
    const std::string name = "Absent" + std::to_string(n);
    // A different size for each torrent, so each has its own info hash.
    testing::write_content(source() / name, {{"data.bin", 40'000u + n}});
    const fs::path file = dir() / (name + ".torrent");
    testing::write_file(file, testing::make_torrent_bytes(source() / name));
    auto added = run(adapter->add_torrent(
        AddRequest{{TorrentSourceKind::File, file.string()}, downloads().string(), {}}));
    ASSERT_TRUE(added) << added.error().to_string();
    // Ids 1 to 3 in the order added, each paused at once.
    ASSERT_TRUE(run(adapter->pause_torrent(static_cast<std::uint64_t>(n))));
  }
  // No peer has the data, and paused torrents fetch nothing.
  std::optional<TorrentSnapshot> at_rest;
  ASSERT_TRUE(testing::wait_for([&] {
    // Two lists in a row; when their text agrees the library is at rest.
    const TorrentSnapshot first = *run(adapter->list_torrents());
    const TorrentSnapshot second = *run(adapter->list_torrents());
    if (first.json != second.json) return false;
    at_rest = second;
    // At rest, both answers' first element lies at the same address: the element was reused, not
    // rebuilt.
    EXPECT_EQ(&second.torrents[0], &first.torrents[0]) << "written again";
    return true;
  }));
  const Json before = at_rest->tree()["torrents"];
  ASSERT_EQ(before.size(), 3u);
  for (const Json& torrent : before) EXPECT_EQ(torrent["display_status"], "paused");

  // Resuming id 2, the second element of the list.
  ASSERT_TRUE(run(adapter->resume_torrent(2)));
  Json after;
  EXPECT_TRUE(testing::wait_for([&] {
    after = run(adapter->list_torrents())->tree()["torrents"];
    return after.size() == 3u && after[1]["stats"]["state"] != "paused";
  })) << after.dump();
  ASSERT_EQ(after.size(), 3u);
  // The first and third elements are unchanged by the resume.
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_TRUE(expect_list_is_direct_text(*adapter->engine_session()));
}

// The ports that sockets of this process listen on.
std::set<std::uint16_t> listening_ports_of_this_process(std::size_t* sockets = nullptr) {
  // Socket inodes of this process, read from its open descriptors; a link such as "socket:[12345]"
  // gives "12345", by dropping the 8-character prefix and the closing bracket.
  std::set<std::string> inodes;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:["))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::uint16_t> ports;
  std::size_t count = 0;
  // Both the IPv4 and the IPv6 TCP tables, whose rows hold the local address, the state and the
  // inode in these columns.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::istringstream lines(testing::read_file(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // Only sockets of this process, matched by inode, that are listening.
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: listening
      ports.insert(
          static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
      ++count;
    }
  }
  // The count of listening sockets, one for each table row matched.
  if (sockets) *sockets = count;
  return ports;
}

// With port 0 the engine listens on every local address, and all its listeners share one port.
TEST_F(EngineTest, PortZeroGivesOnePortForEveryAddress) {
  ifaddrs* addresses = nullptr;
  ASSERT_EQ(::getifaddrs(&addresses), 0);
  std::size_t v4 = 0;
  // Counts the IPv4 addresses, so the test knows how many listeners to wait for.
  for (const ifaddrs* at = addresses; at; at = at->ifa_next) {
    if (at->ifa_addr && at->ifa_addr->sa_family == AF_INET) ++v4;
  }
  ::freeifaddrs(addresses);
  auto adapter = start(0);
  ASSERT_TRUE(adapter);
  ASSERT_NE(port_of(adapter), 0);
  // The engine listens on each local address; wait until all of them are open.
  std::size_t sockets = 0;
  // The wait's result is not checked; the expectation below reports the counts whenever it fails.
  testing::wait_for(
      [&] {
        listening_ports_of_this_process(&sockets);
        return sockets >= v4;
      },
      std::chrono::seconds(5));
  // The process's listening ports must be exactly the engine's one port.
  EXPECT_EQ(listening_ports_of_this_process(), std::set<std::uint16_t>{port_of(adapter)})
      << sockets << " listening sockets for " << v4 << " addresses";
}

// Every port of a range held by listeners of ours.
struct PortBlock {
  // Holds the ports with its own listeners; destroying an acceptor frees its port.
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;

  // Open, bind to all IPv4 addresses, listen; the first error gives false and drops the acceptor,
  // so its port is not held.
  bool hold(std::uint16_t port) {
    auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(io);
    boost::system::error_code error;
    acceptor->open(boost::asio::ip::tcp::v4(), error);
    if (!error) acceptor->bind({boost::asio::ip::address_v4::any(), port}, error);
    if (!error) acceptor->listen(8, error);
    if (error) return false;
    acceptors.push_back(std::move(acceptor));
    return true;
  }

  // A free range of `count` ports, all held; 0 when none was found.
  std::uint16_t hold_range(unsigned count) {
    // Up to 200 random starts from 20000 to 49999; held ports of a failed attempt are freed before
    // the next.
    for (unsigned attempt = 0; attempt < 200; ++attempt) {
      const auto first = static_cast<std::uint16_t>(20000 + (std::random_device{}() % 30000));
      acceptors.clear();
      unsigned held = 0;
      while (held < count && hold(static_cast<std::uint16_t>(first + held))) ++held;
      if (held == count) return first;
    }
    // No free range was found: nothing stays held.
    acceptors.clear();
    return 0;
  }
};

// The engine tries a range of 20 ports from the one it is given and takes the lowest free one;
// when all are held the start fails.
TEST_F(EngineTest, ListensOnTheFirstFreePortOfTheRange) {
  PortBlock block;
  // All 20 ports of the engine's range, first to first + 19, are held.
  const std::uint16_t first = block.hold_range(20);
  ASSERT_NE(first, 0);
  // The listener is tried before "session.json" is read, so its failure is the one told.
  testing::write_file(session_folder() / "session.json", "{not json");
  auto refused =
      testing::start_quiet_engine(testing::quiet_options(downloads(), session_folder(), first));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "error listening on TCP: no free TCP ports in range " +
                                             std::to_string(first) + "-" +
                                             std::to_string(first + 19));
  fs::remove(session_folder() / "session.json");
  // Free the last three: the engine takes the lowest of them.
  block.acceptors.resize(17);
  auto adapter = start(first);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(port_of(adapter), first + 17);
}

// For port 65535 the range is that one port; when it is held, the start fails.
TEST_F(EngineTest, TheTopPortIsTheOnlyOneTriedFor65535) {
  PortBlock block;
  if (!block.hold(65535)) GTEST_SKIP() << "port 65535 is in use on this machine";
  auto refused =
      testing::start_quiet_engine(testing::quiet_options(downloads(), session_folder(), 65535));
  // port_of is reached only on failure, that is when the start succeeded.
  ASSERT_FALSE(refused) << port_of(*refused);
  EXPECT_EQ(refused.error().to_string(),
            "error listening on TCP: no free TCP ports in range 65535-65535");
  // Freeing the port lets the next start take it.
  block.acceptors.clear();
  auto adapter = start(65535);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(port_of(adapter), 65535);
}

// With DHT on, its state is written to the folder given for it and not to the session folder.
TEST_F(EngineTest, KeepsTheDhtStateInItsOwnFolder) {
  auto options = testing::quiet_options(downloads(), session_folder());
  options.dht = true;
  // No bootstrap nodes, so the DHT makes no traffic beyond this machine.
  options.dht_bootstrap_nodes = "";  // no traffic beyond this machine
  options.dht_state_folder = dir() / "cache/dht";
  {
    auto adapter = testing::start_quiet_engine(options);
    ASSERT_TRUE(adapter) << adapter.error().to_string();
  }
  const fs::path state = dir() / "cache/dht/state";
  // The state file exists and is not empty after the first engine's scope closes.
  ASSERT_TRUE(fs::exists(state));
  EXPECT_GT(fs::file_size(state), 0u);
  EXPECT_FALSE(fs::exists(session_folder() / "state"));
  // A state file from an earlier run is read at start, and a broken one is no obstacle.
  testing::write_file(state, "not bencoded");
  auto adapter = testing::start_quiet_engine(options);
  ASSERT_TRUE(adapter) << adapter.error().to_string();
}

// A range is 20 ports from the start, but never beyond 65535: 65530 gives 6 ports and 65535 gives
// one.
TEST(PortRange, NeverBeyondTheTopPort) {
  EXPECT_EQ(listening_port_range(4240).text(), "4240-4259");
  EXPECT_EQ(listening_port_range(65530).text(), "65530-65535");
  EXPECT_EQ(listening_port_range(65535).text(), "65535-65535");
  EXPECT_EQ(listening_port_range(0).text(), "0-19");
}

}  // namespace
}  // namespace quillbrook::engine
