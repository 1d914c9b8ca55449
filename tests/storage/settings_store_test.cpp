/*
 * Tests the settings store against each test's own sandbox folder. Loading with no file gives the
 * defaults and writes nothing. Saving checks the record, writes it to a temporary file beside
 * settings.json and renames that over the real file. A failed check or write leaves both the file
 * on disk and the record in memory as they were. Loading refuses special files and files over
 * 1048576 bytes. Readers calling get while saves run see only whole records. The fixture supplies
 * the paths, and edited builds records that differ in port, location and appearance.
 */
#include "storage/settings_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/hostile_files.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Each test gets its own sandbox folder from the base class, so the settings paths below never
// clash between tests.
class SettingsStoreTest : public testing::Sandbox {
 protected:
  fs::path settings_path() const { return dir() / "app" / "settings.json"; }
  // Save writes here first; after a successful or refused save the file must be gone.
  fs::path temporary_path() const { return dir() / "app" / "settings.json.tmp"; }

  // Records a test failure and returns null when loading fails, so callers follow it with
  // ASSERT_TRUE.
  std::shared_ptr<SettingsStore> load() {
    auto store = SettingsStore::load(settings_path());
    EXPECT_TRUE(store) << store.error().to_string();
    return store ? *store : nullptr;
  }

  // A download location that can be made (saves refuse one that cannot).
  std::string location(std::string_view name) const { return (dir() / "srv" / name).string(); }

  // Every edited record has Dark appearance, with the port and location as given.
  static Settings edited(std::uint16_t port, std::string location) {
    Settings settings = default_settings();
    settings.listening_port = port;
    settings.download_location = std::move(location);
    settings.appearance = Appearance::Dark;
    return settings;
  }
};

TEST_F(SettingsStoreTest, FirstStartUsesDefaultsAndWritesNothing) {
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get(), default_settings());
  // The missing parent folder shows that loading defaults created nothing.
  EXPECT_FALSE(fs::exists(settings_path().parent_path()));
}

TEST_F(SettingsStoreTest, SavedRecordIsTheFileAndLoadsBackUnchanged) {
  auto store = load();
  ASSERT_TRUE(store);
  // 65535 is the highest port accepted, and the non-ASCII folder name must survive the round trip
  // unchanged.
  const Settings saved = edited(65535, location("Téléchargements"));
  ASSERT_TRUE(store->save(saved));
  EXPECT_EQ(store->get(), saved);
  const std::string text = read_file(settings_path());
  // The file holds exactly the pretty writer's text, with no other wrapping.
  EXPECT_EQ(text, write_settings_pretty_json(saved));
  EXPECT_FALSE(fs::exists(temporary_path()));

  auto reloaded = load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->get(), saved);
  // Saving a loaded record again gives the same bytes, so load and save agree.
  ASSERT_TRUE(reloaded->save(reloaded->get()));
  EXPECT_EQ(read_file(settings_path()), text);
}

TEST_F(SettingsStoreTest, FailedChecksLeaveFileAndRecordUnchanged) {
  auto store = load();
  ASSERT_TRUE(store);
  const Settings first = edited(5000, location("first"));
  ASSERT_TRUE(store->save(first));
  const std::string text = read_file(settings_path());

  // The port is checked before the location: port 0 with a relative location still reports the
  // port. An empty location counts as not absolute.
  const struct {
    Settings settings;
    std::string message;
  } cases[] = {
      {edited(0, location("other")), "Listening port must be between 1 and 65535"},
      {edited(0, "relative"), "Listening port must be between 1 and 65535"},
      {edited(6000, "relative/folder"), "Download location must be absolute"},
      {edited(6000, ""), "Download location must be absolute"},
  };
  for (const auto& c : cases) {
    auto saved = store->save(c.settings);
    ASSERT_FALSE(saved) << c.message;
    EXPECT_EQ(saved.error().to_string(), c.message);
    EXPECT_EQ(store->get(), first);
    EXPECT_EQ(read_file(settings_path()), text);
    // No temporary file is left either, so the checks ran before anything was written.
    EXPECT_FALSE(fs::exists(temporary_path()));
  }
}

