/*
 * Tests the session database's JSON text and its file store. The text tests check the exact
 * compact text of a sample with edge values and its round trip. The file tests check saving
 * through session.json.tmp, loading a missing folder as empty, and the full message chain for bad
 * text, a folder, special files and text that is not UTF-8. Each call to sample() builds a fresh
 * copy, so a test that changes one copy can still compare against the original.
 */
#include "engine/session_database.hpp"

#include <gtest/gtest.h>

#include "test_support/hostile_files.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::engine {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Two 40-character hashes, one repeated letter and one mixed, so that the two records differ in
// every field.
const std::string kHashA(40, 'a');
const std::string kHashB = "0123456789abcdef0123456789abcdef01234567";

SessionDatabase sample() {
  SessionDatabase database;
  // Id 7 has one tracker and no file selection, which is written as null, and is not paused.
  database.torrents[7] = {kHashA, {"udp://t.example:80/announce"}, "/srv/dl", std::nullopt, false};
  // The largest uint64 id checks that keys are written and read as full 64-bit decimals. The
  // folder mixes non-ASCII UTF-8 and quotation marks: only the quotation marks are escaped, and
  // the other bytes appear as they are.
  database.torrents[18446744073709551615u] = {
      kHashB, {}, "/srv/Téléchargements \"x\"", std::vector<std::uint64_t>{0, 3}, true};
  return database;
}

class SessionDatabaseTest : public testing::Sandbox {};

TEST_F(SessionDatabaseTest, WritesCompactTextAndReadsItBack) {
  const std::string text = write_session_database_json(sample());
  // Key "7" comes before "18446744073709551615", so ids are ordered by number, not as strings.
  // Fields appear in record order (info_hash, trackers, output_folder, only_files, is_paused), not
  // in alphabetical order.
  EXPECT_EQ(text,
            R"({"torrents":{"7":{"info_hash":")" + kHashA +
                R"(","trackers":["udp://t.example:80/announce"],"output_folder":"/srv/dl",)"
                R"("only_files":null,"is_paused":false},"18446744073709551615":{"info_hash":")" +
                kHashB +
                R"(","trackers":[],"output_folder":"/srv/Téléchargements \"x\"",)"
                R"("only_files":[0,3],"is_paused":true}}})");
  auto read = read_session_database_json(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, sample());
  // A default-constructed database still writes the torrents object, empty.
  EXPECT_EQ(write_session_database_json({}), R"({"torrents":{}})");
}

TEST_F(SessionDatabaseTest, SavesThroughATemporaryFileAndLoadsBack) {
  ASSERT_TRUE(save_session_database(dir(), sample()));
  EXPECT_EQ(read_file(dir() / "session.json"), write_session_database_json(sample()));
  // The temporary file is gone once a save succeeds.
  EXPECT_FALSE(fs::exists(dir() / "session.json.tmp"));
  auto loaded = load_session_database(dir());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, sample());

  // Saving a smaller database replaces the whole file, so the erased id does not come back on
  // load.
  SessionDatabase fewer = sample();
  fewer.torrents.erase(7);
  ASSERT_TRUE(save_session_database(dir(), fewer));
  EXPECT_EQ(*load_session_database(dir()), fewer);
}

TEST_F(SessionDatabaseTest, AbsentFileIsAnEmptyDatabase) {
  auto loaded = load_session_database(dir() / "no-such-folder");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(loaded->torrents.empty());
  // Loading from a missing folder does not create it.
  EXPECT_FALSE(fs::exists(dir() / "no-such-folder"));
}

TEST_F(SessionDatabaseTest, UnreadableOrInvalidFileFailsTheLoad) {
  const std::string store = "error initializing session persistence store";
  const std::string invalid = "error deserializing session database";
  const std::string one =
      R"({"info_hash":"h","trackers":[],"output_folder":"/d","only_files":null,"is_paused":false})";
  // Each case gives the file text and the expected messages, outermost first. The column is where
  // the parser stopped: empty text fails at column 0, and "{" fails at column 1, after its only
  // character.
  const struct {
    std::string text;
    std::vector<std::string> chain;
  } cases[] = {
      {"", {store, invalid, "EOF while parsing a value at line 1 column 0"}},
      {"{", {store, invalid, "EOF while parsing an object at line 1 column 1"}},
      {R"({"torrents":[]})",
       {store, invalid, "invalid type: sequence, expected a map at line 1 column 12"}},
      {R"({"torrents":{"x7":)" + one + "}}",
       {store, invalid, "invalid value: string \"x7\", expected u64 at line 1 column 18"}},
      {R"({"torrents":{"7":{"info_hash":"h","trackers":[],"output_folder":"/d","is_paused":false}}})",
       {store, invalid, "missing field `only_files` at line 1 column 87"}},
      {R"({"torrents":{"7":)" + one + "}} x",
       {store, invalid, "trailing characters at line 1 column 109"}},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same session.json.
    write_file(dir() / "session.json", c.text);
    auto loaded = load_session_database(dir());
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().messages(), c.chain) << c.text;
  }

  // A folder where the file should be cannot be read; the path is quoted with its
  // quotation marks and reverse solidi escaped.
  const fs::path folder = dir() / "a\"b\\c";
  // Creating directories with the file's own name leaves a folder where session.json should be.
  fs::create_directories(folder / "session.json");
  auto loaded = load_session_database(folder);
  ASSERT_FALSE(loaded);
  // In the quoted path, each quotation mark becomes \" and each reverse solidus becomes \\.
  EXPECT_EQ(
      loaded.error().messages(),
      (std::vector<std::string>{
          store, "error opening session file \"" + dir().string() + "/a\\\"b\\\\c/session.json\"",
          "Is a directory"}));
}

// What stands in place of the file is refused at once, whatever it is.
TEST_F(SessionDatabaseTest, AFifoOrADeviceInPlaceOfTheFileFailsTheLoadAtOnce) {
  for (const auto& c : testing::kHostileFiles) {
    // Each kind of special file gets its own folder, so the cases do not clash.
    const fs::path folder = dir() / c.name;
    c.make(folder / "session.json");
    // The result starts as a failure, so if the load never runs to completion the checks below
    // still see no database.
    support::Result<SessionDatabase> loaded = support::fail("not loaded");
    // The load must finish within ends_in_time's limit for this path, so a special file such as a
    // FIFO must be refused without blocking.
    EXPECT_TRUE(testing::ends_in_time([&] { loaded = load_session_database(folder); },
                                      folder / "session.json"))
        << c.name;
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().messages(),
              (std::vector<std::string>{
                  "error initializing session persistence store",
                  "error opening session file \"" + (folder / "session.json").string() + "\"",
                  "Not a regular file"}))
        << c.name;
  }
}

TEST_F(SessionDatabaseTest, TextThatIsNotUtf8IsNotStored) {
  ASSERT_TRUE(save_session_database(dir(), sample()));
  SessionDatabase bad = sample();
  // A single byte that is not valid UTF-8.
  bad.torrents[7].output_folder = "/srv/\xff";
  auto saved = save_session_database(dir(), bad);
  ASSERT_FALSE(saved);
  // A refused save leaves the previously saved file untouched.
  EXPECT_EQ(read_file(dir() / "session.json"), write_session_database_json(sample()));
}

}  // namespace
}  // namespace quillbrook::engine
