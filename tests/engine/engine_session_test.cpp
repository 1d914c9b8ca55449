// The adapter on real libtorrent sessions over loopback, TCP only: a seeding session
// made here from generated content, and our engine as the peer that downloads.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <random>
#include <set>

#include "engine/engine_fixtures.hpp"
#include "engine/session_database.hpp"
#include "engine/side_files.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::engine {
namespace {

namespace fs = std::filesystem;
using commands::AddRequest;
using commands::TorrentSource;
using commands::TorrentSourceKind;
using testing::run;

const std::vector<testing::ContentFile> kAlbum = {
    {"a.bin", 300 * 1024},
    {"sub/b.mkv", 1024 * 1024 + 7},
    {"c.txt", 100 * 1024},
    {"README", 1000},
};

class EngineTest : public testing::Sandbox {
 protected:
  fs::path downloads() const { return dir() / "downloads"; }
  fs::path session_folder() const { return dir() / "session"; }
  fs::path source() const { return dir() / "source"; }
  fs::path torrent_path() const { return dir() / "album.torrent"; }

  // Generated content below source()/Album and its .torrent file.
  void make_album() {
    testing::write_content(source() / "Album", kAlbum);
    torrent_ = testing::make_torrent_bytes(source() / "Album");
    hash_ = testing::info_hash_of(torrent_);
    testing::write_file(torrent_path(), torrent_);
  }

  std::shared_ptr<EngineAdapter> start(std::uint16_t port = 0) {
    auto adapter =
        testing::start_quiet_engine(testing::quiet_options(downloads(), session_folder(), port));
    if (!adapter) ADD_FAILURE() << adapter.error().to_string();
    return adapter ? *adapter : nullptr;
  }

  static std::uint16_t port_of(const std::shared_ptr<EngineAdapter>& adapter) {
    return adapter->engine_session()->listen_port();
  }

  TorrentSource file_source() const { return {TorrentSourceKind::File, torrent_path().string()}; }

  Json add(const std::shared_ptr<EngineAdapter>& adapter, std::vector<std::uint64_t> indices = {}) {
    auto result = run(
        adapter->add_torrent(AddRequest{file_source(), downloads().string(), std::move(indices)}));
    if (!result) ADD_FAILURE() << result.error().to_string();
    return result ? *result : Json();
  }

  static Json item(const std::shared_ptr<EngineAdapter>& adapter, std::uint64_t id) {
    auto list = run(adapter->list_torrents());
    return list ? testing::find_item(*list, id) : Json();
  }

  static bool finished(const std::shared_ptr<EngineAdapter>& adapter, std::uint64_t id) {
    const Json torrent = item(adapter, id);
    return torrent.is_object() && torrent["stats"]["finished"] == true;
  }

  // Waits for the download, with the seeder dialling our engine now and then.
  bool download(const std::shared_ptr<EngineAdapter>& adapter, std::uint64_t id,
                testing::Seeder& seeder) {
    int polls = 0;
    return testing::wait_for(
        [&] {
          if (polls++ % 100 == 0) seeder.connect_to(port_of(adapter));
          return finished(adapter, id);
        },
        std::chrono::seconds(60));
  }

  // A fresh engine with the whole album added, its data already in the download
  // folder, so the check finds it all and no peer is needed.
  std::shared_ptr<EngineAdapter> start_with_album_on_disk() {
    testing::write_content(downloads() / "Album", kAlbum);
    auto adapter = start();
    if (!adapter) return nullptr;
    add(adapter);
    if (!testing::wait_for([&] { return finished(adapter, 1); })) {
      ADD_FAILURE() << "the check did not finish: " << item(adapter, 1).dump();
      return nullptr;
    }
    return adapter;
  }

  // A fresh engine with the whole album added and downloaded from the seeder.
  std::shared_ptr<EngineAdapter> start_with_downloaded_album(testing::Seeder& seeder) {
    auto adapter = start();
    if (!adapter) return nullptr;
    add(adapter);
    if (!download(adapter, 1, seeder)) {
      ADD_FAILURE() << "the download did not finish: " << item(adapter, 1).dump();
      return nullptr;
    }
    return adapter;
  }

