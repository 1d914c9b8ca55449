// make_torrent_file end to end on real folders: the checks with their whole texts,
// the tracker list, the written file, and what a failure leaves behind.

#include "torrent_creator/torrent_creator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime.hpp"
#include "support/utf8.hpp"
#include "test_support/sandbox.hpp"
#include "torrent_creator/content_check.hpp"
#include "torrent_creator/metainfo_builder.hpp"
#include "torrent_creator/metainfo_reader.hpp"
#include "torrent_creator/metainfo_text.hpp"
#include "torrent_creator/request_checks.hpp"
#include "torrent_creator/torrent_file_writer.hpp"

namespace quillbrook::torrent_creator {
namespace {

namespace fs = std::filesystem;
using quillbrook::testing::read_file;
using quillbrook::testing::Sandbox;
using quillbrook::testing::write_file;

// End-to-end tests of make_torrent_file, which takes a request for a source, an output and
// trackers, checks it, hashes through the metainfo builder, and writes the file under a temporary
// name beside the output before renaming it. Every run goes through the shared runtime's block_on.
// Each failure case compares the whole error text, and checks that no temporary file remains and
// that any earlier output is unchanged. Further tests cover tracker normalisation, path
// comparison, naming of the temporary file, removal of stale temporary files, and the detection of
// content that changes after it was hashed. Resource limits, inotify and flock are used to drive
// real write and rename failures and to observe them.
const std::regex kTemporaryName(
    R"(.*\.torrent\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");

support::Result<CreateTorrentResult> create(CreateTorrentRequest request) {
  // make_torrent_file is awaitable, so each test waits for it to finish on the shared runtime.
  return support::Runtime::shared().block_on(make_torrent_file(std::move(request)));
}

std::string error_text(const CreateTorrentRequest& request) {
  auto result = create(request);
  // A distinct text for success means a case that wrongly passes shows up as a mismatch.
  return result ? "(succeeded)" : result.error().to_string();
}

std::vector<std::string> temporary_files_in(const fs::path& folder) {
  std::vector<std::string> out;
  // Only this one folder is scanned, not its subfolders. Any entry ending in ".tmp" counts,
  // whether or not it fits the temporary-name form.
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().string().ends_with(".tmp")) out.push_back(entry.path().string());
  }
  return out;
}

class TorrentCreatorTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    write_file(dir() / "content.bin", "some content");
    write_file(dir() / "folder" / "inside.txt", "inside");
    fs::create_directories(dir() / "empty");
    fs::create_directories(dir() / "only-subfolder" / "sub");
    write_file(dir() / "existing.torrent", "not really a torrent");
    // ASSERT inside SetUp stops only SetUp. The fifo serves as the "special file" case that is
    // neither a regular file nor a folder.
    ASSERT_EQ(::mkfifo((dir() / "pipe").c_str(), 0600), 0);
  }
  std::string at(const std::string& name) const { return (dir() / name).string(); }
};

