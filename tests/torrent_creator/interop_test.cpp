// Files made by the creator in the hands of other implementations: two Debian
// programs read them with the same info hash, pieces and files, and a libtorrent
// session checks the content against the hashes and seeds it to a second session
// over TCP on 127.0.0.1.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/runtime.hpp"
#include "test_support/loopback_settings.hpp"
#include "test_support/sandbox.hpp"
#include "torrent_creator/torrent_creator.hpp"

// Needed to hand this process's environment to posix_spawnp, so the child finds programs through
// the same PATH.
extern char** environ;

namespace quillbrook::torrent_creator {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using quillbrook::testing::read_file;
using quillbrook::testing::Sandbox;
using quillbrook::testing::wait_for;
using quillbrook::testing::write_file;

// Runs a program (bounded by `timeout`) and answers its standard output, or nullopt
// when it cannot be started or fails.
std::optional<std::string> run_program(std::vector<std::string> args) {
  // Every program runs under timeout 60, which is the program actually spawned, so a hung tool
  // ends as a failure instead of blocking the test.
  args.insert(args.begin(), {"timeout", "60"});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to the pipe's write end and it closes its copy of the read
  // end; standard error is not captured.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  // The parent closed its write end first, so the read loop sees end of file once the child's copy
  // is gone too.
  if (spawned == 0) {
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      out.append(buffer, got);
  }
  ::close(pipe_fds[0]);
  // Checked only after the read end is closed, so a failed spawn leaves neither descriptor open.
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Any nonzero exit counts as a failure, including the status timeout gives when it had to stop
  // the program.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool have_program(const std::string& name) {
  // command -v exits nonzero when the name is not found, which run_program turns into nullopt.
  return run_program({"sh", "-c", "command -v " + name}).has_value();
}

class InteropTest : public Sandbox {
 protected:
  // A folder whose pieces cross file boundaries, with a nested file and an empty one.
  void make_content() {
    // 3 MiB plus 5 bytes, so the 2 MiB pieces do not line up with the file ends.
    write_file(dir() / "pack" / "big.bin", std::string(3 * 1024 * 1024 + 5, 'b'));
    write_file(dir() / "pack" / "nested" / "small.txt", "small file\n");
    write_file(dir() / "pack" / "empty", "");
    // The bytes vary with both the index and the 4 KiB block number, so this content is not one
    // repeated byte like big.bin.
    std::string varied(2 * 1024 * 1024 + 333, '\0');
    for (std::size_t i = 0; i < varied.size(); ++i)
      varied[i] = static_cast<char>(i * 31 + i / 4096);
    write_file(dir() / "pack" / "nested" / "varied.bin", varied);
  }
  CreateTorrentResult create_torrent() {
    // block_on runs the asynchronous creator on the shared runtime and waits. The pack folder goes
    // in and pack.torrent comes out beside it, with one udp tracker on 127.0.0.1.
    auto result = support::Runtime::shared().block_on(make_torrent_file(
        {(dir() / "pack").string(), (dir() / "pack.torrent").string(), {"udp://127.0.0.1:9/x"}}));
    EXPECT_TRUE(result) << result.error().to_string();
    // On failure the test goes on with an empty result; the EXPECT above has already marked it
    // failed.
    return result ? *result : CreateTorrentResult{};
  }
  // The content's files in walk order, as "pack/..." with their lengths.
  std::vector<std::pair<std::string, std::uint64_t>> files_of(const lt::torrent_info& info) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto index : info.files().file_range()) {
      out.emplace_back(info.files().file_path(index), info.files().file_size(index));
    }
    return out;
  }
};

