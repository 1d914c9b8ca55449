// The creator's metainfo building and reading: piece boundaries against libtorrent's
// own SHA-1, the exact bencoded bytes, the walk against the system's listing, and
// the same answer with one hashing thread or many.

#include "torrent_creator/metainfo_builder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <libtorrent/hasher.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_support/sandbox.hpp"
#include "torrent_creator/metainfo_encoding.hpp"
#include "torrent_creator/metainfo_reader.hpp"
#include "torrent_creator/metainfo_text.hpp"

namespace quillbrook::torrent_creator {
namespace {

namespace fs = std::filesystem;
using quillbrook::testing::Sandbox;
using quillbrook::testing::write_file;

// Tests for the metainfo builder, the encoder and the reader, all run on files written into a
// per-test sandbox folder. The expected values are worked out independently: piece digests come
// from libtorrent's hasher over a concatenated byte stream, file order comes from a raw
// directory_iterator walk, and the encodings are spelled out byte for byte. Most builds run once
// with a single hashing thread and again with several, so both paths must give identical results.
// A forked child drops root rights so that a permission failure can be seen even when the suite
// runs as root.
constexpr std::size_t kMiB = 1024 * 1024;

// Bytes that differ from piece to piece, so a digest over the wrong range shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string sha1(std::string_view bytes) {
  // libtorrent's hasher takes an int length, so this helper is only meant for strings well below
  // INT_MAX, which covers every size used here.
  libtorrent::hasher h(bytes.data(), static_cast<int>(bytes.size()));
  const auto digest = h.final();
  return std::string(digest.data(), digest.size());
}

// The expected "pieces" string: the stream cut into 2 MiB pieces, each hashed whole.
std::string expected_pieces(std::string_view stream) {
  std::string out;
  // The last substr is clamped by string_view. For example, a 3 MiB stream gives one 2 MiB piece
  // at 0 and one 1 MiB piece at 2 MiB. An empty stream gives an empty string, with no digest of
  // zero bytes.
  for (std::size_t at = 0; at < stream.size(); at += kMetainfoPieceLength) {
    out += sha1(stream.substr(at, kMetainfoPieceLength));
  }
  return out;
}

// The folder's regular files as the system lists them, depth first, without sorting.
void list_like_the_system(const fs::path& folder, const std::string& prefix,
                          std::vector<std::string>& out) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    // symlink_status is used so that links are classified as links, never as their targets. Links
    // to files or folders are therefore neither listed nor descended into, and fifos are skipped
    // as well.
    const auto status = entry.symlink_status();
    const std::string name = prefix + entry.path().filename().string();
    if (fs::is_regular_file(status)) out.push_back(name);
    if (fs::is_directory(status)) list_like_the_system(entry.path(), name + "/", out);
  }
}

std::vector<std::string> joined_paths(const MetainfoContent& content) {
  std::vector<std::string> out;
  for (const auto& file : content.files) {
    std::string path;
    // Joins the path components with "/" and no leading separator, so {"sub","b"} becomes "sub/b",
    // in the same form as list_like_the_system.
    for (const auto& part : file.path) path += (path.empty() ? "" : "/") + part;
    out.push_back(path);
  }
  return out;
}

MetainfoContent build_ok(const fs::path& source, std::size_t threads = 1) {
  MetainfoBuildOptions options;
  options.threads = threads;
  auto built = build_metainfo(source.string(), options);
  // EXPECT is used rather than ASSERT so the helper can return a value. A failed build yields an
  // empty MetainfoContent, which makes the caller's own checks fail instead of dereferencing an
  // error.
  EXPECT_TRUE(built) << built.error().to_string();
  return built ? *built : MetainfoContent{};
}

class MetainfoBuilderTest : public Sandbox {};

TEST_F(MetainfoBuilderTest, SingleFilePiecesEndAtEveryBoundary) {
  const std::vector<std::size_t> sizes = {
      0, 1, kMetainfoReadSize + 1, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 4 * kMiB + 8191};
  for (const std::size_t size : sizes) {
    for (const std::size_t threads : {1, 3}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", threads " + std::to_string(threads));
      const std::string bytes = pattern(size, static_cast<unsigned>(size));
      write_file(dir() / "file.bin", bytes);
      const auto built = build_ok(dir() / "file.bin", threads);
      EXPECT_FALSE(built.is_folder);
      EXPECT_EQ(built.name, "file.bin");
      EXPECT_EQ(built.total_bytes, size);
      // This is ceiling division by the piece length. For example, 2 MiB + 1 gives (4 MiB) / 2 MiB
      // = 2 pieces and 0 gives 0 pieces, with each digest taking 20 bytes.
      EXPECT_EQ(built.piece_hashes.size() / 20, (size + 2 * kMiB - 1) / (2 * kMiB));
      EXPECT_EQ(built.piece_hashes, expected_pieces(bytes));
    }
  }
}

