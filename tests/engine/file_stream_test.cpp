// Files of a torrent read as streams while they download from a seeder on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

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

  // Adds the film's torrent with every file chosen.
  void add_film(std::uint64_t& id, std::uint64_t& film) {
    const TorrentSource source{TorrentSourceKind::File, (dir() / "film.torrent").string()};
    auto inspected = run(adapter_->inspect_torrent(source, (dir() / "downloads").string()));
    ASSERT_TRUE(inspected);
    film = index_of((*inspected)["details"]["files"], "film.mkv");
    auto added = run(adapter_->add_torrent({source, (dir() / "downloads").string(), {}}));
    ASSERT_TRUE(added);
    id = (*added)["id"];
  }

  // Adds the film's torrent over a complete copy of its files, checked by the engine.
  void add_completed_film(std::uint64_t& id, std::uint64_t& film) {
    fs::create_directories(dir() / "downloads");
    fs::copy(dir() / "source/Film", dir() / "downloads/Film", fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(add_film(id, film));
    ASSERT_TRUE(testing::wait_for([&] {
      auto stats = adapter_->engine_session()->stats(id);
      return stats && stats->finished;
    }));
  }

  std::string torrent_;
  std::shared_ptr<SessionEngine> adapter_;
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
  const TorrentSource source{TorrentSourceKind::File, (dir() / "film.torrent").string()};
  auto inspected = run(adapter_->inspect_torrent(source, (dir() / "downloads").string()));
  ASSERT_TRUE(inspected);
  const std::uint64_t notes = index_of((*inspected)["details"]["files"], "notes.txt");
  const std::uint64_t film = index_of((*inspected)["details"]["files"], "film.mkv");
  // Only the notes are chosen; the film is opened anyway.
  auto added =
      run(adapter_->add_torrent({{TorrentSourceKind::File, (dir() / "film.torrent").string()},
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

// Reads the whole stream in 64 KiB reads.
std::string read_all(FileStream& stream) {
  std::string whole;
  std::vector<char> buffer(64 * 1024);
  for (int reads = 0; reads < 1000; ++reads) {
    auto n = run(stream.read(std::span<char>(buffer)));
    if (!n) {
      ADD_FAILURE() << n.error().to_string();
      break;
    }
    if (*n == 0) break;
    whole.append(buffer.data(), *n);
  }
  return whole;
}

// A small unchosen file inside a piece it shares with a chosen one is downloaded with
// that piece into the engine's part file, not into its own file. Opened afterwards and
// read at once, it must still read its own bytes, though the piece was verified long
// before the file was chosen.
TEST_F(FileStreamTest, ReadsAnUnchosenFileDownloadedWithItsNeighbour) {
  testing::write_content(dir() / "source/Pair",
                         {{"big.mkv", 100 * 1024 + 5}, {"small.srt", 20 * 1024}});
  const std::string torrent = testing::make_torrent_bytes(dir() / "source/Pair");
  testing::write_file(dir() / "pair.torrent", torrent);
  testing::Seeder seeder(torrent, dir() / "source");
  const TorrentSource source{TorrentSourceKind::File, (dir() / "pair.torrent").string()};
  auto inspected = run(adapter_->inspect_torrent(source, (dir() / "downloads").string()));
  ASSERT_TRUE(inspected);
  const std::uint64_t big = index_of((*inspected)["details"]["files"], "big.mkv");
  const std::uint64_t small = index_of((*inspected)["details"]["files"], "small.srt");
  auto added = run(adapter_->add_torrent({source, (dir() / "downloads").string(), {big}}));
  ASSERT_TRUE(added);
  const std::uint64_t id = (*added)["id"];
  const auto session = adapter_->engine_session();
  Dialler dialler(seeder, session->listen_port());

  // Every piece of the chosen file, the shared one too, is verified before the
  // neighbour is opened.
  auto big_stream = run(session->open_file_stream(id, big));
  ASSERT_TRUE(big_stream) << big_stream.error().to_string();
  EXPECT_TRUE(read_all(**big_stream) == testing::read_file(dir() / "source/Pair/big.mkv"));

  auto small_stream = run(session->open_file_stream(id, small));
  ASSERT_TRUE(small_stream) << small_stream.error().to_string();
  const std::string expected = testing::read_file(dir() / "source/Pair/small.srt");
  ASSERT_EQ((*small_stream)->length(), expected.size());
  const std::string whole = read_all(**small_stream);
  EXPECT_EQ(whole.size(), expected.size());
  EXPECT_TRUE(whole == expected);
}

// Reads `size` bytes from `offset` in reads of at most what is left.
std::string read_range(FileStream& stream, std::uint64_t offset, std::size_t size) {
  if (!run(stream.seek(offset))) return "seek failed";
  std::string got;
  std::vector<char> buffer(size);
  for (int reads = 0; reads < 100 && got.size() < size; ++reads) {
    auto n = run(stream.read(std::span<char>(buffer.data(), size - got.size())));
    if (!n) return n.error().to_string();
    if (*n == 0) break;
    got.append(buffer.data(), *n);
  }
  return got;
}

// Seeks back and forth across piece boundaries with reads of odd sizes, so that a piece
// kept for sequential reads is never served for the wrong offset.
TEST_F(FileStreamTest, ReadsRangesAcrossPieces) {
  testing::Seeder seeder(torrent_, dir() / "source");
  std::uint64_t id = 0;
  std::uint64_t film = 0;
  ASSERT_NO_FATAL_FAILURE(add_film(id, film));
  const auto session = adapter_->engine_session();
  Dialler dialler(seeder, session->listen_port());
  auto stream = run(session->open_file_stream(id, film));
  ASSERT_TRUE(stream) << stream.error().to_string();
  const std::string expected = testing::read_file(dir() / "source/Film/film.mkv");
  const std::vector<std::pair<std::uint64_t, std::size_t>> ranges = {
      {500 * 1024 + 7, 70 * 1024}, {32 * 1024 - 3, 9}, {0, 1},
      {expected.size() - 1, 1},    {500 * 1024, 5},    {64 * 1024 - 1, 32 * 1024 + 2},
      {400 * 1024 + 1, 3 * 1024}};
  for (const auto& [offset, size] : ranges) {
    EXPECT_TRUE(read_range(**stream, offset, size) == expected.substr(offset, size))
        << "at " << offset << " for " << size;
  }
}

// A completed torrent found on disk is read from its files, by two streams at once; once
// the torrent is forgotten, its open streams end though their bytes are still there.
TEST_F(FileStreamTest, ReadsACompletedFileUntilTheTorrentIsForgotten) {
  std::uint64_t id = 0;
  std::uint64_t film = 0;
  ASSERT_NO_FATAL_FAILURE(add_completed_film(id, film));
  const auto session = adapter_->engine_session();
  const std::string expected = testing::read_file(dir() / "source/Film/film.mkv");
  auto first = run(session->open_file_stream(id, film));
  auto second = run(session->open_file_stream(id, film));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(read_range(**second, 300 * 1024 + 1, 200 * 1024) ==
              expected.substr(300 * 1024 + 1, 200 * 1024));
  EXPECT_TRUE(read_all(**first) == expected);

  ASSERT_TRUE(run(adapter_->remove_torrent(id, false)));
  ASSERT_TRUE(run((*first)->seek(0)));
  std::vector<char> buffer(1024);
  auto after = run((*first)->read(std::span<char>(buffer)));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "torrent " + std::to_string(id) + " not found");
}

// Bytes of a checked piece are offered as a slice of the file only while the page cache
// holds them, so that sending them never waits for the disk; otherwise read() gets them.
TEST_F(FileStreamTest, OffersSlicesOfTheFileOnlyForCachedBytes) {
  std::uint64_t id = 0;
  std::uint64_t film = 0;
  ASSERT_NO_FATAL_FAILURE(add_completed_film(id, film));
  const auto session = adapter_->engine_session();
  const std::string expected = testing::read_file(dir() / "source/Film/film.mkv");
  auto opened = run(session->open_file_stream(id, film));
  ASSERT_TRUE(opened);
  FileStream& stream = **opened;
  ASSERT_TRUE(read_all(stream) == expected);  // every piece is checked now

  const int fd = ::open((dir() / "downloads/Film/film.mkv").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  char byte = 0;
  iovec one{&byte, 1};
  const bool evicted = ::preadv2(fd, &one, 1, 0, RWF_NOWAIT) < 0 && errno == EAGAIN;
  ::close(fd);
  if (!evicted) GTEST_SKIP() << "the page cache kept the file";

  ASSERT_TRUE(run(stream.seek(0)));
  auto cold = run(stream.file_slice(64 * 1024));
  ASSERT_TRUE(cold);
  EXPECT_FALSE(*cold);
  std::vector<char> buffer(1000);
  auto n = run(stream.read(std::span<char>(buffer)));
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1000u);
  EXPECT_EQ(std::string(buffer.data(), 1000), expected.substr(0, 1000));

  // What was read back is in the cache again.
  ASSERT_TRUE(read_range(stream, 0, 32 * 1024) == expected.substr(0, 32 * 1024));
  ASSERT_TRUE(run(stream.seek(1000)));
  auto warm = run(stream.file_slice(64 * 1024));
  ASSERT_TRUE(warm);
  ASSERT_TRUE(*warm);
  EXPECT_EQ((*warm)->offset, 1000u);
  EXPECT_EQ((*warm)->size, 32u * 1024 - 1000) << "a slice ends with its piece";
  std::string sliced((*warm)->size, '\0');
  ASSERT_EQ(::pread((*warm)->fd, sliced.data(), sliced.size(), 1000),
            static_cast<ssize_t>(sliced.size()));
  EXPECT_TRUE(sliced == expected.substr(1000, sliced.size()));
  stream.skip((*warm)->size);
  n = run(stream.read(std::span<char>(buffer.data(), 10)));
  ASSERT_TRUE(n && *n == 10);
  EXPECT_EQ(std::string(buffer.data(), 10), expected.substr(32 * 1024, 10));
}

TEST_F(FileStreamTest, OpeningFailsClearly) {
  auto unknown = run(adapter_->engine_session()->open_file_stream(42, 0));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "torrent 42 not found");
  ASSERT_TRUE(
      run(adapter_->add_torrent({{TorrentSourceKind::File, (dir() / "film.torrent").string()},
                                 (dir() / "downloads").string(),
                                 {}})));
  auto beyond = run(adapter_->engine_session()->open_file_stream(1, 9));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().to_string(), "torrent 1 has no file 9");
  const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'b');
  ASSERT_TRUE(run(adapter_->add_torrent(
      {{TorrentSourceKind::Magnet, magnet}, (dir() / "downloads").string(), {}})));
  auto unresolved = run(adapter_->engine_session()->open_file_stream(2, 0));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().to_string(), "torrent is not resolved");
}

}  // namespace
}  // namespace quillbrook::engine