  // Position of a file in the torrent's list, by its name.
  static std::uint64_t index_of(const Json& files, const std::string& name) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i]["name"] == name) return i;
    }
    ADD_FAILURE() << "no file " << name;
    return 0;
  }

  SessionDatabase stored() const {
    auto database = load_session_database(session_folder());
    if (!database) ADD_FAILURE() << database.error().to_string();
    return database ? *database : SessionDatabase{};
  }

  std::string torrent_;
  std::string hash_;
};

TEST_F(EngineTest, InspectOfATorrentFileAddsNothing) {
  make_album();
  auto adapter = start();
  ASSERT_TRUE(adapter);
  auto answer = run(adapter->inspect_torrent(file_source(), downloads().string()));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ((*answer)["id"], nullptr);
  EXPECT_EQ((*answer)["seen_peers"], nullptr);
  EXPECT_EQ((*answer)["output_folder"], downloads().string());
  const Json& details = (*answer)["details"];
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
  EXPECT_EQ(details["files"][index_of(details["files"], "sub/b.mkv")]["components"],
            Json::parse(R"(["sub","b.mkv"])"));
  EXPECT_EQ(details["files"][index_of(details["files"], "sub/b.mkv")]["length"], 1024 * 1024 + 7);
  EXPECT_EQ(run(adapter->list_torrents())->json, R"({"torrents":[]})");
  EXPECT_FALSE(fs::exists(session_folder() / "session.json"));
}

TEST_F(EngineTest, InspectOfAMagnetFetchesMetadataFromThePeerAndStoresNothing) {
  make_album();
  testing::Seeder seeder(torrent_, source());
  auto adapter = start();
  ASSERT_TRUE(adapter);
  const std::string seeder_address = "127.0.0.1:" + std::to_string(seeder.port());
  const std::string magnet = "  magnet:?xt=urn:btih:" + hash_ + "&x.pe=" + seeder_address + " ";
  auto answer =
      run(adapter->inspect_torrent({TorrentSourceKind::Magnet, magnet}, downloads().string()));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ((*answer)["id"], nullptr);
  EXPECT_EQ((*answer)["details"]["name"], "Album");
  EXPECT_EQ((*answer)["details"]["files"].size(), kAlbum.size());
  const Json& peers = (*answer)["seen_peers"];
  ASSERT_TRUE(peers.is_array());
  EXPECT_NE(std::ranges::find(peers, Json(seeder_address)), peers.end()) << peers.dump();
  EXPECT_EQ(run(adapter->list_torrents())->json, R"({"torrents":[]})");
  EXPECT_FALSE(fs::exists(session_folder() / "session.json"));
  EXPECT_FALSE(fs::exists(session_folder() / (hash_ + ".torrent")));
  EXPECT_TRUE(!fs::exists(downloads() / "Album") || fs::is_empty(downloads() / "Album"));
}