// Files get their sizes after the listing order is known, so the test controls which
// file comes first in the stream without relying on any order of creation.
TEST_F(MetainfoBuilderTest, PiecesRunAcrossFilesInListingOrder) {
  struct Case {
    std::string label;
    std::vector<std::size_t> sizes;  // in listing order
  };
  const std::vector<Case> cases = {
      {"1 MiB then 2 MiB", {1 * kMiB, 2 * kMiB}},
      {"empty last file", {3 * kMiB, 1, 0}},
      {"empty files between", {0, 2 * kMiB - 1, 0, 2, 0}},
      {"only empty files", {0, 0}},
  };
  for (const auto& c : cases) {
    for (const std::size_t threads : {1, 4}) {
      SCOPED_TRACE(c.label + ", threads " + std::to_string(threads));
      const fs::path folder =
          dir() / ("content-" + std::to_string(threads) + "-" + std::to_string(&c - cases.data()));
      for (std::size_t i = 0; i < c.sizes.size(); ++i)
        write_file(folder / ("f" + std::to_string(i)), "");
      std::vector<std::string> order;
      list_like_the_system(folder, "", order);
      std::string stream;
      for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string bytes = pattern(c.sizes[i], static_cast<unsigned>(i + 7));
        // order[i] receives sizes[i], so the stream is the concatenation in listing order, which
        // is the order the builder must also follow.
        write_file(folder / order[i], bytes);
        stream += bytes;
      }
      const auto built = build_ok(folder, threads);
      EXPECT_TRUE(built.is_folder);
      EXPECT_EQ(joined_paths(built), order);
      ASSERT_EQ(built.files.size(), c.sizes.size());
      // Zero-length files must still appear as entries with length 0, even though they add no
      // bytes to the stream.
      for (std::size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(built.files[i].length, c.sizes[i]);
      EXPECT_EQ(built.total_bytes, stream.size());
      EXPECT_EQ(built.piece_hashes, expected_pieces(stream));
    }
  }
}

TEST_F(MetainfoBuilderTest, WalkFollowsTheListingAndLeavesOutLinksAndSpecialFiles) {
  const fs::path root = dir() / "root";
  write_file(root / "top.txt", "top");
  write_file(root / ".hidden", "hidden");
  write_file(root / "sub" / "inner.txt", "inner");
  write_file(root / "sub" / "deeper" / "leaf.txt", "leaf");
  write_file(root / "sub" / ".dotdir" / "x", "x");
  write_file(root / "zz" / "last", "last");
  fs::create_directories(root / "empty");
  write_file(dir() / "outside" / "secret", "outside the source");
  fs::create_symlink(root / "top.txt", root / "link-to-file");
  fs::create_directory_symlink(dir() / "outside", root / "link-to-folder");
  fs::create_symlink(root / "missing", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  std::vector<std::string> expected;
  list_like_the_system(root, "", expected);
  // The reference listing is the system's too; make sure it holds what the test is about.
  ASSERT_EQ(expected.size(), 6u);

  for (const std::size_t threads : {1, 2}) {
    const auto built = build_ok(root, threads);
    EXPECT_EQ(joined_paths(built), expected);
    EXPECT_EQ(built.name, "root");
  }
}

TEST_F(MetainfoBuilderTest, SourceReachedThroughALinkIsWalked) {
  write_file(dir() / "real" / "a", "a");
  fs::create_directory_symlink(dir() / "real", dir() / "alias");
  // Only the starting path is followed through its link. The torrent's name is the link's own
  // name, not the name of its target.
  const auto built = build_ok(dir() / "alias");
  EXPECT_EQ(built.name, "alias");
  EXPECT_EQ(joined_paths(built), std::vector<std::string>{"a"});
}

TEST_F(MetainfoBuilderTest, ManyThreadsGiveTheSameBytesAsOne) {
  const fs::path folder = dir() / "mixed";
  // Sizes chosen to put file ends just before, on and after piece boundaries.
  const std::vector<std::size_t> sizes = {5, 2 * kMiB - 5, 0,    2 * kMiB, 1, 3 * kMiB + 17,
                                          0, 8192,         kMiB, 7};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    write_file(folder / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)),
               pattern(sizes[i], static_cast<unsigned>(i)));
  }
  const auto one = build_ok(folder, 1);
  for (const std::size_t threads : {2, 3, 8, 64}) {
    const auto many = build_ok(folder, threads);
    // info_bytes and info_hash must match byte for byte. Helpers may finish their share of the
    // pieces in any order, but the pieces string must still come out in stream order.
    EXPECT_EQ(many.info_bytes, one.info_bytes) << threads << " threads";
    EXPECT_EQ(many.info_hash, one.info_hash);
  }
  // Helpers run through the caller's executor too.
  MetainfoBuildOptions options;
  options.threads = 4;
  std::vector<std::jthread> pool;
  // Each job gets its own jthread, which joins when the pool goes out of scope at the end of the
  // test.
  options.run_helper = [&pool](std::function<void()> job) { pool.emplace_back(std::move(job)); };
  auto built = build_metainfo(folder.string(), options);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->info_bytes, one.info_bytes);
  // With four threads, the caller's executor is expected to receive three jobs.
  EXPECT_EQ(pool.size(), 3u);
}

