// The list's text written straight from the records must be the text of the records'
// JSON trees with display_status added, byte for byte: the golden text below is what
// the tree writes for torrents in every state a list can show, and random records
// compare the two writers on many more values. The elements kept between lists must
// join into the same text as the direct writer's.

#include "engine/snapshot_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <vector>

#include "engine/session_engine.hpp"
#include "engine/torrent_records.hpp"

namespace quillbrook::engine {
namespace {

// The list as a generic tree, and that tree written as the command answers it.
Json list_tree(const std::vector<TorrentRecord>& records) {
  // display_status is computed from the item's own tree after to_json. The golden text shows the
  // tree writes keys in alphabetical order, which is why display_status comes first.
  Json torrents = Json::array();
  for (const TorrentRecord& record : records) {
    Json item = to_json(record);
    item["display_status"] = display_status_of(item);
    torrents.push_back(std::move(item));
  }
  return Json{{"torrents", std::move(torrents)}};
}

std::string tree_text(const std::vector<TorrentRecord>& records) {
  // dump(-1) writes compact text with no indentation. ensure_ascii false keeps UTF-8 bytes as they
  // are. The replace handler substitutes invalid UTF-8 with U+FFFD instead of throwing, so random
  // bytes that are not UTF-8 still produce text.
  return list_tree(records).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The hash letter comes from id % 6: id 3 gives 'd', id 12 gives 'a', and the largest uint64
// leaves remainder 3, which also gives 'd', as the golden text shows.
TorrentRecord record(std::uint64_t id, std::string name) {
  TorrentRecord record;
  record.id = id;
  record.info_hash = std::string(40, static_cast<char>('a' + id % 6));
  record.name = std::move(name);
  record.output_folder = "/home/u/Downloads";
  return record;
}

std::vector<TorrentRecord> varied_records() {
  std::vector<TorrentRecord> records;

  // Live, with every optional figure present.
  TorrentRecord live = record(3, "Album");
  // emplace creates the stats in place and returns a reference to them, so the fields below fill
  // the record itself.
  TransferStats& stats = live.stats.emplace();
  stats.state = TransferState::Live;
  // The largest uint64 in file_progress checks that full-width counts are written without loss.
  stats.file_progress = {0, 1048576, 18446744073709551615u};
  stats.progress_bytes = 1048576;
  stats.uploaded_bytes = 77;
  stats.total_bytes = 4 * 1048576;
  LiveTransferStats& figures = stats.live.emplace();
  // The fields are set by position. The golden text shows the mapping: 5 bytes checked, 6 fetched,
  // 7 uploaded, 8 pieces, 9 ms. The peer stats map as queued 1, connecting 2, live 3, seen 4, dead
  // 5, not needed 6, steals 0.
  figures.snapshot = {5, 6, 7, 8, 9, {1, 2, 3, 4, 5, 6, 0}};
  figures.average_piece_download_time = DurationValue{2, 500000000};
  // human_readable shows two decimals, so 1.005 appears as "1.00 MiB/s" while mbps keeps 1.005.
  figures.download_speed.mbps = 1.005;
  // In double arithmetic this is 0.30000000000000004. mbps must be written with every digit, while
  // human_readable shows 0.30.
  figures.upload_speed.mbps = 0.1 + 0.2;
  // 3661 seconds is 1 h 1 min 1 s, and the readable text keeps only "1h 1m".
  figures.time_remaining = DurationValue{3661, 999999999};
  records.push_back(live);

  // Live without peers: no average, no remaining time, zero and odd speeds.
  TorrentRecord idle = record(4, "Idle \"quoted\" \\ name\n\ttab\x01 caf\xc3\xa9 \xe2\x82\xac");
  // Designated initializers leave every unnamed field at its default, so progress and
  // file_progress come out as zero and empty.
  idle.stats = TransferStats{.state = TransferState::Live, .total_bytes = 10};
  idle.stats->live.emplace();
  // A tiny speed is written as 1e-07 and shown as 0.00.
  idle.stats->live->download_speed.mbps = 1e-7;
  idle.stats->live->upload_speed.mbps = 123456789012.5;
  records.push_back(idle);

  // Paused and finished: "completed" wins over "paused".
  TorrentRecord paused = record(1, "Done");
  // Finished while paused: the golden display_status is "completed", not "paused".
  paused.stats = TransferStats{.state = TransferState::Paused,
                               .file_progress = {10},
                               .progress_bytes = 10,
                               .total_bytes = 10,
                               .finished = true};
  records.push_back(paused);

  // Paused, not finished.
  TorrentRecord halted = record(2, "");
  halted.stats = TransferStats{.state = TransferState::Paused, .file_progress = {3, 0}};
  records.push_back(halted);

  // Stopped by an error.
  TorrentRecord failed = record(9, "Broken");
  failed.output_folder = "/tmp/blocker/sub";
  // The error text holds quotation marks and brackets; only the quotation marks need escaping.
  failed.stats = TransferStats{.state = TransferState::Error,
                               .file_progress = {0},
                               .error = "Not a directory [\"x\"]",
                               .total_bytes = 5};
  records.push_back(failed);

  // A magnet whose metadata has not arrived: no name, no files, initializing.
  TorrentRecord magnet = record(18446744073709551615u, "");
  // With no name and default stats, the golden text shows null, state "initializing" and
  // display_status "preparing".
  magnet.name.reset();
  magnet.stats = TransferStats{};
  records.push_back(magnet);

  // Live with figures that are not finite.
  TorrentRecord odd = record(12, "Odd");
  odd.stats = TransferStats{.state = TransferState::Live};
  odd.stats->live.emplace();
  // JSON has no NaN or infinity, so mbps is written as null while human_readable shows "nan" and
  // "inf".
  odd.stats->live->download_speed.mbps = std::numeric_limits<double>::quiet_NaN();
  odd.stats->live->upload_speed.mbps = std::numeric_limits<double>::infinity();
  // A zero duration is present, so it is written as "0s", not null.
  odd.stats->live->time_remaining = DurationValue{};
  records.push_back(odd);

  // A record without statistics.
  records.push_back(record(13, "No stats"));
  return records;
}

TEST(TorrentSnapshotText, EmptyList) {
  EXPECT_EQ(tree_text({}), R"({"torrents":[]})");
  // Both writers must agree even with no records.
  EXPECT_EQ(torrent_snapshot_text({}), R"({"torrents":[]})");
}

TEST(TorrentSnapshotText, GoldenTextOfVariedTorrents) {
  const std::string expected =
      R"({"torrents":[)"
      // live
      R"({"display_status":"downloading","id":3,"info_hash":"dddddddddddddddddddddddddddddddddddddddd",)"
      R"("name":"Album","output_folder":"/home/u/Downloads","stats":{"error":null,)"
      R"("file_progress":[0,1048576,18446744073709551615],"finished":false,"live":{)"
      R"("average_piece_download_time":{"nanos":500000000,"secs":2},)"
      R"("download_speed":{"human_readable":"1.00 MiB/s","mbps":1.005},)"
      R"("snapshot":{"downloaded_and_checked_bytes":5,"downloaded_and_checked_pieces":8,)"
      R"("fetched_bytes":6,"peer_stats":{"connecting":2,"dead":5,"live":3,"not_needed":6,)"
      R"("queued":1,"seen":4,"steals":0},"total_piece_download_ms":9,"uploaded_bytes":7},)"
      R"("time_remaining":{"duration":{"nanos":999999999,"secs":3661},"human_readable":"1h 1m"},)"
      R"("upload_speed":{"human_readable":"0.30 MiB/s","mbps":0.30000000000000004}},)"
      R"("progress_bytes":1048576,"state":"live","total_bytes":4194304,"uploaded_bytes":77}},)"
      // live without peers, a name that needs escapes
      R"({"display_status":"downloading","id":4,"info_hash":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)"
      "\"name\":\"Idle \\\"quoted\\\" \\\\ name\\n\\ttab\\u0001 caf\xc3\xa9 \xe2\x82\xac\","
      R"("output_folder":"/home/u/Downloads","stats":{"error":null,"file_progress":[],)"
      R"("finished":false,"live":{"average_piece_download_time":null,)"
      R"("download_speed":{"human_readable":"0.00 MiB/s","mbps":1e-07},)"
      R"("snapshot":{"downloaded_and_checked_bytes":0,"downloaded_and_checked_pieces":0,)"
      R"("fetched_bytes":0,"peer_stats":{"connecting":0,"dead":0,"live":0,"not_needed":0,)"
      R"("queued":0,"seen":0,"steals":0},"total_piece_download_ms":0,"uploaded_bytes":0},)"
      R"("time_remaining":null,)"
      R"("upload_speed":{"human_readable":"123456789012.50 MiB/s","mbps":123456789012.5}},)"
      R"("progress_bytes":0,"state":"live","total_bytes":10,"uploaded_bytes":0}},)"
      // paused and finished
      R"({"display_status":"completed","id":1,"info_hash":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
      R"("name":"Done","output_folder":"/home/u/Downloads","stats":{"error":null,)"
      R"("file_progress":[10],"finished":true,"live":null,"progress_bytes":10,"state":"paused",)"
      R"("total_bytes":10,"uploaded_bytes":0}},)"
      // paused
      R"({"display_status":"paused","id":2,"info_hash":"cccccccccccccccccccccccccccccccccccccccc",)"
      R"("name":"","output_folder":"/home/u/Downloads","stats":{"error":null,)"
      R"("file_progress":[3,0],"finished":false,"live":null,"progress_bytes":0,"state":"paused",)"
      R"("total_bytes":0,"uploaded_bytes":0}},)"
      // error
      R"({"display_status":"error","id":9,"info_hash":"dddddddddddddddddddddddddddddddddddddddd",)"
      R"("name":"Broken","output_folder":"/tmp/blocker/sub","stats":{)"
      R"("error":"Not a directory [\"x\"]","file_progress":[0],"finished":false,"live":null,)"
      R"("progress_bytes":0,"state":"error","total_bytes":5,"uploaded_bytes":0}},)"
      // no metadata
      R"({"display_status":"preparing","id":18446744073709551615,)"
      R"("info_hash":"dddddddddddddddddddddddddddddddddddddddd","name":null,)"
      R"("output_folder":"/home/u/Downloads","stats":{"error":null,"file_progress":[],)"
      R"("finished":false,"live":null,"progress_bytes":0,"state":"initializing",)"
      R"("total_bytes":0,"uploaded_bytes":0}},)"
      // figures that are not finite
      R"({"display_status":"downloading","id":12,"info_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("name":"Odd","output_folder":"/home/u/Downloads","stats":{"error":null,)"
      R"("file_progress":[],"finished":false,"live":{"average_piece_download_time":null,)"
      R"("download_speed":{"human_readable":"nan MiB/s","mbps":null},)"
      R"("snapshot":{"downloaded_and_checked_bytes":0,"downloaded_and_checked_pieces":0,)"
      R"("fetched_bytes":0,"peer_stats":{"connecting":0,"dead":0,"live":0,"not_needed":0,)"
      R"("queued":0,"seen":0,"steals":0},"total_piece_download_ms":0,"uploaded_bytes":0},)"
      R"("time_remaining":{"duration":{"nanos":0,"secs":0},"human_readable":"0s"},)"
      R"("upload_speed":{"human_readable":"inf MiB/s","mbps":null}},)"
      R"("progress_bytes":0,"state":"live","total_bytes":0,"uploaded_bytes":0}},)"
      // no statistics
      R"({"display_status":"error","id":13,"info_hash":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
      R"("name":"No stats","output_folder":"/home/u/Downloads"})"
      R"(]})";
  // Checking the tree writer first shows the golden text is exactly what the tree produces; the
  // direct writer must then match it.
  EXPECT_EQ(tree_text(varied_records()), expected);
  EXPECT_EQ(torrent_snapshot_text(varied_records()), expected);
}

// Texts of every kind a record may hold: plain, escapes, control bytes, UTF-8 and
// bytes that are not UTF-8.
std::string random_text(std::mt19937_64& random) {
  // The pieces mix plain ASCII, characters that need escapes, control bytes, multi-byte UTF-8, and
  // byte runs that are not valid UTF-8, so both writers' replacement rules get compared.
  static const std::vector<std::string> pieces = {
      "a",
      "Z9 ",
      "/",
      "\\",
      "\"",
      "\n",
      "\t",
      "\x01",
      "\x1f",
      "\x7f",
      "caf\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x8e\xb5",
      "\xff",
      "\xc3",
      "\xed\xa0\x80",
      "~",
  };
  std::string text;
  // Zero to five pieces, so an empty text comes up about once in six.
  const auto length = random() % 6;
  for (std::uint64_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
  return text;
}

double random_speed(std::mt19937_64& random) {
  static const double specials[] = {0.0,
                                    -0.0,
                                    1.0,
                                    1e21,
                                    1e-300,
                                    123456789.125,
                                    std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::denorm_min()};
  // About one call in three picks a special value: negative zero, NaN, infinity, the largest
  // double or the smallest denormal. Otherwise a value in [0, 500) is divided by 1 to 1000, which
  // gives many fractional digits.
  if (random() % 3 == 0) return specials[random() % std::size(specials)];
  return std::uniform_real_distribution<double>(0.0, 500.0)(random) /
         static_cast<double>(1 + random() % 1000);
}

std::uint64_t random_count(std::mt19937_64& random) {
  // The width runs from 0 to 64 bits, so small and huge counts are both common. Width 64 is
  // handled separately because shifting 1 by 64 is undefined. Width 0 gives mask 0, so the count
  // is 0.
  const int bits = static_cast<int>(random() % 65);
  return bits == 64 ? random() : random() & ((std::uint64_t{1} << bits) - 1);
}

std::optional<DurationValue> random_duration(std::mt19937_64& random) {
  // About one in three durations is absent.
  if (random() % 3 == 0) return std::nullopt;
  // Nanoseconds stay below one second.
  return DurationValue{random_count(random), static_cast<std::uint32_t>(random() % 1'000'000'000)};
}

TorrentRecord random_record(std::mt19937_64& random) {
  TorrentRecord record;
  // About one record in eight keeps no id.
  if (random() % 8 != 0) record.id = random_count(random);
  record.info_hash = random_text(random);
  if (random() % 4 != 0) record.name = random_text(random);
  record.output_folder = random_text(random);
  // About one record in eight stops here, with no stats.
  if (random() % 8 == 0) return record;
  TransferStats& stats = record.stats.emplace();
  // Takes one of the first four TransferState values.
  stats.state = static_cast<TransferState>(random() % 4);
  for (auto n = random() % 5; n > 0; --n) stats.file_progress.push_back(random_count(random));
  if (random() % 3 == 0) stats.error = random_text(random);
  stats.progress_bytes = random_count(random);
  stats.uploaded_bytes = random_count(random);
  stats.total_bytes = random_count(random);
  stats.finished = random() % 3 == 0;
  if (random() % 2 == 0) {
    LiveTransferStats& live = stats.live.emplace();
    live.snapshot = {
        random_count(random),
        random_count(random),
        random_count(random),
        random_count(random),
        random_count(random),
        {random_count(random), random_count(random), random_count(random), random_count(random),
         random_count(random), random_count(random), random_count(random)}};
    live.average_piece_download_time = random_duration(random);
    live.download_speed.mbps = random_speed(random);
    live.upload_speed.mbps = random_speed(random);
    live.time_remaining = random_duration(random);
  }
  return record;
}

TEST(TorrentSnapshotText, RandomRecordsWriteAsTheirTrees) {
  // A fixed seed gives the same records on every run, so a failing round can be reproduced.
  std::mt19937_64 random(20261216);
  for (int round = 0; round < 200; ++round) {
    std::vector<TorrentRecord> records;
    for (auto n = random() % 12; n > 0; --n) records.push_back(random_record(random));
    // The test stops at the first mismatch, and the message names the round.
    ASSERT_EQ(torrent_snapshot_text(records), tree_text(records)) << "round " << round;
  }
}

// The answer carries what the snapshot publisher reads of each element, as read
// from the tree.
TEST(TorrentSnapshotText, AnswerCarriesWhatTheTreeSays) {
  std::mt19937_64 random(7);
  std::vector<TorrentRecord> records = varied_records();
  for (int n = 0; n < 50; ++n) records.push_back(random_record(random));
  // The expected snapshot is read from the generic tree, and the answer is built straight from the
  // records.
  const TorrentSnapshot expected = TorrentSnapshot::from_tree(list_tree(records));
  const TorrentSnapshot answer = torrent_snapshot(records);
  EXPECT_EQ(answer.json, expected.json);
  EXPECT_EQ(answer.torrents, expected.torrents);
  // The answer's tree must equal the tree parsed back from the tree writer's text.
  EXPECT_EQ(answer.tree(), Json::parse(tree_text(records)));
  ASSERT_EQ(answer.torrents.size(), records.size());
  // Indices follow varied_records: 0 is id 3, 2 is the finished id 1, and 5 is the nameless magnet
  // with the largest id.
  EXPECT_EQ(answer.torrents[0], (ListedTorrent{3, "Album", false}));
  EXPECT_EQ(answer.torrents[2], (ListedTorrent{1, "Done", true}));
  EXPECT_EQ(answer.torrents[5], (ListedTorrent{18446744073709551615u, std::nullopt, false}));
}

// A library that changes at random, one torrent at a time, as the status updates
// report them: the stored elements joined are the direct writer's answer for the same
// records in id order after every change.
TEST(SnapshotTexts, JoinedElementsAreTheDirectAnswerThroughChanges) {
  std::mt19937_64 random(20261217);
  // std::map keeps the library in id order, which is the order the direct answer is compared in.
  std::map<std::uint64_t, TorrentRecord> library;
  SnapshotTexts texts;
  const auto expect_direct_answer = [&](int step) {
    std::vector<TorrentRecord> records;
    for (const auto& [id, record] : library) records.push_back(record);
    const TorrentSnapshot expected = torrent_snapshot(records);
    const TorrentSnapshot answer = texts.snapshot();
    ASSERT_EQ(answer.json, expected.json) << "step " << step;
    ASSERT_EQ(answer.torrents, expected.torrents) << "step " << step;
  };
  // Even an empty SnapshotTexts must match the direct answer.
  expect_direct_answer(-1);
  for (TorrentRecord& record : varied_records()) {
    // Each id is new here, so every write reports a change.
    EXPECT_TRUE(texts.write(*record.id, record));
    library[*record.id] = std::move(record);
  }
  expect_direct_answer(0);
  for (int step = 1; step <= 400; ++step) {
    const auto pick = random() % 4;
    auto it = library.begin();
    // Picks a random existing torrent. When the library is empty, it stays at end() and only the
    // first branch runs.
    if (!library.empty()) std::advance(it, static_cast<long>(random() % library.size()));
    if (pick == 0 || library.empty()) {
      // A new torrent, or another record for one already listed.
      TorrentRecord record = random_record(random);
      // Ids stay below 40, so new records often replace ones already listed.
      record.id = random() % 40;
      texts.write(*record.id, record);
      library[*record.id] = std::move(record);
    } else if (pick == 1) {
      // The id is taken before library.erase, because erasing invalidates it.
      texts.erase(it->first);
      library.erase(it);
    } else if (pick == 2) {
      // Its status again, unchanged.
      EXPECT_FALSE(texts.write(it->first, it->second)) << "step " << step;
    } else {
      // One figure of its status changes.
      TorrentRecord& record = it->second;
      // A record without stats gets default ones, so the increment below has a field to change.
      if (!record.stats) record.stats.emplace();
      // Adding 1 to 1000 always changes the value, even if it wraps past the largest uint64, so
      // the write must report a change.
      record.stats->uploaded_bytes += 1 + random() % 1000;
      EXPECT_TRUE(texts.write(it->first, record)) << "step " << step;
    }
    // The joined text is compared after every step, not only at the end.
    expect_direct_answer(step);
  }
}

// The answers of a library at rest share what the publisher reads of each torrent;
// a change makes it again.
TEST(SnapshotTexts, AnUnchangedLibrarysAnswersShareTheirListedTorrents) {
  SnapshotTexts texts;
  std::vector<TorrentRecord> records = varied_records();
  for (const TorrentRecord& record : records) texts.write(*record.id, record);
  const TorrentSnapshot first = texts.snapshot();
  for (const TorrentRecord& record : records) EXPECT_FALSE(texts.write(*record.id, record));
  const TorrentSnapshot second = texts.snapshot();
  EXPECT_EQ(second.json, first.json);
  // The same address shows the second answer shares the first one's listed torrents instead of
  // building new ones.
  EXPECT_EQ(&second.torrents[0], &first.torrents[0]);

  // records[2] is id 1, "Done"; clearing finished changes its text.
  records[2].stats->finished = false;
  EXPECT_TRUE(texts.write(*records[2].id, records[2]));
  const TorrentSnapshot third = texts.snapshot();
  // After a change the answer is built again, in new storage.
  EXPECT_NE(&third.torrents[0], &first.torrents[0]);
  EXPECT_FALSE(third.torrents[0].finished);  // id 1, the first in id order
  // The first answer keeps its own data, so the later change does not reach it.
  EXPECT_TRUE(first.torrents[0].finished);   // an earlier answer keeps what it said
}

}  // namespace
}  // namespace quillbrook::engine
