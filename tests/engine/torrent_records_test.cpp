/*
 * Tests of the JSON records and texts the engine reports for torrents: durations, speeds, peer
 * keys, transfer stats, add results, records and peer tables. Most compare the whole dump, which
 * fixes both the key order, alphabetical in every expected text, and whether an absent value is
 * written as null or left out. A local helper builds real v1 metainfo with libtorrent, so
 * file_entries is tested on parsed torrents. The last tests cover the display status rules and the
 * destination path checks.
 */
#include "engine/torrent_records.hpp"

#include <gtest/gtest.h>

#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>
#include <limits>

#include "engine/record_mapping.hpp"
#include "engine/session_engine.hpp"

namespace quillbrook::engine {
namespace {

// Under an hour the text shows minutes and seconds. From an hour on, seconds are dropped and hours
// are not rolled into days: 90061 s is 25 h 1 m 1 s, shown as "25h 1m".
TEST(TorrentRecords, DurationTexts) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"},         {59, "59s"},     {60, "1m 0s"},   {61, "1m 1s"},
      {3599, "59m 59s"}, {3600, "1h 0m"}, {3661, "1h 1m"}, {90061, "25h 1m"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text) << seconds;
}

TEST(TorrentRecords, DurationValueSplitsSecondsAndNanos) {
  // from_seconds splits the value into whole seconds and nanoseconds (2.5 gives secs 2, nanos
  // 500000000), and a negative value becomes zero.
  EXPECT_EQ(to_json(DurationValue::from_seconds(0.9)).dump(), R"({"nanos":900000000,"secs":0})");
  EXPECT_EQ(to_json(DurationValue::from_seconds(2.5)).dump(), R"({"nanos":500000000,"secs":2})");
  EXPECT_EQ(to_json(DurationValue::from_seconds(-1.0)).dump(), R"({"nanos":0,"secs":0})");
  // 0.9 seconds remaining are written as "0s": the nanoseconds are ignored.
  LiveTransferStats live;
  live.time_remaining = DurationValue::from_seconds(0.9);
  // The human-readable text is built from whole seconds only.
  EXPECT_EQ(to_json(live)["time_remaining"]["human_readable"], "0s");
}

TEST(TorrentRecords, SpeedTexts) {
  // Two decimals, rounded from the stored binary value rather than the written decimal, so 2.675
  // becomes "2.67".
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.00 MiB/s"},   {1.005, "1.00 MiB/s"},  // 1.005 is stored just below 1.005
      {0.125, "0.12 MiB/s"},                         // an exact tie goes to the even digit
      {0.375, "0.38 MiB/s"}, {2.675, "2.67 MiB/s"}, {1234.5678, "1234.57 MiB/s"},
  };
  for (const auto& [mbps, text] : cases) EXPECT_EQ(speed_text(mbps), text) << mbps;
  // NaN cannot be written as a JSON number, so mbps becomes null while the text still prints
  // "nan".
  EXPECT_EQ(to_json(TransferSpeed{0.0}).dump(), R"({"human_readable":"0.00 MiB/s","mbps":0.0})");
  EXPECT_EQ(to_json(TransferSpeed{std::numeric_limits<double>::quiet_NaN()}).dump(),
            R"({"human_readable":"nan MiB/s","mbps":null})");
}

TEST(TorrentRecords, PeerAddressKeys) {
  // The flag marks IPv6, whose address goes in brackets so the colon before the port stays
  // unambiguous.
  EXPECT_EQ(peer_address_key("127.0.0.1", false, 6881), "127.0.0.1:6881");
  EXPECT_EQ(peer_address_key("::1", true, 80), "[::1]:80");
}

TEST(TorrentRecords, PausedStatsHaveNullLiveAndError) {
  // Unset fields keep their defaults, so uploaded_bytes is 0 and finished is false, and a paused
  // transfer writes live and error as null.
  TransferStats stats;
  stats.state = TransferState::Paused;
  stats.file_progress = {1, 2};
  stats.progress_bytes = 3;
  stats.total_bytes = 10;
  EXPECT_EQ(
      to_json(stats).dump(),
      R"({"error":null,"file_progress":[1,2],"finished":false,"live":null,"progress_bytes":3,)"
      R"("state":"paused","total_bytes":10,"uploaded_bytes":0})");
}