// Side by side, piece places come from the sizes seen by the walk. A file that
// changes after the walk must give what the sequential pass reads, not a mix.
TEST_F(MetainfoBuilderTest, ContentThatChangesAfterTheWalkIsHashedAsRead) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"grows", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) + 100); }},
      {"shrinks", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) - 3); }},
      {"empty file fills", [](const fs::path& file) { fs::resize_file(file, 10); }},
      {"rewritten in place",
       [](const fs::path& file) {
         quillbrook::testing::wait_until_changes_show(file);
         write_file(file, pattern(fs::file_size(file), 9));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = dir() / ("changing-" + std::to_string(&c - cases.data()));
    write_file(folder / "a", pattern(3 * kMiB, 1));
    // In the "empty file fills" case, b starts with zero bytes so that the change gives it content
    // the walk never saw. The other cases give b 3 MiB + 1 bytes, so it spans piece boundaries.
    write_file(folder / "b", pattern(c.label == "empty file fills" ? 0 : 3 * kMiB + 1, 2));
    write_file(folder / "c", pattern(kMiB, 3));
    MetainfoBuildOptions options;
    options.threads = 3;
    std::vector<std::jthread> helpers;
    // The first helper is started after the walk and before any hashing.
    options.run_helper = [&](std::function<void()> job) {
      // The change is made only on the first call, so it happens once per build whatever the
      // number of helpers.
      if (helpers.empty()) c.change(folder / "b");
      helpers.emplace_back(std::move(job));
    };
    auto changed = build_metainfo(folder.string(), options);
    ASSERT_TRUE(changed) << changed.error().to_string();
    // Clearing the vector joins every helper before the folder is built again as the reference.
    helpers.clear();
    // The reference is a fresh single-thread build of b as it is now, so the parallel build must
    // hold b's changed content, not the sizes recorded by the walk.
    EXPECT_EQ(changed->info_bytes, build_ok(folder, 1).info_bytes);
    // Stamped as the bytes were read, so that the check afterwards finds them unchanged.
    for (const auto& stamp : changed->stamps) {
      struct stat now {};
      // lstat is used to match the builder's not following links. Both the seconds and the
      // nanoseconds of ctime must equal the stamp, so a stamp taken before the change would fail.
      ASSERT_EQ(::lstat(stamp.path.c_str(), &now), 0);
      EXPECT_EQ(now.st_ctim.tv_sec, stamp.changed_seconds) << stamp.path;
      EXPECT_EQ(now.st_ctim.tv_nsec, stamp.changed_nanoseconds) << stamp.path;
    }
  }
}

