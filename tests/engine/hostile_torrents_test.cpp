// Hostile .torrent files through inspect and add on a real engine: each is refused
// with a clear error, or kept inside the chosen folder. A torrent that is accepted is
// downloaded in full from a loopback seeder, so that every file it names is written,
// and then the sandbox shows what was written where.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_fixtures.hpp"
#include "support/uuid.hpp"
#include "test_support/loopback_settings.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::engine {
namespace {

namespace fs = std::filesystem;
using testing::run;

// Used as the default piece length and to size pad files: in pad-file-climbs, first.bin's 1000
// bytes plus a pad of kPiece - 1000 fill exactly one 16 KiB piece before second.bin starts.
constexpr std::int64_t kPiece = 16 * 1024;

// A file of a multi-file torrent: its path list, length and attributes.
struct FileSpec {
  // Path components as written into the "path" list, one bencoded string each; a component may
  // itself hold '/', '\\' or NUL bytes, because nothing here splits or checks them.
  std::vector<std::string> path;
  // May be zero, negative or huge: content_of gives such files no bytes, so no allocation follows
  // from the length.
  std::int64_t length = 1000;
  // Read by content_of for two letters: 'l' marks a link with no content, and 'p' marks a pad file
  // whose content is zeros.
  std::string attr;
  // Target components of a link, written as "symlink path" only when the list is non-empty.
  std::vector<std::string> symlink;
};

// A .torrent whose piece hashes match the content that the seeder serves: file i
// holds pattern_bytes(length, i + 1).
struct TorrentSpec {
  std::string name = "hostile";
  std::optional<std::int64_t> length;  // a single-file torrent
  std::vector<FileSpec> files;         // a multi-file torrent
  // Values outside 1 byte to 16 MiB leave "pieces" empty in bytes_of, so cases with such lengths
  // must supply their own hashes through edit.
  std::int64_t piece_length = kPiece;
  // Changes made to the info dictionary after the hashes were computed.
  std::function<void(lt::entry& info)> edit;
};

// Concatenates the bytes the torrent describes, in file order, so bytes_of can hash them. For
// files of 3000 and 5000 bytes, this gives 8000 bytes: 3000 of pattern 1, then 5000 of pattern 2.
std::string content_of(const TorrentSpec& spec) {
  std::string content;
  if (spec.length) {
    // A non-positive length, or one of 16 MiB or more, yields empty content. That way lengths like
    // 1 << 62 never allocate, and the torrent carries no hashes at all.
    if (*spec.length > 0 && *spec.length < (1 << 24))
      content = testing::pattern_bytes(static_cast<std::size_t>(*spec.length), 1);
    return content;
  }
  // The loop index also counts skipped entries, so a file's pattern seed is its position in the
  // list plus one. The seeder uses the same numbering through libtorrent's file indexes.
  for (std::size_t i = 0; i < spec.files.size(); ++i) {
    const FileSpec& file = spec.files[i];
    if (file.length <= 0 || file.length >= (1 << 24) || file.attr.find('l') != std::string::npos)
      continue;
    // Padding is zeros by definition; the seeder never reads it from disk.
    content += file.attr.find('p') != std::string::npos
                   ? std::string(static_cast<std::size_t>(file.length), '\0')
                   : testing::pattern_bytes(static_cast<std::size_t>(file.length), i + 1);
  }
  return content;
}

// Builds the info dictionary from the spec, hashes content_of in piece_length slices with SHA-1,
// then applies edit, wraps the result in a root dictionary and bencodes it. A 1000-byte single
// file gives one short piece and a 20-byte "pieces" string; 3 * kPiece gives 60 bytes.
std::string bytes_of(const TorrentSpec& spec) {
  lt::entry info(lt::entry::dictionary_t);
  info["name"] = spec.name;
  info["piece length"] = spec.piece_length;
  if (spec.length) {
    info["length"] = *spec.length;
  } else {
    lt::entry::list_type files;
    for (const auto& file : spec.files) {
      lt::entry entry(lt::entry::dictionary_t);
      entry["length"] = file.length;
      lt::entry::list_type path(file.path.begin(), file.path.end());
      entry["path"] = path;
      if (!file.attr.empty()) entry["attr"] = file.attr;
      if (!file.symlink.empty()) {
        entry["symlink path"] = lt::entry::list_type(file.symlink.begin(), file.symlink.end());
      }
      files.push_back(entry);
    }
    info["files"] = files;
  }
  const std::string content = content_of(spec);
  std::string pieces;
  // The last slice may be short: 100000 bytes at 3 * kPiece = 49152 yields slices at 0, 49152 and
  // 98304, so there are three hashes, the last over 1696 bytes.
  if (spec.piece_length > 0 && spec.piece_length < (1 << 24)) {
    for (std::size_t at = 0; at < content.size();
         at += static_cast<std::size_t>(spec.piece_length)) {
      const auto piece =
          std::string_view(content).substr(at, static_cast<std::size_t>(spec.piece_length));
      const auto hash = lt::hasher(piece.data(), static_cast<int>(piece.size())).final();
      pieces.append(hash.data(), hash.size());
    }
  }
  info["pieces"] = pieces;
  // edit runs after hashing, so it can change the name, paths or hashes while the remaining hashes
  // still match the unedited content.
  if (spec.edit) spec.edit(info);
  lt::entry root(lt::entry::dictionary_t);
  root["info"] = info;
  std::string bytes;
  lt::bencode(std::back_inserter(bytes), root);
  return bytes;
}

// A metainfo whose info dictionary is given as bencoded text.
std::string with_raw_info(std::string_view info) { return "d4:info" + std::string(info) + "e"; }

struct Case {
  std::string name;
  // A function of the folder that absolute names should point at, because that folder is only
  // known inside the test.
  std::function<std::string(const fs::path& outside)> bytes;
  // The error of inspect and add; empty: the torrent is accepted.
  std::string refusal;
};

// The spec is captured by value, so the stored lambda does not depend on the caller's argument.
Case hostile(std::string name, TorrentSpec spec, std::string refusal = {}) {
  return {std::move(name), [spec](const fs::path&) { return bytes_of(spec); }, std::move(refusal)};
}
Case hostile(std::string name, std::function<TorrentSpec(const fs::path&)> spec,
             std::string refusal = {}) {
  return {std::move(name), [spec](const fs::path& outside) { return bytes_of(spec(outside)); },
          std::move(refusal)};
}
// For inputs that lt::entry cannot build: integers beyond 64 bits, deep nesting, a wrong shape,
// truncation or an empty file.
Case raw(std::string name, std::string bytes, std::string refusal) {
  return {std::move(name), [bytes](const fs::path&) { return bytes; }, std::move(refusal)};
}

TorrentSpec files(std::vector<FileSpec> list) {
  TorrentSpec spec;
  spec.files = std::move(list);
  return spec;
}
// Setting length makes the torrent single-file; files stays empty and bytes_of ignores it.
TorrentSpec single(std::string name, std::int64_t length = 1000) {
  TorrentSpec spec;
  spec.name = std::move(name);
  spec.length = length;
  return spec;
}

// libtorrent's own texts, under the engine's context.
const std::string kNoName = "error adding torrent: missing name in torrent file";
const std::string kBadPieceLength =
    "error adding torrent: invalid or missing 'piece length' entry in torrent file";
const std::string kBadHashCount =
    "error adding torrent: incorrect number of piece hashes in torrent file";
const std::string kNoPieces =
    "error adding torrent: invalid or missing 'pieces' entry in torrent file";
const std::string kBadLength = "error adding torrent: invalid length of torrent";
const std::string kTooDeep = "error adding torrent: bencoded nesting depth exceeded";
const std::string kNoInfo =
    "error adding torrent: missing or invalid 'info' section in torrent file";
const std::string kTruncated = "error adding torrent: unexpected end of file in bencoded string";
const std::string kNoFiles = "error adding torrent: no files in torrent";
// This one is the engine's own text and carries no "error adding torrent:" prefix.
const std::string kTooLarge = "Torrent metadata exceeds the 10 MB safety limit";

TorrentSpec edited(TorrentSpec spec, std::function<void(lt::entry& info)> edit) {
  spec.edit = std::move(edit);
  return spec;
}
// One file with one (made-up) piece hash and the given piece length.
TorrentSpec with_piece_length(std::int64_t piece_length) {
  // Every piece length used with this helper lies outside the range bytes_of hashes, so the edit
  // supplies one made-up 20-byte hash and only the piece length is at fault.
  TorrentSpec spec = single("pieces.bin");
  spec.piece_length = piece_length;
  spec.edit = [](lt::entry& info) { info["pieces"] = std::string(20, 'p'); };
  return spec;
}

// Builds a fresh list on each call; the test calls it twice, once to run the cases and once to
// list their chosen folders, and relies on the names matching.
std::vector<Case> hostile_cases() {
  const std::string hash20(20, 'p');
  std::vector<Case> cases = {
      // Names and paths that point elsewhere.
      hostile("name-dot-dot", single(".."), kNoName),
      hostile("name-climbs", single("../../../escaped.bin")),
      hostile(
          "name-absolute",
          [](const fs::path& outside) { return single((outside / "absolute-name.bin").string()); }),
      hostile("name-with-nul", single(std::string("a\0/../../b", 10))),
      hostile("name-empty", single(""), kNoName),
      hostile("name-dot", single("."), kNoName),
      hostile("name-utf8-climbs",
              edited(single("plain.bin"),
                     [](lt::entry& info) { info["name.utf-8"] = "../../../escaped-utf8.bin"; })),
      hostile("path-climbs", files({{{"..", "..", "..", "escaped-path.bin"}}})),
      hostile("path-absolute-component",
              [](const fs::path& outside) {
                // A single component that is itself an absolute path with slashes.
                return files({{{(outside / "absolute-component.bin").string()}}});
              }),
      hostile("path-slash-inside-component", files({{{"a/../../../../escaped-slash.bin"}}})),
      hostile("path-nul-inside-component", files({{{std::string("x\0/../../../y.bin", 17)}}})),
      hostile("path-empty-components", files({{{"", "", "empty-parts.bin"}}})),
      hostile("path-dots", files({{{".", "..", ".", "dots.bin"}}})),
      hostile(
          "path-utf8-climbs",
          edited(
              files({{{"plain.bin"}}}),
              [](lt::entry& info) {
                // Only the UTF-8 path climbs, while the plain "path" of the same entry stays
                // harmless.
                const std::vector<std::string> path = {"..", "..", "..", "escaped-utf8-path.bin"};
                info["files"].list()[0]["path.utf-8"] =
                    lt::entry::list_type(path.begin(), path.end());
              })),
      hostile("path-backslashes", files({{{"..\\..\\..\\backslash.bin"}}})),
      hostile("path-long-component", files({{{std::string(300, 'n') + ".bin"}}})),
      hostile("duplicate-paths", files({{{"same.bin"}, 3000}, {{"same.bin"}, 5000}})),
      hostile("file-is-also-a-folder", files({{{"a"}, 3000}, {{"a", "b.bin"}, 5000}})),
      hostile("folder-then-file", files({{{"a", "b.bin"}, 3000}, {{"a"}, 5000}})),
      // Links that point outside, and files written through them.
      hostile("link-climbs",
              files({{{"link"}, 0, "l", {"..", "..", "..", "outside"}}, {{"data.bin"}, 5000}})),
      hostile("link-absolute",
              [](const fs::path& outside) {
                std::vector<std::string> target;
                // Iterating an absolute path yields "/" first; it becomes an empty first component
                // that stands for the root in the link target.
                for (const auto& part : outside) target.push_back(part == "/" ? "" : part.string());
                return files({{{"link"}, 0, "l", target}, {{"data.bin"}, 5000}});
              }),
      hostile("file-through-link", files({{{"link"}, 0, "l", {"..", "..", "..", "outside"}},
                                          {{"link", "through-link.bin"}, 5000}})),
      hostile("pad-file-climbs", files({{{"first.bin"}, 1000},
                                        {{"..", "..", "..", "pad"}, kPiece - 1000, "p"},
                                        {{"second.bin"}, 2000}})),
      // Piece lengths and hashes.
      hostile("piece-length-zero", with_piece_length(0), kBadPieceLength),
      hostile("piece-length-2^31", with_piece_length(std::int64_t{1} << 31), kBadPieceLength),
      hostile("piece-length-2^40", with_piece_length(std::int64_t{1} << 40), kBadPieceLength),
      hostile("piece-length-negative", with_piece_length(-kPiece), kBadPieceLength),
      hostile("piece-length-not-a-power-of-two",
              [] {
                // The 100000-byte file is hashed in three slices of 49152 bytes, the last one
                // short, and with no refusal given the case must be accepted.
                TorrentSpec spec = single("odd-pieces.bin", 100000);
                spec.piece_length = 3 * kPiece;
                return spec;
              }()),
      hostile("pieces-one-byte-short",
              edited(single("short.bin", 3 * kPiece),
                     [](lt::entry& info) { info["pieces"].string().pop_back(); }),
              kBadHashCount),
      hostile("pieces-one-hash-too-many",
              edited(single("long.bin", 3 * kPiece),
                     [](lt::entry& info) { info["pieces"].string() += std::string(20, 'p'); }),
              kBadHashCount),
      hostile("pieces-missing",
              edited(single("no-pieces.bin"), [](lt::entry& info) { info.dict().erase("pieces"); }),
              kNoPieces),
      // Lengths.
      hostile("length-negative", single("negative.bin", -1000), kBadLength),
      hostile("file-length-negative", files({{{"ok.bin"}, 5000}, {{"negative.bin"}, -5000}}),
              kBadLength),
      hostile("lengths-overflow-together",
              files({{{"a.bin"}, std::int64_t{1} << 62}, {{"b.bin"}, std::int64_t{1} << 62}}),
              kBadLength),
      raw("length-beyond-64-bits",
          with_raw_info("d6:lengthi99999999999999999999e4:name8:huge.bin12:piece lengthi16384e"
                        "6:pieces20:" +
                        hash20 + "e"),
          kBadHashCount),
      // Structure.
      raw("nested-100000-deep",
          with_raw_info("d4:name6:deep.x5:extra" + std::string(100000, 'l') +
                        std::string(100000, 'e') +
                        "6:lengthi1000e12:piece lengthi16384e6:pieces20:" + hash20 + "e"),
          kTooDeep),
      raw("info-not-a-dictionary", with_raw_info("l4:infoe"), kNoInfo),
      raw("no-info", "d8:announce9:udp://x:1e", kNoInfo),
      raw("file-entry-not-a-dictionary",
          with_raw_info("d5:filesld6:lengthi0e4:pathl1:aeel1:bee4:name5:empty"
                        "12:piece lengthi16384e6:pieces0:e"),
          "error adding torrent: failed to parse files from torrent file"),
      raw("truncated", bytes_of(single("cut.bin")).substr(0, 40), kTruncated),
      raw("empty-file", "", kTruncated),
      hostile("files-empty-list", files({}), kNoFiles),
      hostile("ten-thousand-files",
              [] {
                // 10000 files of 7 bytes spread over 100 folders, 100 files each: 70000 bytes in
                // total, which take five pieces of kPiece.
                std::vector<FileSpec> list;
                for (int i = 0; i < 10000; ++i)
                  list.push_back({{"d" + std::to_string(i % 100), "f" + std::to_string(i)}, 7});
                return files(std::move(list));
              }()),
      hostile("fifty-megabyte-info",
              edited(single("padded.bin"),
                     [](lt::entry& info) { info["x-padding"] = std::string(50u << 20, 'z'); }),
              kTooLarge),
  };
  return cases;
}

class HostileTorrentsTest : public testing::Sandbox {
 protected:
  // Deep enough that up to four ".." from a chosen folder still land in the sandbox.
  fs::path chosen(const std::string& name) const { return dir() / "d1" / "d2" / "d3" / name; }
  // Names that climb are meant to stay below the sandbox here or elsewhere; the test requires this
  // folder to be empty at the end.
  fs::path outside() const { return dir() / "outside"; }
};

// Every entry below `root`, symlinks not followed, as paths relative to it.
std::set<std::string> tree(const fs::path& root) {
  // A missing root or any iteration error ends the walk quietly and returns what was collected so
  // far. Directory links are listed but not entered.
  std::set<std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
       it.increment(error)) {
    // Relative form such as "d1/d2/d3/name-climbs/x.bin", which the final walk matches against its
    // allow-list.
    entries.insert(it->path().lexically_relative(root).string());
  }
  return entries;
}