TEST_F(EngineTest, AddWithASelectionDownloadsOnlyTheChosenFiles) {
  make_album();
  testing::Seeder seeder(torrent_, source());
  auto adapter = start();
  ASSERT_TRUE(adapter);
  auto inspected = run(adapter->inspect_torrent(file_source(), downloads().string()));
  ASSERT_TRUE(inspected);
  const Json& files = (*inspected)["details"]["files"];
  const std::uint64_t movie = index_of(files, "sub/b.mkv");
  const std::uint64_t text = index_of(files, "c.txt");
  const Json added = add(adapter, {movie, text});
  ASSERT_EQ(added["id"], 1);
  EXPECT_EQ(added["details"]["id"], 1);
  EXPECT_EQ(added["details"]["files"][movie]["included"], true);
  EXPECT_EQ(added["details"]["files"][index_of(files, "a.bin")]["included"], false);
  ASSERT_TRUE(download(adapter, 1, seeder));

  EXPECT_EQ(testing::read_file(downloads() / "Album/sub/b.mkv"),
            testing::read_file(source() / "Album/sub/b.mkv"));
  EXPECT_EQ(testing::read_file(downloads() / "Album/c.txt"),
            testing::read_file(source() / "Album/c.txt"));
  EXPECT_FALSE(fs::exists(downloads() / "Album/a.bin"));
  EXPECT_FALSE(fs::exists(downloads() / "Album/README"));

  const Json torrent = item(adapter, 1);
  EXPECT_EQ(torrent["display_status"], "completed");
  EXPECT_FALSE(torrent.contains("files"));
  EXPECT_EQ(torrent["stats"]["progress_bytes"], torrent["stats"]["total_bytes"]);
  EXPECT_EQ(torrent["stats"]["total_bytes"], 1024 * 1024 + 7 + 100 * 1024);
  EXPECT_EQ(torrent["stats"]["file_progress"][movie], 1024 * 1024 + 7);

  const SessionDatabase database = stored();
  ASSERT_EQ(database.torrents.size(), 1u);
  const PersistedTorrent& persisted = database.torrents.at(1);
  EXPECT_EQ(persisted.info_hash, hash_);
  EXPECT_EQ(persisted.output_folder, downloads().string());
  EXPECT_EQ(persisted.only_files, (std::vector<std::uint64_t>{movie, text}));
  EXPECT_FALSE(persisted.is_paused);
  EXPECT_EQ(testing::read_file(session_folder() / (hash_ + ".torrent")), torrent_);
  const std::size_t pieces =
      (kAlbum[0].size + kAlbum[1].size + kAlbum[2].size + kAlbum[3].size + 32 * 1024 - 1) /
      (32 * 1024);
  EXPECT_TRUE(testing::wait_for([&] {
    return fs::exists(session_folder() / (hash_ + ".bitv")) &&
           fs::file_size(session_folder() / (hash_ + ".bitv")) == (pieces + 7) / 8;
  }));

  auto again = run(adapter->add_torrent(AddRequest{file_source(), downloads().string(), {}}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "error adding torrent: the torrent is already added as torrent 1");
  EXPECT_EQ(run(adapter->list_torrents())->tree().at("torrents").size(), 1u);
}

TEST_F(EngineTest, PauseSurvivesARestartAndResumeUndoesIt) {
  make_album();
  {
    testing::Seeder seeder(torrent_, source());
    auto adapter = start_with_downloaded_album(seeder);
    ASSERT_TRUE(adapter);
    ASSERT_TRUE(run(adapter->pause_torrent(1)));
    const Json torrent = item(adapter, 1);
    EXPECT_EQ(torrent["stats"]["state"], "paused");
    EXPECT_EQ(torrent["stats"]["live"], nullptr);
    EXPECT_EQ(torrent["display_status"], "completed");  // finished wins over paused
    auto details = run(adapter->torrent_details(1));
    ASSERT_TRUE(details);
    EXPECT_EQ((*details)["peer_summary"].dump(),
              R"({"connected":0,"connecting":0,"known":0,"queued":0})");
    EXPECT_EQ((*details)["peers"], Json::array());
    EXPECT_EQ((*details)["trackers"], Json::array());
    EXPECT_TRUE(stored().torrents.at(1).is_paused);
    // The bitfield holds every piece once the download is in and the torrent paused.
    const std::size_t pieces =
        (300 * 1024 + 1024 * 1024 + 7 + 100 * 1024 + 1000 + 32 * 1024 - 1) / (32 * 1024);
    EXPECT_TRUE(testing::wait_for([&] {
      const fs::path bitv = session_folder() / (hash_ + ".bitv");
      if (!fs::exists(bitv)) return false;
      const auto bits = decode_bitfield(testing::read_file(bitv), pieces);
      return std::ranges::count(bits, true) == static_cast<std::ptrdiff_t>(pieces);
    }));
  }
  auto adapter = start();
  ASSERT_TRUE(adapter);
  const std::uint64_t total = 300 * 1024 + 1024 * 1024 + 7 + 100 * 1024 + 1000;
  EXPECT_TRUE(testing::wait_for([&] {
    const Json torrent = item(adapter, 1);
    return torrent.is_object() && torrent["stats"]["state"] == "paused" &&
           torrent["stats"]["progress_bytes"] == total;
  })) << item(adapter, 1).dump();
  ASSERT_TRUE(run(adapter->resume_torrent(1)));
  EXPECT_TRUE(testing::wait_for([&] { return item(adapter, 1)["stats"]["state"] == "live"; }))
      << item(adapter, 1).dump();
  EXPECT_FALSE(stored().torrents.at(1).is_paused);
  const Json live = item(adapter, 1)["stats"]["live"];
  EXPECT_TRUE(live.is_object());
  EXPECT_EQ(live["time_remaining"]["human_readable"], "0s");
}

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
    if (!answer || !(*answer)["peers"].is_object()) return false;
    details = *answer;
    return details["peers"]["peers"].size() == 1 && details["peer_summary"]["connected"] == 1;
  })) << details.dump();
  // The seeder dialled us: one incoming connection, keyed by the address it came from.
  const auto& [address, peer] = *details["peers"]["peers"].items().begin();
  EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  EXPECT_EQ(peer["state"], "live");
  EXPECT_EQ(peer["counters"]["incoming_connections"], 1);
  EXPECT_EQ(peer["counters"]["connections"], 1);
  EXPECT_EQ(details["stats"]["state"], "live");
  EXPECT_EQ(details["stats"]["live"]["snapshot"]["peer_stats"]["live"], 1);
  EXPECT_EQ(item(adapter, 1)["display_status"], "downloading");
  std::string keys;
  for (const auto& [key, value] : details.items()) keys += key + " ";
  EXPECT_EQ(keys, "files id info_hash name output_folder peer_summary peers stats trackers ");
}