TEST_F(MetainfoBuilderTest, EncodedBytesAreExact) {
  write_file(dir() / "a.txt", "hello");
  const auto file = build_ok(dir() / "a.txt");
  const std::string pieces = sha1("hello");
  const std::string info =
      "d6:lengthi5e4:name5:a.txt12:piece lengthi2097152e6:pieces20:" + pieces + "e";
  EXPECT_EQ(file.info_bytes, info);
  // The reader works on a whole metainfo dictionary, so the info bytes are wrapped as the value of
  // "info". The builder's hash must equal the one the reader derives from those bytes.
  EXPECT_EQ(file.info_hash, read_metainfo("d4:info" + info + "e")->info_hash);

  MetainfoHeader header;
  header.created_by = "Quillbrook Client 0.1.7";
  header.creation_date = 1700000000;
  header.encoding = "utf-8";
  // With no trackers, neither "announce" nor "announce-list" is written, and the header keys
  // precede "info" in byte order.
  EXPECT_EQ(*encode_metainfo(header, file),
            "d10:created by23:Quillbrook Client 0.1.713:creation datei1700000000e"
            "8:encoding5:utf-84:info" +
                info + "e");

  header.trackers = {"udp://one:1/announce", "http://two/a", "HTTPS://three/"};
  // "announce" takes the first tracker. Each tracker becomes its own single-entry tier in
  // "announce-list", in the given order, and the text is kept as given, including the capitals of
  // "HTTPS".
  EXPECT_EQ(*encode_metainfo(header, file),
            "d8:announce20:udp://one:1/announce13:announce-listll20:udp://one:1/announceel"
            "12:http://two/ael14:HTTPS://three/ee"
            "10:created by23:Quillbrook Client 0.1.713:creation datei1700000000e"
            "8:encoding5:utf-84:info" +
                info + "e");

  write_file(dir() / "pack" / "sub" / "b", "bb");
  const auto folder = build_ok(dir() / "pack");
  // A folder's info has a "files" list in place of "length". Each entry's path is a list of
  // components relative to the folder, so "pack" itself does not appear in it.
  EXPECT_EQ(folder.info_bytes,
            "d5:filesld6:lengthi2e4:pathl3:sub1:beee4:name4:pack"
            "12:piece lengthi2097152e6:pieces20:" +
                sha1("bb") + "e");
}

TEST_F(MetainfoBuilderTest, ReaderAgreesWithTheBuilder) {
  write_file(dir() / "pack" / "x" / "one", pattern(3 * kMiB, 1));
  write_file(dir() / "pack" / "two", "2");
  const auto built = build_ok(dir() / "pack");
  // This is aggregate initialisation in field order: trackers, created_by, creation_date,
  // encoding.
  MetainfoHeader header{{"udp://t:1/a", "http://u/b"}, "Quillbrook Client 0.1.7", 1, "utf-8"};
  const auto parsed = read_metainfo(*encode_metainfo(header, built));
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->info_hash, built.info_hash);
  EXPECT_EQ(parsed->name, "pack");
  EXPECT_EQ(parsed->total_bytes, 3 * kMiB + 1);
  // 3 MiB + 1 bytes at 2 MiB per piece gives two pieces, the second holding 1 MiB + 1 bytes.
  EXPECT_EQ(parsed->piece_count, 2u);
  EXPECT_EQ(parsed->piece_length, kMetainfoPieceLength);
  EXPECT_EQ(parsed->trackers, (std::vector<std::string>{"udp://t:1/a", "http://u/b"}));
  std::vector<std::string> files;
  for (const auto& file : parsed->files) files.push_back(file.path);
  std::vector<std::string> expected;
  // The reader reports each path with the torrent's name in front, unlike the builder's component
  // lists.
  for (const auto& path : joined_paths(built)) expected.push_back("pack/" + path);
  EXPECT_EQ(files, expected);

  // Content without bytes, which libtorrent's own parser refuses, reads back too.
  write_file(dir() / "hollow" / "a", "");
  write_file(dir() / "hollow" / "b" / "c", "");
  const auto empty = build_ok(dir() / "hollow");
  const auto parsed_empty = read_metainfo(*encode_metainfo(header, empty));
  ASSERT_TRUE(parsed_empty) << parsed_empty.error().to_string();
  EXPECT_EQ(parsed_empty->info_hash, empty.info_hash);
  EXPECT_EQ(parsed_empty->files.size(), 2u);
  EXPECT_EQ(parsed_empty->piece_count, 0u);
  EXPECT_EQ(parsed_empty->trackers, header.trackers);
  // ...but only when it truly has no bytes and no hashes.
  EXPECT_FALSE(read_metainfo("d4:infod6:lengthi0e4:name1:x12:piece lengthi16384e6:pieces20:" +
                             std::string(20, 'h') + "ee"));
  // An empty name is refused even when the rest describes empty content.
  EXPECT_FALSE(read_metainfo("d4:infod6:lengthi0e4:name0:12:piece lengthi16384e6:pieces0:ee"));
  // "info" holding an integer instead of a dictionary must fail rather than read as empty content.
  EXPECT_FALSE(read_metainfo("d4:infoi1ee"));
  // A file entry that is not a dictionary: libtorrent stops parsing without an error.
  EXPECT_FALSE(
      read_metainfo("d4:infod5:filesld6:lengthi0e4:pathl1:aeel1:bee"
                    "4:name5:empty12:piece lengthi16384e6:pieces0:ee"));
  EXPECT_FALSE(read_metainfo("not bencoded"));
}

