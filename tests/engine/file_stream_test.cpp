// Files of a torrent read as streams while they download from a seeder on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/engine_fixtures.hpp"
#include "engine/session_database.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::engine {
namespace {

namespace fs = std::filesystem;
using testing::run;

class FileStreamTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    testing::write_content(dir() / "source/Film",
                           {{"film.mkv", 900 * 1024 + 11}, {"notes.txt", 40 * 1024}});
    torrent_ = testing::make_torrent_bytes(dir() / "source/Film");
    testing::write_file(dir() / "film.torrent", torrent_);
    auto adapter =
        testing::start_quiet_engine(testing::quiet_options(dir() / "downloads", dir() / "session"));
    ASSERT_TRUE(adapter) << adapter.error().to_string();
    adapter_ = *adapter;
  }

  std::uint64_t index_of(const Json& files, const std::string& name) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i]["name"] == name) return i;
    }
    ADD_FAILURE() << name;
    return 0;
  }

  std::string torrent_;
  std::shared_ptr<EngineAdapter> adapter_;
};

// Keeps dialling the engine from the seeder until stopped.
class Dialler {
 public:
  Dialler(testing::Seeder& seeder, std::uint16_t port)
      : thread_([this, &seeder, port] {
          for (int i = 0; i < 600 && !stop_; ++i) {
            if (i % 10 == 0) seeder.connect_to(port);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~Dialler() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(FileStreamTest, ReadsAnUnchosenFileAsItsPiecesArrive) {
  testing::Seeder seeder(torrent_, dir() / "source");
  const commands::TorrentSource source{commands::TorrentSourceKind::File,
                                       (dir() / "film.torrent").string()};
  auto inspected = run(adapter_->inspect_torrent(source, (dir() / "downloads").string()));
  ASSERT_TRUE(inspected);
  const std::uint64_t notes = index_of((*inspected)["details"]["files"], "notes.txt");
  const std::uint64_t film = index_of((*inspected)["details"]["files"], "film.mkv");
  // Only the notes are chosen; the film is opened anyway.
  auto added = run(
      adapter_->add_torrent({{commands::TorrentSourceKind::File, (dir() / "film.torrent").string()},
                             (dir() / "downloads").string(),
                             {notes}}));
  ASSERT_TRUE(added);
  const std::uint64_t id = (*added)["id"];
  const auto session = adapter_->engine_session();
  auto stream = run(session->open_file_stream(id, film));
  ASSERT_TRUE(stream) << stream.error().to_string();
  const std::string expected = testing::read_file(dir() / "source/Film/film.mkv");
  ASSERT_EQ((*stream)->length(), expected.size());

  Dialler dialler(seeder, session->listen_port());
  // The tail first, as a player seeking to the end would.
  ASSERT_TRUE(run((*stream)->seek(expected.size() - 100)));
  std::string tail(100, '\0');
  auto got = run((*stream)->read(std::span<char>(tail)));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(*got, 100u);
  EXPECT_EQ(tail, expected.substr(expected.size() - 100));

  ASSERT_TRUE(run((*stream)->seek(0)));
  std::string whole;
  std::vector<char> buffer(50 * 1024);
  for (int reads = 0; reads < 1000; ++reads) {
    auto n = run((*stream)->read(std::span<char>(buffer)));
    ASSERT_TRUE(n) << n.error().to_string();
    if (*n == 0) break;
    whole.append(buffer.data(), *n);
  }
  EXPECT_EQ(whole.size(), expected.size());
  EXPECT_TRUE(whole == expected);
  auto database = load_session_database(dir() / "session");
  ASSERT_TRUE(database);
  EXPECT_EQ(database->torrents.at(id).only_files, (std::vector<std::uint64_t>{notes, film}));
}

TEST_F(FileStreamTest, OpeningFailsClearly) {
  auto unknown = run(adapter_->engine_session()->open_file_stream(42, 0));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "torrent 42 not found");
  ASSERT_TRUE(run(
      adapter_->add_torrent({{commands::TorrentSourceKind::File, (dir() / "film.torrent").string()},
                             (dir() / "downloads").string(),
                             {}})));
  auto beyond = run(adapter_->engine_session()->open_file_stream(1, 9));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().to_string(), "torrent 1 has no file 9");
  const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'b');
  ASSERT_TRUE(run(adapter_->add_torrent(
      {{commands::TorrentSourceKind::Magnet, magnet}, (dir() / "downloads").string(), {}})));
  auto unresolved = run(adapter_->engine_session()->open_file_stream(2, 0));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().to_string(), "torrent is not resolved");
}

}  // namespace
}  // namespace quillbrook::engine