TEST_F(TorrentCreatorTest, ChecksAnswerTheFirstFailureWithItsWholeText) {
  struct Case {
    std::string label;
    std::string source;
    std::string output;
    std::vector<std::string> trackers;
    std::string expected;
  };
  const std::string file = at("content.bin");
  const std::string out = at("out.torrent");
  // Case by case, the checks run in this order: source absolute, source traversal, output
  // absolute, output traversal, source readable, source kind, folder emptiness, extension,
  // replacement, output folder, then trackers. For example, a missing source is reported before a
  // wrong extension, and an empty folder before a bad tracker.
  const std::vector<Case> cases = {
      {"both relative", "content.bin", "out.torrent", {}, "Source must be an absolute path"},
      {"source traversal",
       dir().string() + "/folder/../content.bin",
       out,
       {},
       "Source cannot contain parent traversal"},
      {"relative output", file, "out.torrent", {}, "Output must be an absolute path"},
      {"output traversal",
       file,
       at("folder/../out.torrent"),
       {},
       "Output cannot contain parent traversal"},
      {"missing source before a bad output",
       at("missing"),
       at("out.txt"),
       {},
       "The selected source is not readable: No such file or directory"},
      {"source below a file",
       at("content.bin/x"),
       out,
       {},
       "The selected source is not readable: Not a directory"},
      // The system would see the text up to the NUL: another path than the one sent.
      {"NUL in the source",
       file + std::string("\0/x", 3),
       out,
       {},
       "The selected source is not readable: Invalid argument"},
      {"NUL in the output name",
       file,
       at("out") + std::string("\0.torrent", 9),
       {},
       "Could not create the torrent file: Invalid argument"},
      {"special file", at("pipe"), out, {}, "Select a regular file or folder"},
      {"empty folder", at("empty"), out, {"not a url"}, "The selected folder is empty"},
      {"no extension", file, at("out"), {}, "The output filename must end in .torrent"},
      {"capitals", file, at("out.TORRENT"), {}, "The output filename must end in .torrent"},
      {"dot and word only", file, at(".torrent"), {}, "The output filename must end in .torrent"},
      {"other last extension",
       file,
       at("out.torrent.bak"),
       {},
       "The output filename must end in .torrent"},
      {"replaces its source",
       at("existing.torrent"),
       dir().string() + "//./existing.torrent/",
       {},
       "The torrent file cannot replace its source"},
      // A name that ends in a separator names a folder; it is refused before hashing.
      {"output ends in a separator",
       file,
       at("out.torrent/"),
       {},
       "The output filename must end in .torrent"},
      {"output ends in a dot component",
       file,
       at("out.torrent/."),
       {},
       "The output filename must end in .torrent"},
      {"missing output folder",
       file,
       at("missing/out.torrent"),
       {},
       "The output folder does not exist"},
      {"output folder is a file",
       file,
       at("content.bin/out.torrent"),
       {},
       "The output folder does not exist"},
      {"65 empty trackers", file, out, std::vector<std::string>(65, ""),
       "A torrent can contain at most 64 trackers"},
      {"no colon", file, out, {"tracker"}, "Invalid tracker URL: relative URL without a base"},
      {"empty host", file, out, {"http://"}, "Invalid tracker URL: empty host"},
      {"bad port",
       file,
       out,
       {"http://t.example:99999/a"},
       "Invalid tracker URL: invalid port number"},
      {"websocket", file, out, {"wss://t.example/a"}, "Trackers must use udp, http, or https URLs"},
      {"file url", file, out, {"file:///etc/passwd"}, "Trackers must use udp, http, or https URLs"},
      {"udp without slashes",
       file,
       out,
       {"udp:t.example:6969"},
       "Trackers must use udp, http, or https URLs"},
      {"host read as scheme",
       file,
       out,
       {"t.example:6969/announce"},
       "Trackers must use udp, http, or https URLs"},
      {"udp with empty host",
       file,
       out,
       {"udp:///announce"},
       "Trackers must use udp, http, or https URLs"},
      // The parser would drop or escape them, but the user's text is what is written.
      {"tab inside",
       file,
       out,
       {"http://t.example/a\tb"},
       "Invalid tracker URL: control character in URL"},
      {"line feed inside",
       file,
       out,
       {"http://t.example/\nannounce"},
       "Invalid tracker URL: control character in URL"},
      {"NUL inside",
       file,
       out,
       {std::string("udp://t.example:1/\0x", 20)},
       "Invalid tracker URL: control character in URL"},
      {"escape inside",
       file,
       out,
       {"http://t.example/\x1b[0m"},
       "Invalid tracker URL: control character in URL"},
      {"2049 bytes",
       file,
       out,
       {"http://t.example/" + std::string(2049 - 17, 'a')},
       "A tracker URL is too long"},
      {"first bad entry wins",
       file,
       out,
       {"http://ok.example/", "bad", "http://t.example/" + std::string(3000, 'a')},
       "Invalid tracker URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    // The request is built in field order: source, output, trackers.
    EXPECT_EQ(error_text({c.source, c.output, c.trackers}), c.expected) << c.label;
  }
  // Nothing was written by any of them.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(read_file(dir() / "existing.torrent"), "not really a torrent");
}

TEST_F(TorrentCreatorTest, NamesThatOnlyLookLikeTraversalPass) {
  // ".." only counts as traversal when it is a whole component. "..data" and "out.." are ordinary
  // names.
  write_file(dir() / "..data", "x");
  fs::create_directories(dir() / "out..");
  const auto result = create({at("..data"), at("out../..out.torrent"), {}});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(fs::exists(dir() / "out.." / "..out.torrent"));
}

TEST(NormalizeTrackers, TrimsSkipsAndKeepsTheUsersText) {
  struct Case {
    std::string label;
    std::vector<std::string> trackers;
    std::vector<std::string> expected;
  };
  // The base URL is 17 bytes, so this is exactly 2048 bytes, the longest accepted length. 2049
  // fails in the checks test.
  const std::string longest = "http://t.example/" + std::string(2048 - 17, 'a');
  const std::vector<Case> cases = {
      {"empty list", {}, {}},
      {"blank entries", {"", "   ", "\t\n"}, {}},
      {"unicode white space",
       {"\xe3\x80\x80udp://t.example:1/a\xc2\xa0\xe2\x80\xa8"},
       {"udp://t.example:1/a"}},
      {"capitals kept beside lower case",
       {"HTTP://T.example/announce", "http://t.example/announce"},
       {"HTTP://T.example/announce", "http://t.example/announce"}},
      {"repeat after trimming keeps the first place",
       {"http://b.example/", " http://a.example/ ", "http://b.example/ ", "http://a.example/"},
       {"http://b.example/", "http://a.example/"}},
      {"2048 bytes pass", {longest}, {longest}},
      {"64 entries pass the count",
       std::vector<std::string>(64, "udp://t.example:1"),
       {"udp://t.example:1"}},
      {"https and udp",
       {"https://t.example/a", "udp://[::1]:6969"},
       {"https://t.example/a", "udp://[::1]:6969"}},
  };
  // The cases show that white space is trimmed, blank entries are dropped, and duplicates are
  // found after trimming and compared case-sensitively. The first occurrence keeps its place, so
  // 64 identical entries collapse to one.
  for (const auto& c : cases) {
    const auto result = normalize_trackers(c.trackers);
    ASSERT_TRUE(result) << c.label << ": " << result.error().to_string();
    EXPECT_EQ(*result, c.expected) << c.label;
  }
}

TEST(SamePath, ComparesComponentByComponent) {
  // Repeated separators, "." components and a trailing separator are ignored. Letter case and
  // extra components are not.
  EXPECT_TRUE(same_path("/a/b.torrent", "/a//./b.torrent/"));
  EXPECT_TRUE(same_path("/", "//"));
  EXPECT_FALSE(same_path("/a/b.torrent", "/a/B.torrent"));
  EXPECT_FALSE(same_path("/a/b", "/a/b/c"));
}

TEST_F(TorrentCreatorTest, WritesAVerifiedFileAndAnswersItsFigures) {
  write_file(dir() / "pack" / "one", std::string(3 * 1024 * 1024, 'x'));
  write_file(dir() / "pack" / "two", "");
  const auto before = std::chrono::system_clock::now();
  const auto result =
      create({at("pack/"),
              at("pack.torrent"),
              {" udp://a.example:1/x", "http://b.example/", "udp://a.example:1/x"}});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->output_path, at("pack.torrent"));
  EXPECT_EQ(result->file_count, 2u);
  EXPECT_EQ(result->total_bytes, 3u * 1024 * 1024);
  EXPECT_EQ(result->piece_length, 2097152u);
  // The leading space is trimmed, which makes the third entry a duplicate, so two trackers remain.
  EXPECT_EQ(result->tracker_count, 2u);

  const std::string bytes = read_file(dir() / "pack.torrent");
  const auto parsed = read_metainfo(bytes);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->info_hash, result->info_hash);
  EXPECT_EQ(parsed->name, "pack");
  // 3 MiB with one empty file gives two 2 MiB pieces, the second holding 1 MiB.
  EXPECT_EQ(parsed->piece_count, 2u);
  EXPECT_EQ(parsed->trackers,
            (std::vector<std::string>{"udp://a.example:1/x", "http://b.example/"}));
  EXPECT_TRUE(
      bytes.starts_with("d8:announce19:udp://a.example:1/x13:announce-listll19:udp://"
                        "a.example:1/xel17:http://b.example/ee10:created by23:Quillbrook "
                        "Client 0.1.713:creation datei"))
      << bytes.substr(0, 200);
  // 17 is the length of "13:creation datei", so date_at points at the first digit.
  const auto date_at = bytes.find("13:creation datei") + 17;
  const long long date = std::stoll(bytes.substr(date_at, bytes.find('e', date_at) - date_at));
  const auto seconds = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  // The creation date is taken during the call, in whole seconds since the epoch.
  EXPECT_GE(date, seconds(before));
  EXPECT_LE(date, seconds(std::chrono::system_clock::now()));
  // "encoding" is the last header key before "info", and a folder's info opens with "files".
  EXPECT_NE(bytes.find("e8:encoding5:utf-84:infod5:files"), std::string::npos);
  EXPECT_TRUE(temporary_files_in(dir()).empty());
}

