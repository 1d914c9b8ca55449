// Hostile HTTP clients against the media server of the test host: clients that go
// away mid-response, slow clients holding many connections, oversized request lines and headers,
// pipelined requests. After each, the host still runs and a normal request is answered at once.

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host_fixture.hpp"
#include "engine/engine_fixtures.hpp"
#include "engine/peer_processes.hpp"
#include "engine/session_database.hpp"
#include "media_stream/raw_http_client.hpp"
#include "media_stream/server.hpp"

namespace quillbrook::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media_stream::testing::RawHttpClient;

class HostileClientsTest : public testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    film_ = testing::pattern_bytes(8u << 20, 7);
    testing::write_file(dir() / "media" / "Film" / "film.mkv", film_);
    write_settings(settings(testing::free_port()));
    bridge_ = start();
    ASSERT_TRUE(bridge_);
    ASSERT_TRUE(
        create(*bridge_, dir() / "media" / "Film", dir() / "media" / "film.torrent").is_object());
    ASSERT_EQ(add_file(*bridge_, dir() / "media" / "film.torrent", dir() / "media"), 1u);
    Json torrent;
    ASSERT_TRUE(testing::wait_for(
        [&] {
          torrent = item(call(*bridge_, "list_torrents"), 1);
          return torrent["stats"]["finished"] == true;
        },
        60s))
        << torrent.dump();
    const std::string url = call(*bridge_, "media_stream_url", {{"id", 1}, {"fileId", 0}});
    // "http://127.0.0.1:PORT/…"
    const auto port_start = url.find(':', 5) + 1;
    const auto path_start = url.find('/', port_start);
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(port_start, path_start - port_start)));
    path_ = url.substr(path_start);
  }

  // A request as the player makes it, answered in full by a host that still runs.
  void expect_a_normal_answer() {
    try {
      RawHttpClient client(port_, 10s);
      const auto response = client.request("GET", path_, {"Range: bytes=1000-1999"});
      EXPECT_EQ(response.status, 206);
      EXPECT_TRUE(response.body == film_.substr(1000, 1000));
    } catch (const std::exception& failure) {
      ADD_FAILURE() << "no answer: " << failure.what();
    }
    if (!host_->running()) {
      ADD_FAILURE() << "the host ended with " << host_->stop().value_or(-1)
                    << " (128 + signal): " << host_->standard_error();
    }
  }

  std::string request(std::string_view extra = {}) const {
    return "GET " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
  }

  std::string film_;
  std::unique_ptr<testing::BridgeClient> bridge_;
  std::uint16_t port_ = 0;
  std::string path_;
};

TEST_F(HostileClientsTest, SlowClientsHoldingManyConnections) {
  std::vector<std::unique_ptr<RawHttpClient>> slow;
  for (int i = 0; i < 500; ++i) {
    slow.push_back(std::make_unique<RawHttpClient>(port_));
    // Each sends the start of a request and then nothing.
    slow.back()->send(i % 2 ? "GET " + path_ : request().substr(0, 40));
  }
  expect_a_normal_answer();
  slow.clear();
  expect_a_normal_answer();
}

TEST_F(HostileClientsTest, OversizedRequestLinesAndHeadersAreRefused) {
  std::string many_headers;
  for (int i = 0; i < 10000; ++i) many_headers += "X-Header-" + std::to_string(i) + ": v\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a 1 MB request line",
       "GET " + path_ + "?" + std::string(1u << 20, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"10,000 headers", request(many_headers)},
      {"a 1 MB header", request("X-Big: " + std::string(1u << 20, 'b') + "\r\n")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    RawHttpClient client(port_);
    try {
      client.send(bytes);
    } catch (const std::exception&) {
      // The server may close before it read everything: that is a refusal too.
    }
    // Either an error answer or a closed connection; never the film.
    try {
      const auto response = client.read_head();
      EXPECT_GE(response.status, 400);
    } catch (const std::exception&) {
    }
    expect_a_normal_answer();
  }
}

TEST_F(HostileClientsTest, PipelinedRequestsAreAnsweredInOrder) {
  RawHttpClient client(port_);
  std::string pipeline;
  for (int i = 0; i < 50; ++i) {
    pipeline += request("Range: bytes=" + std::to_string(i * 1000) + "-" +
                        std::to_string(i * 1000 + 99) + "\r\n");
  }
  client.send(pipeline);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const auto response = client.read_head();
    ASSERT_EQ(response.status, 206);
    EXPECT_TRUE(client.read_body(100) == film_.substr(static_cast<std::size_t>(i) * 1000, 100));
  }
  expect_a_normal_answer();
}

TEST_F(HostileClientsTest, ClientsAbortingMidResponse) {
  // Each asks for the whole film, reads its start and goes, while the server still sends.
  for (int i = 0; i < 100; ++i) {
    RawHttpClient client(port_);
    client.send(request());
    const auto head = client.read_head();
    ASSERT_EQ(head.status, 200) << "client " << i;
    ASSERT_EQ(client.read_body(1000), film_.substr(0, 1000)) << "client " << i;
  }
  expect_a_normal_answer();
}

// Descriptors the host has open.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  const fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", ec);
  return static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
}

// A crowd of local clients that connect and send nothing, with the host under its
// own descriptor limit or the one it raises to.
struct Crowd {
  std::string name;
  std::optional<std::uint64_t> descriptor_limit;
  int connections;
};
void PrintTo(const Crowd& crowd, std::ostream* out) { *out << crowd.name; }

class CrowdedHostTest : public HostileClientsTest, public ::testing::WithParamInterface<Crowd> {
 protected:
  void SetUp() override {
    host_options_.descriptor_limit = GetParam().descriptor_limit;
    HostileClientsTest::SetUp();
  }
};

TEST_P(CrowdedHostTest, MediaRequestsAndSessionWritesGoOnBesideIt) {
  const std::size_t before = open_descriptors(host_->pid());
  std::vector<std::unique_ptr<RawHttpClient>> crowd;
  for (int i = 0; i < GetParam().connections; ++i) {
    crowd.push_back(std::make_unique<RawHttpClient>(port_));
  }
  expect_a_normal_answer();
  EXPECT_LE(open_descriptors(host_->pid()), before + media_stream::kMaxConnections + 32);

  // The creator and the session store still open their files: a new torrent is
  // written and added, and a pause is stored.
  testing::write_content(dir() / "media" / "Notes", {{"a.txt", 5000}, {"b.txt", 7000}});
  ASSERT_TRUE(
      create(*bridge_, dir() / "media" / "Notes", dir() / "media" / "notes.torrent").is_object());
  EXPECT_EQ(add_file(*bridge_, dir() / "media" / "notes.torrent", dir() / "media"), 2u);
  call(*bridge_, "pause_torrent", {{"id", 1}});
  const auto stored = engine::load_session_database(session());
  ASSERT_TRUE(stored) << stored.error().to_string();
  ASSERT_EQ(stored->torrents.size(), 2u);
  ASSERT_TRUE(stored->torrents.contains(1));
  EXPECT_TRUE(stored->torrents.at(1).is_paused);

  crowd.clear();
  expect_a_normal_answer();
}

INSTANTIATE_TEST_SUITE_P(Crowds, CrowdedHostTest,
                         ::testing::Values(Crowd{"MoreThanTheCap", std::nullopt, 600},
                                           Crowd{"MoreThanTheDescriptorLimit", 512, 1500}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillbrook::app