TEST_F(EngineTest, ForgetKeepsTheFilesAndDeleteRemovesThem) {
  make_album();
  testing::Seeder seeder(torrent_, source());
  auto adapter = start_with_downloaded_album(seeder);
  ASSERT_TRUE(adapter);
  ASSERT_TRUE(run(adapter->remove_torrent(1, false)));
  EXPECT_EQ(run(adapter->list_torrents())->json, R"({"torrents":[]})");
  EXPECT_TRUE(stored().torrents.empty());
  EXPECT_FALSE(fs::exists(session_folder() / (hash_ + ".torrent")));
  EXPECT_FALSE(fs::exists(session_folder() / (hash_ + ".bitv")));
  EXPECT_EQ(testing::read_file(downloads() / "Album/a.bin"),
            testing::read_file(source() / "Album/a.bin"));

  // Added again, it finds its data on disk and needs no peer.
  ASSERT_EQ(add(adapter)["id"], 2);
  ASSERT_TRUE(testing::wait_for([&] { return finished(adapter, 2); }));
  ASSERT_TRUE(run(adapter->remove_torrent(2, true)));
  EXPECT_EQ(run(adapter->list_torrents())->json, R"({"torrents":[]})");
  EXPECT_FALSE(fs::exists(downloads() / "Album/a.bin"));
  EXPECT_FALSE(fs::exists(downloads() / "Album/sub/b.mkv"));
  EXPECT_TRUE(stored().torrents.empty());
  EXPECT_FALSE(fs::exists(session_folder() / (hash_ + ".torrent")));

  for (bool delete_files : {false, true}) {
    auto missing = run(adapter->remove_torrent(2, delete_files));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              delete_files ? "error deleting torrent with files: no such torrent in db"
                           : "error forgetting torrent: no such torrent in db");
  }
}

TEST_F(EngineTest, DeleteThatCannotRemoveAFileReportsItAndTheTorrentIsGone) {
  make_album();
  auto adapter = start_with_album_on_disk();
  ASSERT_TRUE(adapter);
  ASSERT_TRUE(run(adapter->pause_torrent(1)));
  // A non-empty folder where a file of the torrent was cannot be removed as that file.
  fs::remove(downloads() / "Album/c.txt");
  testing::write_file(downloads() / "Album/c.txt/keep", "x");
  auto result = run(adapter->remove_torrent(1, true));
  ASSERT_FALSE(result);
  const std::string text = result.error().to_string();
  EXPECT_EQ(
      text.rfind("error deleting torrent with files: torrent deleted, but could not delete files: ",
                 0),
      0u)
      << text;
  EXPECT_EQ(result.error().messages().size(), 3u) << text;
  EXPECT_EQ(run(adapter->list_torrents())->json, R"({"torrents":[]})");
  EXPECT_TRUE(stored().torrents.empty());
}