TEST_F(MetainfoBuilderTest, FailuresNameTheQuotedPath) {
  // The builder cannot take a name from a path whose last real component is the root. Both
  // spellings must be reported with the text exactly as given, inside quotes.
  EXPECT_EQ(build_metainfo("/").error().to_string(), "cannot determine basename of \"/\"");
  EXPECT_EQ(build_metainfo("/tmp/../").error().to_string(),
            "cannot determine basename of \"/tmp/../\"");
  EXPECT_EQ(
      build_metainfo((dir() / "gone").string()).error().to_string(),
      "error opening " + quote_path((dir() / "gone").string()) + ": No such file or directory");
  const std::string below_a_file = (dir() / "plain" / "x").string();
  write_file(dir() / "plain", "");
  // Opening a path below a regular file reports ENOTDIR with its own wording, distinct from the
  // missing-path message.
  EXPECT_EQ(build_metainfo(below_a_file).error().to_string(),
            "path " + quote_path(below_a_file) + " doesn't exist: Not a directory");

  // Names that cannot be stored as UTF-8 end the build with a message, whatever the
  // number of threads.
  const fs::path bad_name = dir() / "names" / "bad\xff\"name";
  write_file(dir() / "names" / "ok", "");
  write_file(bad_name, "");
  for (const std::size_t threads : {1, 4}) {
    // The options are built in field order, threads then run_helper, with no executor given.
    const auto bad = build_metainfo((dir() / "names").string(), {threads, {}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "the name of " + quote_path(bad_name.string()) + " is not valid UTF-8");
  }
}

// The error text of building `source` as a user without special rights: root reads
// every folder whatever its mode, so a child process that root starts gives them up.
std::string build_error_without_privileges(const std::string& source) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  // This branch runs only in the child. Its result travels back through the pipe as text, so the
  // parent needs nothing but read.
  if (child == 0) {
    ::close(out[0]);
    // The group is dropped before the user, because after setuid the process could no longer
    // change its group. A failure exits with status 2 without writing anything, so the parent
    // returns an empty string.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const auto built = build_metainfo(source);
    const std::string text = built ? "(built " + std::to_string(built->files.size()) + " files)"
                                   : built.error().to_string();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  // The loop reads until EOF, which comes once the child exits and its write end closes.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST_F(MetainfoBuilderTest, AFolderOfTheWalkThatCannotBeOpenedFailsNamingIt) {
  // Readable by anyone down to the source, whose subfolder "closed" no one but its
  // owner may list.
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const fs::path source = dir() / "shared";
  write_file(source / "open" / "a.txt", "a");
  write_file(source / "closed" / "b.txt", "b");
  // While running as root, the child drops to another user, so owner-only bits are enough to shut
  // it out. Without root, the test's own user is the owner, so every bit is removed.
  fs::permissions(source / "closed", fs::perms::owner_all);
  if (::geteuid() != 0) {
    fs::permissions(source / "closed", fs::perms::none);
  }
  EXPECT_EQ(build_error_without_privileges(source.string()),
            "error opening " + quote_path((source / "closed").string()) + ": Permission denied");
  // Rights are restored so that the sandbox can remove the folder afterwards.
  fs::permissions(source / "closed", fs::perms::owner_all);
}

TEST_F(MetainfoBuilderTest, AFolderWithoutFilesGivesAnEmptyList) {
  fs::create_directories(dir() / "hollow" / "sub");
  // The link's target lies outside the sandbox, but links are never hashed, so the folder counts
  // as having no files. The subfolder adds no files either.
  fs::create_symlink("/etc/hostname", dir() / "hollow" / "link");
  const auto built = build_ok(dir() / "hollow");
  EXPECT_TRUE(built.is_folder);
  EXPECT_TRUE(built.files.empty());
  EXPECT_TRUE(built.piece_hashes.empty());
}

TEST(QuotePath, EscapesLikeAQuotedString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/plain/path", "\"/plain/path\""},
      {"/a \"quoted\" name", "\"/a \\\"quoted\\\" name\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\tnew\nret\r", "\"tab\\tnew\\nret\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"bell\x07 del\x7f", "\"bell\\u{7} del\\u{7f}\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"bad\xff\xc3", "\"bad\\xFF\\xC3\""},
      {"\xc2\x85next", "\"\\u{85}next\""},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(quote_path(path), quoted) << path;
}

}  // namespace
}  // namespace quillbrook::torrent_creator
