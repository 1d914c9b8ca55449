// Start-up of the whole native half as a process (the test host), with its
// folders in a sandbox: the exit code and standard error of a failed setup, and
// what a successful start leaves on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "app/host_fixture.hpp"
#include "app/host_process.hpp"
#include "engine/engine_fixtures.hpp"
#include "engine/peer_processes.hpp"
#include "test_support/hostile_files.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::app {
namespace {

namespace fs = std::filesystem;
using testing::HostProcess;

class TestHostStartTest : public testing::Sandbox {
 protected:
  fs::path app_data() const { return dir() / "data" / "com.quillbrook.client"; }
};

TEST_F(TestHostStartTest, AnInvalidSettingsFileEndsWithExitCode101AndStaysUntouched) {
  const std::string invalid = "{\"downloadLocation\": \"/tmp\", ";
  testing::write_file(app_data() / "settings.json", invalid);
  HostProcess host(dir());
  EXPECT_EQ(host.wait_for_exit(), 101);
  EXPECT_EQ(host.standard_error(),
            "Failed to setup app: error encountered during setup hook: "
            "Settings file is invalid\n");
  EXPECT_EQ(host.standard_output(), "");
  EXPECT_EQ(testing::read_file(app_data() / "settings.json"), invalid);
}

// In place of "settings.json", a FIFO that nobody writes or a link to a device without
// end ends start-up at once with the read failure, instead of holding the instance
// lock while the host waits for a writer or reads until its memory runs out.
TEST_F(TestHostStartTest, ASettingsFileThatIsNotARegularFileEndsStartUpAtOnce) {
  for (const auto& c : testing::kHostileFiles) {
    fs::remove_all(app_data());
    const fs::path settings = app_data() / "settings.json";
    c.make(settings);
    HostProcess host(dir());
    const auto code = host.wait_for_exit(std::chrono::seconds(20));
    // A host still held by the FIFO is let go, so that it ends by itself.
    if (!code) testing::release_fifo_readers(settings);
    EXPECT_EQ(code, 101) << c.name;
    EXPECT_EQ(host.standard_error(),
              "Failed to setup app: error encountered during setup hook: "
              "Could not read settings\n")
        << c.name;
  }
}

TEST_F(TestHostStartTest, WithoutASettingsFileTheDefaultsServeAndNoFileIsWritten) {
  HostProcess host(dir());
  ASSERT_TRUE(host.wait_until_ready()) << host.standard_error();
  EXPECT_TRUE(host.standard_output().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(fs::is_directory(app_data()));
  EXPECT_FALSE(fs::exists(app_data() / "settings.json"));
  host.stop();
}

// Whether the process ignores the signal, from the SigIgn mask in /proc.
bool ignores_signal(pid_t pid, int signal) {
  const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigIgn:\t");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return (mask >> (signal - 1)) & 1;
}

// A media client that goes away mid-response must not end the host with SIGPIPE.
TEST_F(TestHostStartTest, TheHostIgnoresSigpipe) {
  HostProcess host(dir());
  ASSERT_TRUE(host.wait_until_ready()) << host.standard_error();
  EXPECT_TRUE(ignores_signal(host.pid(), SIGPIPE));
  host.stop();
}

TEST_F(TestHostStartTest, AMissingDownloadFolderIsCreatedWithItsParents) {
  const fs::path downloads = dir() / "deep" / "down" / "loads";
  testing::write_file(
      app_data() / "settings.json",
      R"({"downloadLocation":")" + downloads.string() +
          R"(","askWhereToSave":true,"launchAtLogin":false,"continueInBackground":true,)"
          R"("completionNotifications":true,"confirmRemove":true,"confirmDeleteFiles":true,)"
          R"("downloadLimitKbps":0,"uploadLimitKbps":0,"listeningPort":)" +
          std::to_string(30000 + ::getpid() % 20000) +
          R"(,"incomingConnections":true,"appearance":"system"})");
  HostProcess host(dir());
  ASSERT_TRUE(host.wait_until_ready()) << host.standard_error();
  EXPECT_TRUE(fs::is_directory(downloads));
  host.stop();
}

class TestHostPageTest : public testing::HostTest {};

TEST_F(TestHostPageTest, ADownloadFolderThatCannotBeMadeStopsNoStartAndThePageHearsWhy) {
  storage::Settings chosen = settings(testing::free_port());
  chosen.download_location = (dir() / std::string(300, 'n') / "downloads").string();
  write_settings(chosen);
  auto bridge = start();
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->listen("quillbrook://engine-error"));
  EXPECT_EQ(bridge->next_event("quillbrook://engine-error", std::chrono::seconds(10)),
            Json("Could not create the download folder: File name too long"));
  EXPECT_EQ(call(*bridge, "get_settings")["downloadLocation"], chosen.download_location);
}

TEST_F(TestHostPageTest, TheDataAndCacheFoldersAndTheirFilesAreTheUsersAlone) {
  // A umask that lets everyone read, as most desktops have, and a data folder that an
  // earlier version left open to every user.
  const testing::ScopedUmask umask(022);
  write_settings(settings(testing::free_port()));
  ::chmod(app_data().c_str(), 0755);
  ::chmod((app_data() / "settings.json").c_str(), 0644);
  testing::write_content(dir() / "content" / "Item", {{"a.bin", 50000}});
  testing::write_file(dir() / "item.torrent",
                      testing::make_torrent_bytes(dir() / "content" / "Item"));
  auto bridge = start();
  ASSERT_TRUE(bridge);
  ASSERT_EQ(add_file(*bridge, dir() / "item.torrent", dir() / "content"), 1u);
  const Json current = call(*bridge, "get_settings");
  call(*bridge, "save_settings", {{"settings", current}});

  const std::string hash = call(*bridge, "torrent_details", {{"id", 1}})["info_hash"];
  for (const auto& [path, mode] : std::vector<std::pair<fs::path, unsigned>>{
           {app_data(), 0700},
           {dir() / "cache" / "com.quillbrook.client", 0700},
           {session(), 0700},
           {app_data() / "settings.json", 0600},
           {session() / "session.json", 0600},
           {session() / (hash + ".torrent"), 0600},
       }) {
    EXPECT_EQ(testing::mode_of(path), mode) << path;
  }
  // Folders that are not the program's own are left as they were.
  EXPECT_EQ(testing::mode_of(dir() / "data"), 0755u);
  EXPECT_EQ(testing::mode_of(downloads()), 0755u);
}

}  // namespace
}  // namespace quillbrook::app