// Every field of a default LiveTransferStats appears: counters as 0, optional values as null.
TEST(TorrentRecords, LiveStatsKeyByKey) {
  LiveTransferStats live;
  live.snapshot.downloaded_and_checked_bytes = 5;
  live.snapshot.peer_stats.live = 2;
  live.download_speed.mbps = 1.5;
  EXPECT_EQ(
      to_json(live).dump(),
      R"({"average_piece_download_time":null,"download_speed":{"human_readable":"1.50 MiB/s","mbps":1.5},)"
      R"("snapshot":{"downloaded_and_checked_bytes":5,"downloaded_and_checked_pieces":0,"fetched_bytes":0,)"
      R"("peer_stats":{"connecting":0,"dead":0,"live":2,"not_needed":0,"queued":0,"seen":0,"steals":0},)"
      R"("total_piece_download_ms":0,"uploaded_bytes":0},"time_remaining":null,)"
      R"("upload_speed":{"human_readable":"0.00 MiB/s","mbps":0.0}})");
  // A set time_remaining carries both the raw duration and its text; 3600 s and 5 ns read "1h 0m".
  live.time_remaining = DurationValue{3600, 5};
  EXPECT_EQ(to_json(live)["time_remaining"].dump(),
            R"({"duration":{"nanos":5,"secs":3600},"human_readable":"1h 0m"})");
}

// Without an id, the top level writes id and seen_peers as null, but details leaves its id key out
// entirely. After both ids are set, both appear.
TEST(TorrentRecords, InspectionAnswerHasNullIdAndNoDetailsId) {
  AddTorrentResult result;
  result.details.info_hash = std::string(40, 'a');
  result.details.output_folder = "/x";
  result.details.files = std::vector<TorrentFileEntry>{
      {"dir/a.mkv", {"dir", "a.mkv"}, 7, true, {.hidden = true}},
  };
  result.output_folder = "/x";
  EXPECT_EQ(
      to_json(result).dump(),
      R"({"details":{"files":[{"attributes":{"executable":false,"hidden":true,"padding":false,)"
      R"("symlink":false},"components":["dir","a.mkv"],"included":true,"length":7,"name":"dir/a.mkv"}],)"
      R"("info_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":null,"output_folder":"/x"},)"
      R"("id":null,"output_folder":"/x","seen_peers":null})");
  result.id = 4;
  result.details.id = 4;
  result.seen_peers = std::vector<std::string>{"127.0.0.1:1"};
  const Json json = to_json(result);
  EXPECT_EQ(json["id"], 4);
  EXPECT_EQ(json["details"]["id"], 4);
  EXPECT_EQ(json["seen_peers"].dump(), R"(["127.0.0.1:1"])");
}

// Absent files and stats are left out rather than written as null. Once set, they appear even when
// empty, and a default TransferStats reports "initializing".
TEST(TorrentRecords, RecordOmitsFilesAndStatsWhenAbsent) {
  TorrentRecord record;
  record.id = 1;
  record.info_hash = "h";
  record.name = "n";
  record.output_folder = "/o";
  EXPECT_EQ(to_json(record).dump(), R"({"id":1,"info_hash":"h","name":"n","output_folder":"/o"})");
  record.files = std::vector<TorrentFileEntry>{};
  record.stats = TransferStats{};
  const Json json = to_json(record);
  EXPECT_EQ(json["files"], Json::array());
  EXPECT_EQ(json["stats"]["state"], "initializing");
}

TEST(TorrentRecords, PeerTableKeyedByAddress) {
  PeerTable table;
  table.peers["[::1]:2"] = PeerEntry{};
  table.peers["10.0.0.1:1"] = PeerEntry{};
  const std::string text = to_json(table).dump();
  EXPECT_EQ(
      text.find(R"({"peers":{"10.0.0.1:1":{"counters":{"connection_attempts":0,"connections":0,)"),
      0u)
      << text;
  EXPECT_NE(text.find(R"("state":"live")"), std::string::npos);
  EXPECT_LT(text.find("10.0.0.1:1"), text.find("[::1]:2"));
}