TEST_F(TorrentCreatorTest, EmptyFileWithoutTrackers) {
  write_file(dir() / "zero", "");
  // A tracker that is only white space is dropped, leaving none, so no announce keys are written.
  const auto result = create({at("zero"), at("zero.torrent"), {"  "}});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->file_count, 1u);
  EXPECT_EQ(result->total_bytes, 0u);
  EXPECT_EQ(result->tracker_count, 0u);
  const std::string bytes = read_file(dir() / "zero.torrent");
  EXPECT_TRUE(bytes.starts_with("d10:created by23:Quillbrook Client 0.1.7")) << bytes;
  EXPECT_TRUE(
      bytes.ends_with("8:encoding5:utf-84:infod6:lengthi0e4:name4:zero"
                      "12:piece lengthi2097152e6:pieces0:ee"))
      << bytes;
}

TEST_F(TorrentCreatorTest, ReplacesAnExistingOutputEvenInsideTheSource) {
  write_file(dir() / "folder" / "out.torrent", "old bytes");
  const auto result = create({at("folder"), at("folder/out.torrent"), {}});
  ASSERT_TRUE(result) << result.error().to_string();
  // The old file was part of the content, then replaced.
  EXPECT_EQ(result->file_count, 2u);
  EXPECT_EQ(result->total_bytes, std::string("inside").size() + std::string("old bytes").size());
  EXPECT_EQ(read_metainfo(read_file(dir() / "folder" / "out.torrent"))->info_hash,
            result->info_hash);
}