// Save tries the location without making anything, and reports the system's text for a location
// that could never be made.
TEST_F(SettingsStoreTest, ADownloadLocationThatCanNeverBeMadeIsRefusedWithTheSystemsText) {
  auto store = load();
  ASSERT_TRUE(store);
  const Settings first = edited(5000, location("first"));
  ASSERT_TRUE(store->save(first));
  const std::string text = read_file(settings_path());
  write_file(dir() / "a-file", "x");
  fs::create_directories(dir() / "read-only");
  fs::permissions(dir() / "read-only", fs::perms::owner_read | fs::perms::owner_exec);

  // 256 bytes is one more than the longest name a Linux file system allows in one path component.
  const std::string long_name(256, 'n');
  struct Case {
    std::string location;
    std::string message;
  };
  std::vector<Case> cases = {
      {location(long_name), "File name too long"},
      {location("deeper/" + long_name + "/below"), "File name too long"},
      {"/etc/passwd/sub", "Not a directory"},
      {(dir() / "a-file").string(), "Not a directory"},
      {location("x") + std::string(1, '\0') + "y", "Invalid argument"},
  };
  // Root ignores permission bits.
  if (::geteuid() != 0)
    cases.push_back({(dir() / "read-only" / "x").string(), "Permission denied"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto saved = store->save(edited(6000, c.location));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), c.message);
    EXPECT_EQ(store->get(), first);
    EXPECT_EQ(read_file(settings_path()), text);
  }
  // Nothing is made by a check, and a name of 255 bytes fits.
  EXPECT_FALSE(fs::exists(dir() / "srv" / "deeper"));
  // A component of exactly 255 bytes passes, and the save still makes no folder.
  ASSERT_TRUE(store->save(edited(6000, location("new/" + std::string(255, 'n')))));
  EXPECT_FALSE(fs::exists(dir() / "srv" / "new"));
}

TEST_F(SettingsStoreTest, SaveRecreatesAMissingFolder) {
  auto store = load();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->save(edited(7000, location("a"))));
  // Removing the app folder after a save; the next save must make it again.
  fs::remove_all(settings_path().parent_path());
  const Settings second = edited(7001, location("b"));
  ASSERT_TRUE(store->save(second));
  EXPECT_EQ(read_file(settings_path()), write_settings_pretty_json(second));
}

TEST_F(SettingsStoreTest, FolderThatCannotBeCreatedFailsWithTheSystemText) {
  // A file where the app folder belongs: load still gives defaults, and only save hits the
  // obstacle.
  write_file(dir() / "app", "a file where the folder should be");
  auto store = load();
  ASSERT_TRUE(store);
  auto saved = store->save(edited(7000, location("a")));
  ASSERT_FALSE(saved);
  // A single message: the system text, with no prefix of the store's own.
  EXPECT_EQ(saved.error().messages().size(), 1u);
  EXPECT_EQ(saved.error().to_string(), "Not a directory");
  EXPECT_EQ(store->get(), default_settings());
}

TEST_F(SettingsStoreTest, FailedRenameKeepsOldRecordAndLeavesTheNewOneInTheTemporaryFile) {
  auto store = load();
  ASSERT_TRUE(store);
  const Settings old_record = store->get();
  // A folder that is not empty cannot be replaced by a file.
  write_file(settings_path() / "keep", "x");
  const Settings next = edited(8000, location("next"));
  auto saved = store->save(next);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "Is a directory");
  // The new record stays in the temporary file while the real file and the record in memory keep
  // the old one.
  EXPECT_EQ(read_file(temporary_path()), write_settings_pretty_json(next));
  EXPECT_EQ(store->get(), old_record);

  // Loading now fails: the store prefixes the system text with its own message.
  auto reloaded = SettingsStore::load(settings_path());
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().to_string(), "Could not read settings: Is a directory");

  // Once the obstacle is gone, the next save replaces both files.
  fs::remove_all(settings_path());
  ASSERT_TRUE(store->save(next));
  EXPECT_EQ(read_file(settings_path()), write_settings_pretty_json(next));
  EXPECT_FALSE(fs::exists(temporary_path()));
  EXPECT_EQ(store->get(), next);
}