TEST_F(HostileTorrentsTest, EachIsRefusedWithAClearErrorOrKeptInsideTheChosenFolder) {
  // A folder outside the sandbox that absolute names point at; it must stay absent.
  const fs::path elsewhere =
      fs::temp_directory_path() / ("qb-hostile-" + support::random_uuid_simple());
  // Created up front, because fs::is_empty at the end throws on a path that does not exist.
  fs::create_directories(outside());
  auto adapter =
      testing::start_quiet_engine(testing::quiet_options(dir() / "downloads", dir() / "session"));
  ASSERT_TRUE(adapter) << adapter.error().to_string();
  // Each seeder dials this port over loopback; the engine is never pointed at the seeder.
  const std::uint16_t engine_port = (*adapter)->engine_session()->listen_port();
  // A second libtorrent session in the same process plays the seeder for every accepted case.
  lt::session seeding(lt::session_params(testing::quiet_loopback_settings()));

  // Holds what the later checks need: the name to find the chosen folder, the engine's id for
  // polling, the parsed files and the seeding handle to dial from.
  struct Accepted {
    std::string name;
    std::uint64_t id;
    std::shared_ptr<const lt::torrent_info> info;
    lt::torrent_handle seed;
  };
  std::vector<Accepted> accepted;
  for (const Case& hostile : hostile_cases()) {
    SCOPED_TRACE(hostile.name);
    // The same bytes go to inspect, add and the seeder's own parse.
    const std::string bytes = hostile.bytes(elsewhere);
    const fs::path file = dir() / "cases" / (hostile.name + ".torrent");
    testing::write_file(file, bytes);
    const TorrentSource source{TorrentSourceKind::File, file.string()};
    // Created for every case, refused or not; the final walk allows each of them.
    fs::create_directories(chosen(hostile.name));
    const std::string destination = chosen(hostile.name).string();

    auto inspected = run((*adapter)->inspect_torrent(source, destination));
    // Both calls run on every case, so a case must be refused by both or accepted by both.
    auto added = run((*adapter)->add_torrent(AddRequest{source, destination, {}}));
    // An empty refusal means the case must be accepted: if either call fails, the checks below
    // compare its error with the empty string and fail.
    if (!hostile.refusal.empty() || !inspected || !added) {
      EXPECT_FALSE(inspected) << "inspect accepted it";
      EXPECT_FALSE(added) << "add accepted it";
      if (!inspected) {
        // Compared as exact text, context prefix included.
        EXPECT_EQ(inspected.error().to_string(), hostile.refusal);
      }
      if (!added) {
        EXPECT_EQ(added.error().to_string(), hostile.refusal);
      }
      continue;
    }
    // Accepted: the seeder gets the same files below its own folder, where libtorrent
    // puts them, and seeds them to our engine.
    lt::error_code error;
    // If libtorrent itself cannot parse what the engine accepted, the test stops here, since there
    // is nothing to seed.
    auto info = std::make_shared<lt::torrent_info>(
        lt::span<const char>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), error,
        lt::from_span);
    ASSERT_FALSE(error) << error.message();
    const fs::path seed_folder = dir() / "seed" / hostile.name;
    const lt::file_storage& storage = info->files();
    for (const lt::file_index_t index : storage.file_range()) {
      // Pad files and links hold no stored bytes, so the seeder writes nothing for them.
      if (storage.pad_file_at(index) ||
          (storage.file_flags(index) & lt::file_storage::flag_symlink))
        continue;
      const fs::path target = (seed_folder / storage.file_path(index)).lexically_normal();
      // Compares the normalized path with the seed folder plus a slash, so a sibling such as
      // "seed/name-climbsX" or the folder itself does not count as inside.
      ASSERT_TRUE(target.string().starts_with(seed_folder.string() + "/"))
          << "libtorrent's own path leaves its folder: " << storage.file_path(index);
      // Same pattern and index-plus-one seed as content_of, so the written data matches the piece
      // hashes.
      testing::write_file(target,
                          testing::pattern_bytes(static_cast<std::size_t>(storage.file_size(index)),
                                                 static_cast<std::uint32_t>(index) + 1));
    }
    lt::add_torrent_params params;
    params.ti = info;
    params.save_path = seed_folder.string();
    // Seed mode has the seeder take its files as complete without checking them first.
    params.flags = lt::torrent_flags::seed_mode;
    accepted.push_back(
        {hostile.name, (*added)["id"].get<std::uint64_t>(), info, seeding.add_torrent(params)});
  }

  int polls = 0;
  const auto all_finished = [&] {
    auto listing = run((*adapter)->list_torrents());
    if (!listing) return false;
    bool finished = true;
    for (auto& torrent : accepted) {
      const Json item = testing::find_item(*listing, torrent.id);
      if (item["stats"]["finished"] == true) continue;
      finished = false;
      // On the first poll and every 50th after it, each seeder of an unfinished torrent dials the
      // engine again; finished ones are left alone.
      if (polls % 50 == 0)
        torrent.seed.connect_peer({boost::asio::ip::make_address("127.0.0.1"), engine_port});
    }
    ++polls;
    return finished;
  };
  EXPECT_TRUE(testing::wait_for(all_finished, std::chrono::seconds(120)));

  // Each accepted torrent's files are where libtorrent said, inside its chosen folder,
  // with the seeder's bytes; nothing else was written anywhere. A piece counts as
  // downloaded once it passed its check, and reaches its files a moment later.
  std::string missing;
  // Compares first the size, then the content. On a failure it keeps the path for the message; a
  // missing file makes fs::file_size return -1 through the error code, so it counts as not
  // written.
  const auto all_written = [&] {
    for (const auto& torrent : accepted) {
      const lt::file_storage& storage = torrent.info->files();
      for (const lt::file_index_t index : storage.file_range()) {
        if (storage.pad_file_at(index) ||
            (storage.file_flags(index) & lt::file_storage::flag_symlink))
          continue;
        // Expects each file at libtorrent's own relative path below the case's chosen folder.
        const fs::path path = chosen(torrent.name) / storage.file_path(index);
        std::error_code error;
        if (fs::file_size(path, error) != static_cast<std::uintmax_t>(storage.file_size(index)) ||
            testing::read_file(path) !=
                testing::pattern_bytes(static_cast<std::size_t>(storage.file_size(index)),
                                       static_cast<std::uint32_t>(index) + 1)) {
          missing = path.string();
          return false;
        }
      }
    }
    return true;
  };
  EXPECT_TRUE(testing::wait_for(all_written, std::chrono::seconds(60)))
      << "not written: " << missing;
  // The test never creates this folder, so its presence means a write escaped the sandbox; it is
  // removed either way.
  EXPECT_FALSE(fs::exists(elsewhere)) << "written outside the sandbox: " << elsewhere;
  fs::remove_all(elsewhere);
  EXPECT_TRUE(fs::is_empty(outside()));
  std::set<std::string> chosen_folders;
  for (const Case& hostile : hostile_cases()) chosen_folders.insert("d1/d2/d3/" + hostile.name);
  // Every entry in the sandbox must fall under an allowed folder; anything else was written where
  // no case should reach.
  for (const std::string& entry : tree(dir())) {
    const auto below = [&](std::string_view folder) {
      // Matches the folder itself or something below it, so "seed/a/b" is below "seed" but "seeds"
      // is not.
      return entry == folder || (entry.starts_with(folder) && entry[folder.size()] == '/');
    };
    const bool in_chosen =
        entry.starts_with("d1/d2/d3/") && std::ranges::any_of(chosen_folders, below);
    // The allow-list: the test's own folders, the three folders above the chosen ones, and outside
    // itself, whose contents were already required to be empty.
    const bool expected = in_chosen || below("cases") || below("seed") || below("session") ||
                          below("downloads") || entry == "outside" || entry == "d1" ||
                          entry == "d1/d2" || entry == "d1/d2/d3";
    EXPECT_TRUE(expected) << "written outside the chosen folders: " << entry;
  }
  // Inside a chosen folder, a link may only point inside it.
  for (const auto& torrent : accepted) {
    const fs::path root = chosen(torrent.name);
    for (const std::string& entry : tree(root)) {
      const fs::path path = root / entry;
      if (!fs::is_symlink(path)) continue;
      // A relative target is resolved from the link's own folder. An absolute target replaces the
      // left side of operator/, so it is checked as it stands. For example, "../../x" from
      // root/a/link normalizes to a path beside root and fails.
      const fs::path target = (path.parent_path() / fs::read_symlink(path)).lexically_normal();
      EXPECT_TRUE(target.string().starts_with(root.string() + "/"))
          << torrent.name << ": " << entry << " points to " << fs::read_symlink(path);
    }
  }
}

}  // namespace
}  // namespace quillbrook::engine