TEST_F(TorrentCreatorTest, AKilledCreationsTemporaryFileInsideTheSourceIsNotHashed) {
  // The name is the temporary form for this output, as a killed earlier run could have left it
  // inside the source.
  const fs::path left = dir() / "folder" / ("out.torrent." + random_uuid_hyphenated() + ".tmp");
  write_file(left, "half a torrent");
  const auto result = create({at("folder"), at("folder/out.torrent"), {}});
  ASSERT_TRUE(result) << result.error().to_string();
  const auto parsed = read_metainfo(read_file(dir() / "folder" / "out.torrent"));
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  std::vector<std::string> paths;
  for (const auto& file : parsed->files) paths.push_back(file.path);
  // The leftover is removed before the walk, so it counts neither as a file nor as bytes.
  EXPECT_EQ(paths, std::vector<std::string>{"folder/inside.txt"});
  EXPECT_EQ(result->file_count, 1u);
  EXPECT_FALSE(fs::exists(left));
}

TEST_F(TorrentCreatorTest, HashingFailuresComeUnderOneMessage) {
  // A folder holding only empty subfolders gets its own message, without the hashing prefix.
  EXPECT_EQ(error_text({at("only-subfolder"), at("out.torrent"), {}}),
            "The selected folder does not contain any files");
  EXPECT_EQ(error_text({"/", at("out.torrent"), {}}),
            "Could not hash the selected content: cannot determine basename of \"/\"");
  // The name holds a single byte that is not valid UTF-8.
  const fs::path bad = dir() / "names" / "caf\xe9.txt";
  write_file(bad, "latin-1 name");
  EXPECT_EQ(error_text({at("names"), at("out.torrent"), {}}),
            "Could not hash the selected content: the name of " + quote_path(bad.string()) +
                " is not valid UTF-8");
  EXPECT_FALSE(fs::exists(dir() / "out.torrent"));
  EXPECT_TRUE(temporary_files_in(dir()).empty());
}