// Load accepts values that save would refuse, and a missing defaultClientPromptDismissed field,
// without rewriting the file.
TEST_F(SettingsStoreTest, LoadTakesTheFileAsItIs) {
  // Port 0 and a relative folder are not judged at load; a file without
  // defaultClientPromptDismissed loads with it false and stays as it is on disk.
  const std::string text = R"({"downloadLocation":"rel","askWhereToSave":true,"launchAtLogin":false,
    "continueInBackground":true,"completionNotifications":false,"confirmRemove":true,
    "confirmDeleteFiles":true,"downloadLimitKbps":0,"uploadLimitKbps":0,"listeningPort":0,
    "incomingConnections":true,"appearance":"light"})";
  write_file(settings_path(), text);
  auto store = load();
  ASSERT_TRUE(store);
  const Settings loaded = store->get();
  EXPECT_EQ(loaded.listening_port, 0);
  EXPECT_EQ(loaded.download_location, "rel");
  EXPECT_FALSE(loaded.default_client_prompt_dismissed);
  EXPECT_FALSE(loaded.completion_notifications);
  EXPECT_EQ(read_file(settings_path()), text);
}

// ends_in_time guards against a read that never ends on a FIFO or /dev/zero; load must refuse them
// before reading. Exactly 1 << 20 (1048576) bytes of spaces is read whole and fails in the parser
// at column 1048576, while one byte more is refused before parsing.
TEST_F(SettingsStoreTest, LoadRefusesAtOnceWhatIsNotARegularFileOrPastTheLimit) {
  const struct {
    const char* name;
    void (*make)(const fs::path&);
    std::vector<std::string> chain;
  } cases[] = {
      {"fifo", testing::make_fifo, {"Could not read settings", "Not a regular file"}},
      {"dev-zero", testing::link_to_dev_zero, {"Could not read settings", "Not a regular file"}},
      // White space alone: read whole, then refused as text.
      {"at-limit",
       [](const fs::path& path) { write_file(path, std::string(1 << 20, ' ')); },
       {"Settings file is invalid", "EOF while parsing a value at line 1 column 1048576"}},
      {"over-limit",
       [](const fs::path& path) { write_file(path, std::string((1 << 20) + 1, ' ')); },
       {"Could not read settings", "File is larger than 1048576 bytes"}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty app folder.
    fs::remove_all(settings_path().parent_path());
    c.make(settings_path());
    // Starts as a failure, so a load that never finishes is not mistaken for a success.
    support::Result<std::shared_ptr<SettingsStore>> store = support::fail("not loaded");
    EXPECT_TRUE(testing::ends_in_time([&] { store = SettingsStore::load(settings_path()); },
                                      settings_path()))
        << c.name;
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().messages(), c.chain) << c.name;
  }
}

TEST_F(SettingsStoreTest, InvalidFileFailsWithTheReadersMessage) {
  write_file(settings_path(), "{\n  \"downloadLocation\": \"/x\"\n}");
  auto store = SettingsStore::load(settings_path());
  ASSERT_FALSE(store);
  // The parser's message, with its line and column, follows the store's own message in the chain.
  EXPECT_EQ(store.error().messages(),
            (std::vector<std::string>{"Settings file is invalid",
                                      "missing field `askWhereToSave` at line 3 column 1"}));
}

// Three readers spin on get while 50 saves alternate between b and a, starting with b for i = 0.
// The last save, at i = 49, is a, which is what the final check expects. torn counts any record
// that equals neither.
TEST_F(SettingsStoreTest, ReadersSeeTheOldOrTheNewRecordWhole) {
  auto store = load();
  ASSERT_TRUE(store);
  const Settings a = edited(1111, location("a"));
  const Settings b = edited(2222, location("b"));
  ASSERT_TRUE(store->save(a));
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const Settings seen = store->get();
        if (seen != a && seen != b) ++torn;
      }
    });
  }
  // EXPECT, not ASSERT: the readers must be stopped and joined whatever happens.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(store->save(i % 2 ? a : b));
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(store->get(), a);
}

}  // namespace
}  // namespace quillbrook::storage