TEST_F(InteropTest, Aria2AndTransmissionReadTheSameTorrent) {
  if (!have_program("aria2c") || !have_program("transmission-show")) {
    GTEST_SKIP() << "aria2c or transmission-show is not installed";
  }
  make_content();
  const auto result = create_torrent();
  const lt::torrent_info ours((dir() / "pack.torrent").string());
  const auto expected_files = files_of(ours);
  // Four files, the empty one included.
  ASSERT_EQ(expected_files.size(), 4u);

  const auto aria = run_program({"aria2c", "--show-files", (dir() / "pack.torrent").string()});
  ASSERT_TRUE(aria);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(*aria, match, std::regex("Info Hash: ([0-9a-f]{40})"))) << *aria;
  EXPECT_EQ(match[1], result.info_hash);
  ASSERT_TRUE(std::regex_search(*aria, match, std::regex("The Number of Pieces: (\\d+)")));
  // 3,145,733 + 11 + 0 + 2,097,485 = 5,243,229 bytes, which needs 3 pieces of 2,097,152 bytes.
  EXPECT_EQ(std::stoul(match[1]), 3u);  // 5 MiB and a bit, in 2 MiB pieces
  // "  1|./pack/big.bin" followed by "   |3.0MiB (3,145,733)".
  std::vector<std::pair<std::string, std::uint64_t>> aria_files;
  // Group 1 is the path after "./" and group 2 the byte count in parentheses, whose commas are
  // removed below.
  const std::regex file_line(R"(\d+\|\./(.+)\n\s*\|.*\(([\d,]+)\))");
  for (auto it = std::sregex_iterator(aria->begin(), aria->end(), file_line);
       it != std::sregex_iterator(); ++it) {
    std::string digits = (*it)[2];
    std::erase(digits, ',');
    aria_files.emplace_back((*it)[1], std::stoull(digits));
  }
  EXPECT_EQ(aria_files, expected_files);

  const auto shown = run_program({"transmission-show", "-u", (dir() / "pack.torrent").string()});
  ASSERT_TRUE(shown);
  ASSERT_TRUE(std::regex_search(*shown, match, std::regex("Hash: ([0-9a-f]{40})"))) << *shown;
  EXPECT_EQ(match[1], result.info_hash);
  ASSERT_TRUE(std::regex_search(*shown, match, std::regex("Piece Count: (\\d+)")));
  EXPECT_EQ(std::stoul(match[1]), 3u);
  ASSERT_TRUE(std::regex_search(*shown, match, std::regex("Created by: (.*)")));
  EXPECT_EQ(match[1], "Quillbrook Client 0.1.7");
  std::vector<std::string> shown_files;
  // Only the text after the FILES heading is searched, so paths elsewhere in the output do not
  // match.
  const std::string listing = shown->substr(shown->find("FILES"));
  const std::regex shown_line(R"(\n  (pack/.+) \([^)]*\))");
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), shown_line);
       it != std::sregex_iterator(); ++it) {
    shown_files.push_back((*it)[1]);
  }
  std::vector<std::string> expected_names;
  for (const auto& [name, size] : expected_files) expected_names.push_back(name);
  EXPECT_EQ(shown_files, expected_names);
}

lt::settings_pack quiet_session_settings() {
  lt::settings_pack pack = testing::quiet_loopback_settings();
  // Only error alerts are queued, since the alerts are never read here.
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::error);
  return pack;
}

TEST_F(InteropTest, ALibtorrentSessionSeedsItToAnother) {
  make_content();
  create_torrent();
  const auto info = std::make_shared<lt::torrent_info>((dir() / "pack.torrent").string());

  lt::session seeder{lt::session_params{quiet_session_settings()}};
  lt::session leecher{lt::session_params{quiet_session_settings()}};

  // The seeder checks the files on disk against our piece hashes: only a torrent whose
  // hashes are right becomes a seed.
  lt::add_torrent_params seed_params;
  seed_params.ti = info;
  seed_params.save_path = dir().string();
  // Without auto-management and pausing, the torrent starts checking at once instead of waiting in
  // a queue.
  seed_params.flags &= ~lt::torrent_flags::auto_managed;
  seed_params.flags &= ~lt::torrent_flags::paused;
  const lt::torrent_handle seed = seeder.add_torrent(seed_params);
  // Seeding means every piece on disk matched the hashes in the created torrent file.
  ASSERT_TRUE(wait_for([&] { return seed.status().is_seeding; }, std::chrono::seconds(30)));

  const fs::path download = dir() / "download";
  fs::create_directories(download);
  lt::add_torrent_params get_params;
  get_params.ti = info;
  get_params.save_path = download.string();
  get_params.flags &= ~lt::torrent_flags::auto_managed;
  get_params.flags &= ~lt::torrent_flags::paused;
  const lt::torrent_handle get = leecher.add_torrent(get_params);
  // The leecher first checks its empty download folder; the seeder is added as a peer only once
  // that check is over.
  ASSERT_TRUE(wait_for([&] { return get.status().state != lt::torrent_status::checking_files; },
                       std::chrono::seconds(30)));
  // The seeder listens on a port the system picked, so the port is read back here.
  get.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), seeder.listen_port()));
  // Seeding on the leecher side means it holds every piece and each one passed the hash check.
  ASSERT_TRUE(wait_for([&] { return get.status().is_seeding; }, std::chrono::seconds(60)))
      << "progress " << get.status().progress;

  for (const auto index : info->files().file_range()) {
    const std::string path = info->files().file_path(index);
    // Compares each file byte for byte, with paths relative to the save folders, such as
    // pack/nested/small.txt.
    EXPECT_EQ(read_file(download / path), read_file(dir() / path)) << path;
  }
}

}  // namespace
}  // namespace quillbrook::torrent_creator