TEST_F(TorrentCreatorTest, TemporaryFileSitsBesideTheOutput) {
  EXPECT_TRUE(std::regex_match(temporary_path_for("/a/out.torrent", random_uuid_hyphenated()),
                               kTemporaryName));
  // A trailing separator on the output is dropped before the suffix is added.
  EXPECT_EQ(temporary_path_for("/a/out.torrent/", "u"), "/a/out.torrent.u.tmp");

  // Watch the folder while a real creation runs: the one file created there before
  // the output appears is the temporary one, and it is renamed, not copied.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch must be in place before the creation starts, so the temporary file's creation is not
  // missed.
  ASSERT_GE(::inotify_add_watch(watch, dir().c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  ASSERT_TRUE(create({at("content.bin"), at("out.torrent"), {}}));
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[4096];
  // The descriptor is non-blocking, so the loop ends once the queued events are read. The creation
  // has already finished by then.
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at_event = buffer; at_event < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at_event);
      const char* kind = (event->mask & IN_CREATE)       ? "create "
                         : (event->mask & IN_MOVED_FROM) ? "from "
                                                         : "to ";
      events.push_back(kind + std::string(event->name));
      // Each event is its header plus len bytes of name, padding included, so the next event
      // starts there.
      at_event += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  // Exactly three events are expected: the temporary file is created, moved away, and arrives as
  // out.torrent. No other file is created in the folder.
  ASSERT_EQ(events.size(), 3u);
  // 7 is the length of "create ".
  const std::string temporary = events[0].substr(7);
  EXPECT_TRUE(events[0].starts_with("create ") && std::regex_match(temporary, kTemporaryName))
      << events[0];
  EXPECT_TRUE(temporary.starts_with("out.torrent."));
  // That is 36 bytes for the hyphenated UUID and 4 for ".tmp".
  EXPECT_EQ(temporary.size(), std::string("out.torrent.").size() + 36 + 4);
  EXPECT_EQ(events[1], "from " + temporary);
  EXPECT_EQ(events[2], "to out.torrent");
}

TEST_F(TorrentCreatorTest, FailedRenameLeavesNoTemporaryFileAndTheOutputAsItWas) {
  // An output name held by a folder with something in it passes the checks (they only
  // look at the name and the parent) and makes the final rename fail.
  write_file(dir() / "taken.torrent" / "keep", "keep me");
  // The name checks only look at the name and the parent folder, so the rename is what fails, with
  // EISDIR.
  EXPECT_EQ(error_text({at("content.bin"), at("taken.torrent"), {}}),
            "Could not save the torrent file: Is a directory");
  EXPECT_TRUE(temporary_files_in(dir()).empty());
  EXPECT_EQ(read_file(dir() / "taken.torrent" / "keep"), "keep me");
}

// Root ignores permission bits, but not the file size limit: writes past it fail with
// EFBIG, which lets the write steps fail for real.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered, so it can be raised back later. The hard limit stays as it
    // was.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

TEST_F(TorrentCreatorTest, FailedWritesLeaveNoTemporaryFileAndTheOutputAsItWas) {
  // Many long names make a metainfo of several write buffers.
  for (int i = 0; i < 200; ++i) {
    write_file(dir() / "many" / ("a-rather-long-file-name-number-" + std::to_string(i)), "");
  }
  write_file(dir() / "old.torrent", "old output");
  struct Case {
    std::string source;
    rlim_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {at("many"), 4096, "Could not serialize torrent metadata: File too large"},
      {at("content.bin"), 64, "Could not finish writing the torrent file: File too large"},
  };
  for (const auto& c : cases) {
    std::string text;
    {
      FileSizeLimit limit(c.limit);
      text = error_text({c.source, at("old.torrent"), {}});
    }
    EXPECT_EQ(text, c.expected);
    EXPECT_TRUE(temporary_files_in(dir()).empty());
    EXPECT_EQ(read_file(dir() / "old.torrent"), "old output");
  }
}

TEST_F(TorrentCreatorTest, OneThreadAndManyWriteTheSameInfo) {
  for (int i = 0; i < 12; ++i) {
    // Sizes run from 0 to 11 × 700001 bytes. These are not multiples of the piece length, so many
    // pieces span two files, and f0 is empty.
    write_file(dir() / "mixed" / ("f" + std::to_string(i)),
               std::string(i * 700'001, char('a' + i)));
  }
  CreatorOptions one;
  one.hashing_threads = 1;
  CreatorOptions many;
  many.hashing_threads = 6;
  auto& runtime = support::Runtime::shared();
  const auto a = runtime.block_on(make_torrent_file({at("mixed"), at("one.torrent"), {}}, one));
  const auto b = runtime.block_on(make_torrent_file({at("mixed"), at("many.torrent"), {}}, many));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->info_hash, b->info_hash);
  // The comparison starts at the info dictionary, because the creation dates of the two runs can
  // differ.
  const auto info_of = [](const std::string& bytes) { return bytes.substr(bytes.find("4:infod")); };
  EXPECT_EQ(info_of(read_file(dir() / "one.torrent")), info_of(read_file(dir() / "many.torrent")));
}

TEST_F(TorrentCreatorTest, TemporaryFilesLeftByAWriterThatIsGoneAreRemovedAndNothingElse) {
  const std::string uuid = random_uuid_hyphenated();
  const std::vector<std::string> stale = {"out.torrent." + random_uuid_hyphenated() + ".tmp",
                                          "out.torrent." + random_uuid_hyphenated() + ".tmp"};
  for (const auto& name : stale) write_file(dir() / name, "half a torrent");
  // A writer that is alive holds its file locked.
  const std::string held = "out.torrent." + random_uuid_hyphenated() + ".tmp";
  write_file(dir() / held, "being written");
  const int held_fd = ::open((dir() / held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  // An exclusive flock stands in for a live writer. A file held this way must be left alone.
  ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);
  std::string upper = uuid;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string version_one = uuid;
  // Index 14 is the version digit of a hyphenated UUID, after 8 + 1 + 4 + 1 characters, so this
  // name fails the version-4 form.
  version_one[14] = '1';
  const std::vector<std::string> others = {
      "other.torrent." + uuid + ".tmp",       // another output's
      "xout.torrent." + uuid + ".tmp",        // another output's
      "out.torrent.1234.tmp",                 // no UUID
      "out.torrent." + upper + ".tmp",        // not the form this writer makes
      "out.torrent." + version_one + ".tmp",  // nor this
      "out.torrent." + uuid + ".tmp.bak",     // another name
      "out.torrent." + uuid,                  // another name
  };
  for (const auto& name : others) write_file(dir() / name, "someone's");
  const std::string folder_name = "out.torrent." + random_uuid_hyphenated() + ".tmp";
  fs::create_directories(dir() / folder_name);
  const std::string link_name = "out.torrent." + random_uuid_hyphenated() + ".tmp";
  // A link or folder with a matching name is still not a stale file, so it is kept.
  fs::create_symlink(dir() / "content.bin", dir() / link_name);

  const auto result = create({at("content.bin"), at("out.torrent"), {}});
  ASSERT_TRUE(result) << result.error().to_string();
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir() / name)) << name;
  EXPECT_EQ(read_file(dir() / held), "being written");
  for (const auto& name : others) EXPECT_EQ(read_file(dir() / name), "someone's") << name;
  EXPECT_TRUE(fs::is_directory(dir() / folder_name));
  EXPECT_TRUE(fs::is_symlink(dir() / link_name));
  EXPECT_EQ(read_file(dir() / "content.bin"), "some content");
  ::close(held_fd);
  // Once its writer let go, the file is stale too.
  ASSERT_TRUE(create({at("content.bin"), at("out.torrent"), {}}));
  EXPECT_FALSE(fs::exists(dir() / held));
}

TEST_F(TorrentCreatorTest, OutputNamesUpToTheSystemsLimitAreWritten) {
  // The temporary name is 41 bytes longer than the output's; past 214 bytes it would
  // not fit the 255 bytes of a name, and a shorter one is used.
  const std::string two_byte = "\xc3\xa9";  // é
  std::string accented;
  while (accented.size() + two_byte.size() + 8 <= 255) accented += two_byte;
  for (const std::string& name :
       {std::string(214 - 8, 'a') + ".torrent", std::string(215 - 8, 'b') + ".torrent",
        std::string(255 - 8, 'c') + ".torrent", accented + ".torrent"}) {
    SCOPED_TRACE(name.size());
    const std::string output = at(name);
    // What a killed writer of this output left behind, in the shorter form.
    const std::string left = short_temporary_path_for(output, random_uuid_hyphenated(), 255);
    write_file(left, "stale");
    const auto result = create({at("content.bin"), output, {}});
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(read_metainfo(read_file(output))->info_hash, result->info_hash);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(temporary_files_in(dir()).empty());
  }
  // The shorter name keeps to the limit and cuts no character in two.
  const std::string short_one =
      fs::path(short_temporary_path_for(at(accented + ".torrent"), random_uuid_hyphenated(), 255))
          .filename()
          .string();
  EXPECT_LE(short_one.size(), 255u);
  EXPECT_TRUE(support::is_valid_utf8(short_one)) << short_one;
  // The shortened name keeps at least the first 100 bytes of the output name.
  EXPECT_TRUE(short_one.starts_with(accented.substr(0, 100)));
}

TEST_F(TorrentCreatorTest, ContentChangedAfterItWasOpenedIsNoticed) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> change;
    bool noticed;
  };
  const std::vector<Case> cases = {
      {"left alone", [](const fs::path&) {}, false},
      {"read again", [](const fs::path& file) { (void)read_file(file); }, false},
      {"rewritten in place",
       [](const fs::path& file) {
         std::string bytes = read_file(file);
         // Flipping the lowest bit of byte 5 changes the content but keeps the size the same.
         bytes[5] = static_cast<char>(bytes[5] ^ 1);
         const int fd = ::open(file.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
         ::close(fd);
       },
       true},
      {"shrunk", [](const fs::path& file) { fs::resize_file(file, 3); }, true},
      {"replaced",
       [](const fs::path& file) {
         // Renaming a copy over the file keeps both content and size, but the path now leads to
         // another file.
         write_file(file.string() + ".new", read_file(file));
         fs::rename(file.string() + ".new", file);
       },
       true},
      {"removed", [](const fs::path& file) { fs::remove(file); }, true},
  };
  for (const std::size_t threads : {1, 3}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + " with " + std::to_string(threads) + " threads");
      const fs::path folder = dir() / ("case-" + std::to_string(threads) + "-" + c.label);
      write_file(folder / "a", std::string(3 * 1024 * 1024, 'a'));
      write_file(folder / "b", std::string(2 * 1024 * 1024 + 5, 'b'));
      auto content = build_metainfo(folder.string(), {threads, {}});
      ASSERT_TRUE(content) << content.error().to_string();
      ASSERT_EQ(content->stamps.size(), 2u);
      // This waits until changes to b can show before changing it, so the check has something to
      // compare.
      quillbrook::testing::wait_until_changes_show(folder / "b");
      c.change(folder / "b");
      const auto checked = check_content_unchanged(*content);
      // A read alone must not count as a change. Rewrites, shrinking, replacement and removal are
      // all reported naming b.
      EXPECT_EQ(checked ? "unchanged" : checked.error().to_string(),
                c.noticed ? quote_path((folder / "b").string()) + " changed while it was hashed"
                          : "unchanged");
    }
  }
}