TEST_F(EngineTest, RestoresStoredTorrentsWithAndWithoutTheirMetainfo) {
  make_album();
  testing::write_content(downloads() / "Album", kAlbum);
  fs::create_directories(session_folder());
  SessionDatabase database;
  database.torrents[7] = {hash_, {}, downloads().string(), std::nullopt, false};
  ASSERT_TRUE(save_session_database(session_folder(), database));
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
  fs::remove(session_folder() / (hash_ + ".bitv"));
  testing::Seeder seeder(torrent_, source());
  auto adapter = start();
  ASSERT_TRUE(adapter);
  const Json before = item(adapter, 7);
  ASSERT_TRUE(before.is_object());
  EXPECT_EQ(before["name"], nullptr);
  EXPECT_EQ(before["display_status"], "preparing");
  auto details = run(adapter->torrent_details(7));
  ASSERT_TRUE(details);
  EXPECT_EQ((*details)["files"], Json::array());
  auto unresolved = adapter->media_stream_url(7, 0);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().to_string(), "torrent is not resolved");
  ASSERT_TRUE(download(adapter, 7, seeder));
  EXPECT_EQ(item(adapter, 7)["name"], "Album");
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
  EXPECT_EQ(add(adapter)["id"], 8);
  const SessionDatabase after = stored();
  ASSERT_TRUE(after.torrents.contains(8));
  EXPECT_EQ(after.torrents.at(8).trackers, std::vector<std::string>{tracker});
  EXPECT_TRUE(after.torrents.contains(7));
}

TEST_F(EngineTest, ABitfieldOfTheWrongLengthForcesAFullCheck) {
  make_album();
  ASSERT_TRUE(start_with_album_on_disk());
  const fs::path bitv = session_folder() / (hash_ + ".bitv");
  // Written by the alert loop after the check, which the list can show as finished first.
  ASSERT_TRUE(testing::wait_for([&] { return fs::exists(bitv); }));
  // Same size, other bytes: only a full check can see it.
  std::string bytes = testing::read_file(downloads() / "Album/a.bin");
  bytes[10] = static_cast<char>(bytes[10] ^ 0x55);
  testing::write_file(downloads() / "Album/a.bin", bytes);
  {
    // A bitfield of the right length that agrees with the files on disk is trusted.
    auto adapter = start();
    ASSERT_TRUE(adapter);
    EXPECT_TRUE(testing::wait_for([&] { return finished(adapter, 1); })) << item(adapter, 1).dump();
  }
  std::string field = testing::read_file(bitv);
  field.pop_back();
  testing::write_file(bitv, field);
  auto adapter = start();
  ASSERT_TRUE(adapter);
  EXPECT_TRUE(testing::wait_for([&] {
    const Json torrent = item(adapter, 1);
    return torrent.is_object() && torrent["stats"]["state"] == "live";
  }));
  const Json torrent = item(adapter, 1);
  EXPECT_EQ(torrent["stats"]["finished"], false) << torrent.dump();
  EXPECT_LT(torrent["stats"]["progress_bytes"].get<std::uint64_t>(),
            torrent["stats"]["total_bytes"].get<std::uint64_t>());
}

TEST_F(EngineTest, ATorrentThatCannotWriteShowsTheEngineError) {
  make_album();
  testing::Seeder seeder(torrent_, source());
  auto adapter = start();
  ASSERT_TRUE(adapter);
  // The output folder lies below a regular file, so no file of the torrent can be made.
  testing::write_file(dir() / "blocker", "x");
  auto added =
      run(adapter->add_torrent(AddRequest{file_source(), (dir() / "blocker/sub").string(), {}}));
  ASSERT_TRUE(added) << added.error().to_string();
  int polls = 0;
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

TEST_F(EngineTest, AnInvalidSessionFileFailsTheStart) {
  testing::write_file(session_folder() / "session.json", "{not json");
  auto adapter = testing::start_quiet_engine(testing::quiet_options(downloads(), session_folder()));
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().to_string(),
            "error initializing session persistence store: error deserializing session database: "
            "key must be a string at line 1 column 2");
  EXPECT_TRUE(fs::exists(downloads()));
}

