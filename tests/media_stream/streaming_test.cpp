// A file of a torrent served over HTTP while it downloads from a libtorrent seeder on
// loopback, with curl as the client.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fixtures.hpp"
#include "media_stream/server.hpp"
#include "test_support/sandbox.hpp"

extern char** environ;

namespace quillbrook::media_stream {
namespace {

namespace fs = std::filesystem;
using quillbrook::testing::run;

// curl's exit status, or -1 when it did not end within the time allowed (it is then
// ended). `on_wait` runs about every 100 ms while curl runs.
int run_curl(const std::vector<std::string>& arguments, const std::function<void()>& on_wait) {
  std::vector<std::string> argv_text = {"curl"};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  for (int i = 0; i < 900; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    on_wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

class StreamingWhileDownloadingTest : public quillbrook::testing::Sandbox {};

TEST_F(StreamingWhileDownloadingTest, ARangeNotYetDownloadedIsServedOnceItsPiecesArrive) {
  constexpr std::size_t kFileBytes = 24 * 1024 * 1024 + 123;
  quillbrook::testing::write_content(dir() / "source/Film", {{"film.mp4", kFileBytes}});
  const std::string torrent = quillbrook::testing::make_torrent_bytes(dir() / "source/Film");
  quillbrook::testing::write_file(dir() / "film.torrent", torrent);
  const std::string source = quillbrook::testing::read_file(dir() / "source/Film/film.mp4");

  auto adapter = run(engine::start_engine(
      quillbrook::testing::quiet_options(dir() / "downloads", dir() / "session"),
      start_media_server));
  ASSERT_TRUE(adapter) << adapter.error().to_string();
  const auto engine = *adapter;
  auto added =
      run(engine->add_torrent({{engine::TorrentSourceKind::File, (dir() / "film.torrent").string()},
                               (dir() / "downloads").string(),
                               {0}}));
  ASSERT_TRUE(added) << added.error().to_string();
  const std::uint64_t id = (*added)["id"];
  auto url = engine->media_stream_url(id, 0);
  ASSERT_TRUE(url) << url.error().to_string();

  // The seeder uploads slowly and is not yet connected: nothing of the file is there
  // when curl asks for a range in its middle.
  quillbrook::testing::Seeder seeder(torrent, dir() / "source");
  seeder.handle().set_upload_limit(1024 * 1024);
  const std::uint64_t first = 11 * 1024 * 1024 + 777;
  const std::uint64_t last = first + 512 * 1024 - 1;
  int waits = 0;
  const int status =
      run_curl({"--silent", "--show-error", "--max-time", "80", "--range",
                std::to_string(first) + "-" + std::to_string(last), "--dump-header",
                (dir() / "headers").string(), "--output", (dir() / "body").string(), *url},
               [&] {
                 if (waits++ % 10 == 3) seeder.connect_to(engine->engine_session()->listen_port());
               });
  if (status != 0) {
    auto listed = run(engine->list_torrents());
    ADD_FAILURE() << "curl ended with " << status << "; the torrent: "
                  << (listed ? quillbrook::testing::find_item(*listed, id).dump()
                             : listed.error().to_string());
    return;
  }
  const std::string headers = quillbrook::testing::read_file(dir() / "headers");
  EXPECT_TRUE(headers.starts_with("HTTP/1.1 206 Partial Content\r\n")) << headers;
  EXPECT_NE(headers.find("Content-Range: bytes " + std::to_string(first) + "-" +
                         std::to_string(last) + "/" + std::to_string(kFileBytes) + "\r\n"),
            std::string::npos)
      << headers;
  EXPECT_NE(headers.find("Content-Type: video/mp4\r\n"), std::string::npos) << headers;
  const std::string body = quillbrook::testing::read_file(dir() / "body");
  EXPECT_EQ(body.size(), last - first + 1);
  EXPECT_TRUE(body == source.substr(first, last - first + 1));

  // Served while downloading: at the seeder's pace the whole file takes about 24 s.
  auto list = run(engine->list_torrents());
  ASSERT_TRUE(list);
  EXPECT_EQ(quillbrook::testing::find_item(*list, id)["stats"]["finished"], false);
}

}  // namespace
}  // namespace quillbrook::media_stream