// A v1 metainfo named `name`: one file of `length` bytes in the single-file form when
// `paths` is empty, otherwise the folder form with one file of 10 bytes per path.
lt::torrent_info metainfo(const std::string& name,
                          const std::vector<std::vector<std::string>>& paths) {
  lt::entry info;
  info["name"] = name;
  info["piece length"] = 16 * 1024;
  // Ten bytes for the single-file form, or ten for each path. Any total under the 16 KiB piece
  // length fits in one piece.
  const std::size_t total = paths.empty() ? 10 : 10 * paths.size();
  const std::string data(total, 'x');
  info["pieces"] =
      std::string(lt::hasher(data.data(), static_cast<int>(data.size())).final().data(), 20);
  if (paths.empty()) {
    info["length"] = 10;
  } else {
    lt::entry::list_type files;
    for (const auto& path : paths) {
      lt::entry file;
      file["length"] = 10;
      lt::entry::list_type parts(path.begin(), path.end());
      file["path"] = parts;
      files.push_back(file);
    }
    info["files"] = files;
  }
  lt::entry torrent;
  torrent["info"] = info;
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), torrent);
  // from_span selects the constructor that parses the bencoded buffer.
  return lt::torrent_info(lt::span<const char>(bytes.data(), static_cast<long>(bytes.size())),
                          lt::from_span);
}

// Names drop only the torrent's own root folder. only_files {1} marks only the file at index 1 as
// included; nullopt includes every file.
TEST(FileEntries, NamesArePathsInsideTheTorrent) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> paths;
    std::optional<std::vector<std::uint64_t>> only_files;
    std::string expected;
  };
  const std::string attributes =
      R"("attributes":{"executable":false,"hidden":false,"padding":false,"symlink":false},)";
  const std::vector<Case> cases = {
      // A single file is named after the torrent.
      {"movie.mkv",
       {},
       std::nullopt,
       "[{" + attributes +
           R"("components":["movie.mkv"],"included":true,"length":10,"name":"movie.mkv"}])"},
      // A folder holding one file: the file keeps its own path, without the folder.
      {"Album",
       {{"a.txt"}},
       std::nullopt,
       "[{" + attributes +
           R"("components":["a.txt"],"included":true,"length":10,"name":"a.txt"}])"},
      // Only the torrent's own name goes, even when a folder inside has the same name.
      {"Album",
       {{"sub", "b.mkv"}, {"Album", "c.txt"}},
       std::vector<std::uint64_t>{1},
       "[{" + attributes +
           R"("components":["sub","b.mkv"],"included":false,"length":10,"name":"sub/b.mkv"},)"
           "{" +
           attributes +
           R"("components":["Album","c.txt"],"included":true,"length":10,"name":"Album/c.txt"}])"},
  };
  for (const auto& c : cases) {
    Json entries = Json::array();
    for (const auto& entry : file_entries(metainfo(c.name, c.paths), c.only_files))
      entries.push_back(to_json(entry));
    EXPECT_EQ(entries.dump(), c.expected) << c.name;
  }
}

// Rules are tried in order, so finished true wins over a paused state. Wrong types, or a missing
// stats object, fall through to "error".
TEST(DisplayStatus, FirstMatchingRule) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"stats":{"finished":true,"state":"paused"}})", "completed"},
      {R"({"stats":{"finished":false,"state":"initializing"}})", "preparing"},
      {R"({"stats":{"finished":false,"state":"paused"}})", "paused"},
      {R"({"stats":{"finished":false,"state":"live"}})", "downloading"},
      {R"({"stats":{"finished":false,"state":"error"}})", "error"},
      {R"({"stats":{"finished":"yes","state":3}})", "error"},
      {R"({})", "error"},
  };
  for (const auto& [item, status] : cases)
    EXPECT_EQ(display_status_of(Json::parse(item)), status) << item;
}

// A path must be absolute. A "." component is allowed, but any ".." component is refused, a
// trailing one included.
TEST(Destination, Rules) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/Downloads", nullptr},
      {"/home/u/./x", nullptr},
      {"relative/x", "Download destination must be an absolute path"},
      {"", "Download destination must be an absolute path"},
      {"/home/u/../x", "Download destination cannot contain parent traversal"},
      {"/home/u/..", "Download destination cannot contain parent traversal"},
  };
  for (const auto& [destination, message] : cases) {
    auto result = check_destination(destination);
    if (!message) {
      EXPECT_TRUE(result.has_value()) << destination;
    } else {
      ASSERT_FALSE(result.has_value()) << destination;
      EXPECT_EQ(result.error().to_string(), message);
    }
  }
}

}  // namespace
}  // namespace quillbrook::engine