TEST_F(EngineTest, ChecksComeInOrderAndErrorsAreChains) {
  make_album();
  auto adapter = start();
  ASSERT_TRUE(adapter);
  fs::create_directories(dir() / "folder.torrent");
  testing::write_file(dir() / "bad.torrent", "not bencoded");
  const TorrentSource folder{TorrentSourceKind::File, (dir() / "folder.torrent").string()};
  const TorrentSource missing{TorrentSourceKind::File, (dir() / "missing.torrent").string()};
  const TorrentSource bad{TorrentSourceKind::File, (dir() / "bad.torrent").string()};
  struct Case {
    AddRequest request;
    std::string expected_prefix;
  };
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
    if (prefix != "Too many selected files") {
      ASSERT_FALSE(inspected) << prefix;
      EXPECT_EQ(inspected.error().to_string().rfind(prefix, 0), 0u)
          << inspected.error().to_string();
    }
  }
  EXPECT_EQ(run(adapter->list_torrents())->json, R"({"torrents":[]})");

  EXPECT_EQ(run(adapter->pause_torrent(9)).error().to_string(), "torrent 9 not found");
  EXPECT_EQ(run(adapter->resume_torrent(9)).error().to_string(), "torrent 9 not found");
  EXPECT_EQ(run(adapter->torrent_details(9)).error().to_string(), "torrent 9 not found");
  EXPECT_EQ(adapter->media_stream_url(9, 0).error().to_string(), "torrent 9 not found");

  const Json added = add(adapter);
  const Json& files = added["details"]["files"];
  EXPECT_EQ(
      adapter->media_stream_url(1, index_of(files, "sub/b.mkv")).value_or(""),
      std::string(testing::kMediaBase) + "/1/" + std::to_string(index_of(files, "sub/b.mkv")));
  for (std::uint64_t file :
       {index_of(files, "README"), index_of(files, "a.bin"), std::uint64_t{99}}) {
    auto url = adapter->media_stream_url(1, file);
    ASSERT_FALSE(url) << file;
    EXPECT_EQ(url.error().to_string(), "cannot determine mime type for file");
  }
}

// Every port of a range held by listeners of ours.
struct PortBlock {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;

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
    for (unsigned attempt = 0; attempt < 200; ++attempt) {
      const auto first = static_cast<std::uint16_t>(20000 + (std::random_device{}() % 30000));
      acceptors.clear();
      unsigned held = 0;
      while (held < count && hold(static_cast<std::uint16_t>(first + held))) ++held;
      if (held == count) return first;
    }
    acceptors.clear();
    return 0;
  }
};

TEST_F(EngineTest, ListensOnTheFirstFreePortOfTheRange) {
  PortBlock block;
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

TEST_F(EngineTest, TheTopPortIsTheOnlyOneTriedFor65535) {
  PortBlock block;
  if (!block.hold(65535)) GTEST_SKIP() << "port 65535 is in use on this machine";
  auto refused =
      testing::start_quiet_engine(testing::quiet_options(downloads(), session_folder(), 65535));
  ASSERT_FALSE(refused) << port_of(*refused);
  EXPECT_EQ(refused.error().to_string(),
            "error listening on TCP: no free TCP ports in range 65535-65535");
  block.acceptors.clear();
  auto adapter = start(65535);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(port_of(adapter), 65535);
}

TEST_F(EngineTest, KeepsTheDhtStateInItsOwnFolder) {
  auto options = testing::quiet_options(downloads(), session_folder());
  options.dht = true;
  options.dht_bootstrap_nodes = "";  // no traffic beyond this machine
  options.dht_state_folder = dir() / "cache/dht";
  {
    auto adapter = testing::start_quiet_engine(options);
    ASSERT_TRUE(adapter) << adapter.error().to_string();
  }
  const fs::path state = dir() / "cache/dht/state";
  ASSERT_TRUE(fs::exists(state));
  EXPECT_GT(fs::file_size(state), 0u);
  EXPECT_FALSE(fs::exists(session_folder() / "state"));
  // A state file from an earlier run is read at start, and a broken one is no obstacle.
  testing::write_file(state, "not bencoded");
  auto adapter = testing::start_quiet_engine(options);
  ASSERT_TRUE(adapter) << adapter.error().to_string();
}

TEST(PortRange, NeverBeyondTheTopPort) {
  EXPECT_EQ(listening_port_range(4240).text(), "4240-4259");
  EXPECT_EQ(listening_port_range(65530).text(), "65530-65535");
  EXPECT_EQ(listening_port_range(65535).text(), "65535-65535");
  EXPECT_EQ(listening_port_range(0).text(), "0-19");
}

}  // namespace
}  // namespace quillbrook::engine