TEST_F(TorrentCreatorTest, ASourceRewrittenWhileItIsHashedFailsTheCreation) {
  const fs::path big = dir() / "big.bin";
  // 64 MiB makes the hashing last long enough for the writer's rewrites to fall inside it.
  write_file(big, std::string(64 * 1024 * 1024, 'x'));
  std::atomic<bool> done = false;
  std::atomic<int> writes = 0;
  // Bytes rewritten in place, over and over, until the creation ended or a minute
  // passed: the size never changes.
  std::jthread writer([&] {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (char value = 'y'; !done && std::chrono::steady_clock::now() < until;
         value = value == 'y' ? 'z' : 'y') {
      // The byte at 40 MiB alternates between 'y' and 'z', so every write is a real change while
      // the size stays the same.
      if (::pwrite(fd, &value, 1, 40 * 1024 * 1024) == 1) ++writes;
    }
    ::close(fd);
  });
  struct StopWriter {
    std::atomic<bool>& done;
    ~StopWriter() { done = true; }
  } stop_writer{done};
  // This makes sure rewriting is already under way before hashing begins.
  ASSERT_TRUE(quillbrook::testing::wait_for([&] { return writes > 0; }));
  CreatorOptions one;
  // A single hashing thread reads the file in one pass.
  one.hashing_threads = 1;
  const auto result = support::Runtime::shared().block_on(
      make_torrent_file({big.string(), at("big.torrent"), {}}, one));
  done = true;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "Could not hash the selected content: " + quote_path(big.string()) +
                " changed while it was hashed");
  EXPECT_FALSE(fs::exists(dir() / "big.torrent"));
  EXPECT_TRUE(temporary_files_in(dir()).empty());
}

}  // namespace
}  // namespace quillbrook::torrent_creator
