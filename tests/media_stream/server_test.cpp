/*
 * Tests of the media stream server over real loopback connections. The fixture writes files into a
 * sandbox folder, registers them as torrent 1 on a shared FolderMediaSourceDouble, starts a server
 * on the shared runtime and takes the port and token from its base URL. Tests speak to it through
 * RawHttpClient, so status, header order and body bytes are checked exactly, and they read the
 * double's counters to see open streams and how much was read. A parameterised suite repeats the
 * large-file tests with bodies read into memory and with bodies sent from file slices. Other tests
 * change the timeouts, the connection cap or the descriptor limit.
 */
#include "media_stream/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "media_stream/folder_media_source_double.hpp"
#include "media_stream/raw_http_client.hpp"
#include "support/runtime.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::media_stream {
namespace {

using testing::FolderMediaSourceDouble;
using testing::RawHttpClient;
using testing::RawResponse;
using namespace std::string_literals;

namespace asio = boost::asio;

// Bytes that differ at every offset of a short file, so a shifted range shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // No two neighbouring bytes are equal, and the i / 251 term shifts the values once the index
  // passes 251. For example, i = 1 gives 7 and i = 251 gives 1758 & 0xff = 222.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// The first header lines of every answer with file bytes, in this order. Cases add Content-Length,
// then Content-Range when there is a range, then Content-Type when the extension is known.
const std::string kFileHead =
    "Accept-Ranges: bytes\n"
    "Cache-Control: no-store\n"
    "Access-Control-Allow-Origin: *\n"
    "Access-Control-Expose-Headers: Accept-Ranges, Content-Length, Content-Range\n";
// Opens the answers about a media path in the expected form: 416, a 404 for token or torrent, and
// 500. The answers for 400, 405 and other paths carry Content-Type only.
const std::string kErrorHead =
    "Content-Type: text/plain; charset=utf-8\n"
    "Access-Control-Allow-Origin: *\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\n"
    "Access-Control-Allow-Headers: Range\n";

class MediaServerTest : public quillbrook::testing::Sandbox {
 protected:
  // In torrent 1, index 0 is the patterned video, index 1 an empty file and index 2 the same bytes
  // under an extension the double cannot map. media_ is shared with the server, so a torrent that
  // a test adds later is seen too.
  void SetUp() override {
    Sandbox::SetUp();
    source_ = pattern(1000);
    quillbrook::testing::write_file(dir() / "video.mp4", source_);
    quillbrook::testing::write_file(dir() / "empty.mp4", "");
    quillbrook::testing::write_file(dir() / "notes.xyz", source_);
    media_->add_torrent(1, {dir() / "video.mp4", dir() / "empty.mp4", dir() / "notes.xyz"});
    start();
  }

  // Can be called again from a test: each call starts another server and replaces base_url_, port_
  // and token_ with the new one.
  void start(RequestTimeouts timeouts = {}, std::size_t max_connections = kMaxConnections) {
    auto started = support::Runtime::shared().block_on(
        start_media_server_with_timeouts(media_, timeouts, max_connections));
    ASSERT_TRUE(started) << started.error().to_string();
    base_url_ = *started;
    std::smatch match;
    // The base URL must be loopback, a decimal port and a 32-digit lower-case hexadecimal token.
    const std::regex shape(R"(http://127\.0\.0\.1:(\d+)/media/([0-9a-f]{32}))");
    ASSERT_TRUE(std::regex_match(base_url_, match, shape)) << base_url_;
    port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    token_ = match[2];
    base_path_ = "/media/" + token_;
  }

  std::shared_ptr<FolderMediaSourceDouble> media_ = std::make_shared<FolderMediaSourceDouble>();
  std::string source_;
  std::string base_url_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::string base_path_;
};

// In 32 hexadecimal digits without dashes, index 12 holds the UUID version nibble and index 16 the
// variant, which is one of 8, 9, a or b. A second server gets a different token.
TEST_F(MediaServerTest, BaseUrlCarriesAFreshVersion4Token) {
  EXPECT_EQ(token_[12], '4');
  EXPECT_NE(std::string("89ab").find(token_[16]), std::string::npos);
  const std::string first = base_url_;
  start();
  EXPECT_NE(base_url_, first);
}

struct HttpCase {
  std::string name;
  std::string method;
  std::string target;  // "{base}" stands for "/media/{token}"
  std::vector<std::string> headers;
  int status;
  std::string expected_headers;
  std::string body;
};

TEST_F(MediaServerTest, AnswersEveryCaseWithItsStatusHeadersAndBody) {
  const std::string range416 = kErrorHead + "Content-Range: bytes */1000\nContent-Length: 13\n";
  auto bad_range = [&](std::string value) {
    return HttpCase{"416 " + value, "GET",          "{base}/1/0", {"Range: " + value}, 416,
                    range416,       "Invalid range"};
  };
  // Upper-cases the whole path, then puts back the lower-case "/media/" (substr(7) skips
  // "/MEDIA/"), so only the token's letters a to f change case.
  const std::string upper_token = [&] {
    std::string t = base_path_;
    for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "/media/" + t.substr(7);
  }();
  // A pre-flight answer has neither Content-Type nor Content-Length.
  const std::string preflight =
      "Access-Control-Allow-Origin: *\n"
      "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\n"
      "Access-Control-Allow-Headers: Range\n";

  // The 404 cases that also carry an invalid range show that the path is checked before the range.
  // The unknown-extension cases show that Content-Type is left out rather than the answer refused.
  const std::vector<HttpCase> cases = {
      {"no Range",
       "GET",
       "{base}/1/0",
       {},
       200,
       kFileHead + "Content-Length: 1000\nContent-Type: video/mp4\n",
       source_},
      {"whole range",
       "GET",
       "{base}/1/0",
       {"Range: bytes=0-"},
       206,
       kFileHead +
           "Content-Length: 1000\nContent-Range: bytes 0-999/1000\nContent-Type: video/mp4\n",
       source_},
      {"inner range",
       "GET",
       "{base}/1/0",
       {"Range: bytes=100-199"},
       206,
       kFileHead +
           "Content-Length: 100\nContent-Range: bytes 100-199/1000\nContent-Type: video/mp4\n",
       source_.substr(100, 100)},
      {"range past the end",
       "GET",
       "{base}/1/0",
       {"Range: bytes=990-5000"},
       206,
       kFileHead +
           "Content-Length: 10\nContent-Range: bytes 990-999/1000\nContent-Type: video/mp4\n",
       source_.substr(990)},
      {"suffix",
       "GET",
       "{base}/1/0",
       {"Range: bytes=-100"},
       206,
       kFileHead +
           "Content-Length: 100\nContent-Range: bytes 900-999/1000\nContent-Type: video/mp4\n",
       source_.substr(900)},
      {"suffix longer than the file",
       "GET",
       "{base}/1/0",
       {"Range: bytes=-5000"},
       206,
       kFileHead +
           "Content-Length: 1000\nContent-Range: bytes 0-999/1000\nContent-Type: video/mp4\n",
       source_},
      {"plus sign",
       "GET",
       "{base}/1/0",
       {"Range: bytes=+5-9"},
       206,
       kFileHead + "Content-Length: 5\nContent-Range: bytes 5-9/1000\nContent-Type: video/mp4\n",
       source_.substr(5, 5)},
      {"one byte",
       "GET",
       "{base}/1/0",
       {"Range: bytes=0-0"},
       206,
       kFileHead + "Content-Length: 1\nContent-Range: bytes 0-0/1000\nContent-Type: video/mp4\n",
       source_.substr(0, 1)},
      bad_range("bytes=-0"),
      bad_range("bytes=1000-"),
      bad_range("bytes=5-3"),
      bad_range("bytes=0-1,5-9"),
      bad_range("bytes= 0-9"),
      bad_range("bytes=a-9"),
      bad_range("Bytes=0-9"),
      bad_range("items=0-9"),
      bad_range("bytes="),
      // Control characters anywhere in the value, also on a folded line of it.
      bad_range("bytes=0-9\x7f"),
      bad_range("bytes=\x7f"
                "0-9"),
      bad_range("\x7f"
                "bytes=0-9"),
      bad_range("bytes=0-\x01"
                "9"),
      bad_range("bytes=0-9\x1f"),
      bad_range("bytes=0-\0"
                "9"s),
      bad_range("bytes=0-9\r\n \x7f"),
      {"empty file",
       "GET",
       "{base}/1/1",
       {},
       416,
       kErrorHead + "Content-Range: bytes */0\nContent-Length: 13\n",
       "Invalid range"},
      {"empty file with a range",
       "GET",
       "{base}/1/1",
       {"Range: bytes=0-"},
       416,
       kErrorHead + "Content-Range: bytes */0\nContent-Length: 13\n",
       "Invalid range"},
      {"HEAD whole",
       "HEAD",
       "{base}/1/0",
       {},
       200,
       kFileHead + "Content-Length: 1000\nContent-Type: video/mp4\n",
       ""},
      {"HEAD range",
       "HEAD",
       "{base}/1/0",
       {"Range: bytes=100-199"},
       206,
       kFileHead +
           "Content-Length: 100\nContent-Range: bytes 100-199/1000\nContent-Type: video/mp4\n",
       ""},
      {"HEAD bad range", "HEAD", "{base}/1/0", {"Range: bytes=5-3"}, 416, range416, ""},
      {"upper-case token",
       "GET",
       upper_token + "/1/0",
       {},
       404,
       kErrorHead + "Content-Length: 22\n",
       "Media stream not found"},
      {"wrong token before the range",
       "GET",
       "/media/0123/1/0",
       {"Range: bytes=5-3"},
       404,
       kErrorHead + "Content-Length: 22\n",
       "Media stream not found"},
      {"unknown torrent before the range",
       "GET",
       "{base}/99/0",
       {"Range: bytes=5-3"},
       404,
       kErrorHead + "Content-Length: 20\n",
       "torrent 99 not found"},
      {"file index beyond the list",
       "GET",
       "{base}/1/3",
       {},
       404,
       kErrorHead + "Content-Length: 23\n",
       "file index out of range"},
      {"unknown extension",
       "GET",
       "{base}/1/2",
       {},
       200,
       kFileHead + "Content-Length: 1000\n",
       source_},
      {"unknown extension, range",
       "GET",
       "{base}/1/2",
       {"Range: bytes=-10"},
       206,
       kFileHead + "Content-Length: 10\nContent-Range: bytes 990-999/1000\n",
       source_.substr(990)},
      {"query ignored",
       "GET",
       "{base}/1/0?t=5",
       {"Range: bytes=0-0"},
       206,
       kFileHead + "Content-Length: 1\nContent-Range: bytes 0-0/1000\nContent-Type: video/mp4\n",
       source_.substr(0, 1)},
      {"pre-flight", "OPTIONS", "{base}/1/0", {}, 204, preflight, ""},
      {"pre-flight, any token and ids", "OPTIONS", "/media/x/y/z", {}, 204, preflight, ""},
      {"id not a number",
       "GET",
       "{base}/abc/0",
       {},
       400,
       "Content-Type: text/plain; charset=utf-8\nContent-Length: 53\n",
       "Torrent and file ids must be unsigned decimal numbers"},
      {"id beyond 64 bits",
       "GET",
       "{base}/1/18446744073709551616",
       {},
       400,
       "Content-Type: text/plain; charset=utf-8\nContent-Length: 53\n",
       "Torrent and file ids must be unsigned decimal numbers"},
      {"other method",
       "POST",
       "{base}/1/0",
       {"Content-Length: 0"},
       405,
       "Content-Type: text/plain; charset=utf-8\nAllow: GET, HEAD, OPTIONS\nContent-Length: 18\n",
       "Method not allowed"},
      {"other path",
       "GET",
       "/other",
       {},
       404,
       "Content-Type: text/plain; charset=utf-8\nContent-Length: 9\n",
       "Not found"},
      {"extra segment",
       "GET",
       "{base}/1/0/x",
       {},
       404,
       "Content-Type: text/plain; charset=utf-8\nContent-Length: 9\n",
       "Not found"},
      {"missing segment",
       "GET",
       "{base}/1",
       {},
       404,
       "Content-Type: text/plain; charset=utf-8\nContent-Length: 9\n",
       "Not found"},
  };
  // Each case opens its own connection, so one case's answer cannot be misread as another's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = c.target;
    // "{base}" is six characters long, and the rest of the target is kept after it.
    if (target.starts_with("{base}")) target = base_path_ + target.substr(6);
    RawHttpClient client(port_);
    const RawResponse response = client.request(c.method, target, c.headers);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers, c.expected_headers);
    EXPECT_EQ(response.body, c.body);
    // The same connection carries a next request: nothing beyond the declared body
    // (none for HEAD and 204) was sent, and no answer closes the connection.
    const RawResponse next = client.request("GET", base_path_ + "/1/0", {"Range: bytes=7-7"});
    // Byte 7 asked on the same connection proves that the case's answer ended exactly where its
    // headers said.
    EXPECT_EQ(next.status, 206);
    EXPECT_EQ(next.body, source_.substr(7, 1));
  }
}

// Four kinds of request in turn on one connection, 300 in all. Ranges start at i * 3, so the last
// one, at i = 299, is 897 to 906, still inside the 1000 bytes.
TEST_F(MediaServerTest, OneConnectionCarriesManyRequests) {
  RawHttpClient client(port_);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t start = static_cast<std::uint64_t>(i * 3);
    const std::string range =
        "Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + 9);
    switch (i % 4) {
      case 0: {
        const auto response = client.request("GET", base_path_ + "/1/0", {range});
        ASSERT_EQ(response.status, 206);
        ASSERT_EQ(response.body, source_.substr(start, 10));
        break;
      }
      case 1:
        ASSERT_EQ(client.request("HEAD", base_path_ + "/1/0", {range}).status, 206);
        break;
      case 2:
        ASSERT_EQ(client.request("GET", base_path_ + "/1/0", {"Range: bytes=5-3"}).status, 416);
        break;
      case 3:
        // The body is the double's find error, passed through as a 404.
        ASSERT_EQ(client.request("GET", base_path_ + "/7/0").body, "torrent 7 not found");
        break;
    }
  }
}

// A request's head is parsed from what has arrived; what is not there yet (a body that
// follows later) is read on, and bytes of the next request stay for it.
TEST_F(MediaServerTest, BodiesAndPipelinedRequestsKeepTheConnectionInStep) {
  using namespace std::chrono_literals;
  // Asks for bytes 3 to 5, so each pipelined answer has a 3-byte body.
  const std::string get =
      "GET " + base_path_ + "/1/0 HTTP/1.1\r\nHost: x\r\nRange: bytes=3-5\r\n\r\n";
  RawHttpClient client(port_);
  // Content-Length 5 with only "ab" sent. The pause lets the server see the head while the body is
  // still incomplete; "cde" then completes it.
  client.send("POST " + base_path_ + "/1/0 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab");
  std::this_thread::sleep_for(50ms);
  // The rest of the body, then two requests in one segment.
  client.send("cde" + get + get);
  EXPECT_EQ(client.read_head().status, 405);
  // 18 is the length of "Method not allowed". The two 206 answers must follow it, in order,
  // without new requests being sent.
  EXPECT_EQ(client.read_body(18), "Method not allowed");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(client.read_head().status, 206);
    EXPECT_EQ(client.read_body(3), source_.substr(3, 3));
  }
  EXPECT_EQ(client.request("GET", base_path_ + "/1/0", {"Range: bytes=0-1"}).body,
            source_.substr(0, 2));
}

TEST_F(MediaServerTest, UnreadableRequestGetsOneAnswerAndTheConnectionCloses) {
  // Each one gets a 400 with "Connection: close" and the 11-byte body "Bad request", and then the
  // server closes the connection.
  const std::string requests[] = {
      "GET /media/x/1/2 HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",  // no colon
      // A control character outside the Range field stays the parser's to refuse.
      "GET /media/x/1/2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: a\x7f\r\n\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    RawHttpClient client(port_);
    client.send(request);
    const auto response = client.read_head();
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.headers,
              "Content-Type: text/plain; charset=utf-8\nConnection: close\nContent-Length: 11\n");
    EXPECT_EQ(client.read_body(11), "Bad request");
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST_F(MediaServerTest, AConnectionWithoutAWholeRequestInTimeIsClosed) {
  using namespace std::chrono_literals;
  // Limits short enough that every case ends inside the client's 10 s wait. closed_by_server then
  // sees the close instead of throwing on the timeout.
  start({.header = 300ms, .idle = 600ms});
  struct Case {
    std::string name;
    bool answered_first;  // one whole request before the wait
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", false, ""},
      {"idle after an answer", true, ""},
      {"part of a request line", false, "GET /media/"},
      {"a head without its end", false, "GET " + base_path_ + "/1/0 HTTP/1.1\r\nHost: x\r\n"},
      {"part of a request after an answer", true, "GET /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This client waits 10 s, longer than both server limits.
    RawHttpClient client(port_, 10s);
    if (c.answered_first) {
      ASSERT_EQ(client.request("GET", base_path_ + "/1/0").status, 200);
    }
    if (!c.sent.empty()) client.send(c.sent);
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST_F(MediaServerTest, RequestsThatKeepComingKeepTheConnection) {
  using namespace std::chrono_literals;
  // Ten rounds of 300 ms add up to more than the 2 s idle limit, so the limit must restart after
  // each answer.
  start({.header = 1s, .idle = 2s});
  RawHttpClient client(port_);
  // Longer in all than the idle limit, which counts from the end of each answer.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(client.request("GET", base_path_ + "/1/0", {"Range: bytes=0-9"}).status, 206);
    std::this_thread::sleep_for(300ms);
  }
}

TEST(MediaServerCapTest, ADescriptorLimitLeavesAQuarterOfTheTableToTheRest) {
  struct Case {
    std::size_t wanted;
    std::size_t limit;
    std::size_t cap;
  };
  // The expected caps are the rule under test. The wanted number is kept at 1024 descriptors and
  // above, and it falls as the limit drops, down to 1 at 64.
  const Case cases[] = {
      {kMaxConnections, 65536, kMaxConnections},
      {kMaxConnections, 1024, kMaxConnections},
      {kMaxConnections, 512, 192},
      {kMaxConnections, 200, 68},
      {kMaxConnections, 64, 1},
      {4, 20000, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connection_cap(c.wanted, c.limit), c.cap) << c.wanted << " under " << c.limit;
  }
}

// Whether the client's connection ended, looking for at most the client's time limit.
bool closed_by_server(RawHttpClient& client) {
  // A timeout, which throws, counts as still open.
  try {
    return client.closed_by_server();
  } catch (const std::exception&) {
    return false;
  }
}

TEST_F(MediaServerTest, AtTheCapConnectionsWaitingForARequestMakeRoomForNewOnes) {
  using namespace std::chrono_literals;
  // A cap of four connections.
  start({}, 4);
  // Idle ones, and ones with part of a request line, each connected in turn.
  std::vector<std::unique_ptr<RawHttpClient>> waiting;
  for (int i = 0; i < 12; ++i) {
    waiting.push_back(std::make_unique<RawHttpClient>(port_, 1s));
    // Every third client (i = 0, 3, 6, 9) sends part of a request line; the rest send nothing.
    // Each waits at most 1 s when asked whether it was closed.
    if (i % 3 == 0) waiting.back()->send("GET /media/");
  }
  RawHttpClient player(port_, 10s);
  const auto response = player.request("GET", base_path_ + "/1/0", {"Range: bytes=0-9"});
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(response.body, source_.substr(0, 10));
  // The server holds four connections at most: the player's and three others.
  int closed = 0;
  for (auto& client : waiting) closed += closed_by_server(*client) ? 1 : 0;
  // With the player holding one of the four places, at most three of the twelve can still be open.
  EXPECT_GE(closed, 12 - 3);
}

TEST_F(MediaServerTest, AtTheCapConnectionsThatAnswerAreNeverEnded) {
  using namespace std::chrono_literals;
  const auto huge = dir() / "huge.webm";
  quillbrook::testing::write_file(huge, "");
  // A sparse 256 MiB file, far more than the socket buffers hold, so the two answers below stay
  // unfinished.
  std::filesystem::resize_file(huge, 256ull << 20);
  media_->add_torrent(3, {huge});
  // A cap of two, taken by the two streaming connections.
  start({}, 2);
  // Two clients take the whole file and read none of it: their answers wait on full
  // sockets.
  std::vector<std::unique_ptr<RawHttpClient>> streaming;
  for (int i = 0; i < 2; ++i) {
    streaming.push_back(std::make_unique<RawHttpClient>(port_));
    streaming.back()->send("GET " + base_path_ + "/3/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(streaming.back()->read_head().status, 200);
  }
  // A 500 ms limit, so the read_head below throws when no answer comes.
  RawHttpClient next(port_, 500ms);
  next.send("GET " + base_path_ + "/1/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\n\r\n");
  EXPECT_THROW(next.read_head(), std::runtime_error) << "answered beyond the cap";
  // Once one of them goes, the waiting connection is taken and answered.
  streaming.front()->close();
  std::optional<RawResponse> answer;
  // Retries of read_head, each up to 500 ms, give the server up to 10 s to take the waiting
  // connection.
  for (int attempt = 0; attempt < 20 && !answer; ++attempt) {
    try {
      answer = next.read_head();
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 206);
  EXPECT_EQ(next.read_body(10), source_.substr(0, 10));
  // The other answer goes on.
  EXPECT_EQ(streaming.back()->read_body(1 << 20).size(), 1u << 20);
}

TEST_F(MediaServerTest, ConnectionCloseIsHonoured) {
  RawHttpClient client(port_);
  const auto response = client.request("GET", base_path_ + "/1/0", {"Connection: close"});
  EXPECT_EQ(response.status, 200);
  // The server repeats the header on its answer before closing.
  EXPECT_EQ(response.header("Connection"), "close");
  EXPECT_EQ(response.body, source_);
  EXPECT_TRUE(client.closed_by_server());
}

// Bodies go out the same way whether the stream's chunks are read into memory or sent
// from slices of its file.
class MediaServerLargeFileTest : public MediaServerTest,
                                 public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MediaServerTest::SetUp();
    // When the parameter is true, bodies are sent from file slices.
    if (GetParam()) media_->offer_file_slices();
    // 3 MiB plus 17, so the file's end falls between multiples of both 64 KiB and the slice size.
    large_ = pattern(3 * 1024 * 1024 + 17);
    quillbrook::testing::write_file(dir() / "large.mp4", large_);
    // Big enough that socket buffers cannot hold it: a sparse file of zeros.
    const auto huge = dir() / "huge.webm";
    quillbrook::testing::write_file(huge, "");
    std::filesystem::resize_file(huge, kHugeBytes);
    media_->add_torrent(2, {dir() / "large.mp4", huge});
  }

  static constexpr std::uint64_t kHugeBytes = 256ull * 1024 * 1024;
  std::string large_;
};

// Nothing larger than 64 KiB is read into memory; slices of the file go out whole, the
// kernel moving them through its own pipe.
TEST_P(MediaServerLargeFileTest, BodiesGoOutWholeWithAtMost64KiBInMemory) {
  struct Case {
    std::string range;
    std::uint64_t start;
    std::uint64_t count;
  };
  const std::uint64_t size = large_.size();
  // The second case covers 200000 - 65535 + 1 = 134466 bytes from just before the first 64 KiB
  // boundary. The suffix of 65537 starts at size - 65537.
  const Case cases[] = {
      {"", 0, size},
      {"Range: bytes=65535-200000", 65535, 200000 - 65535 + 1},
      {"Range: bytes=1000001-", 1000001, size - 1000001},
      {"Range: bytes=-65537", size - 65537, 65537},
  };
  RawHttpClient client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::vector<std::string> headers;
    if (!c.range.empty()) headers.push_back(c.range);
    const auto response = client.request("GET", base_path_ + "/2/0", headers);
    // The header is compared as text, so "134466" must appear exactly.
    EXPECT_EQ(response.header("Content-Length"), std::to_string(c.count));
    EXPECT_TRUE(response.body == large_.substr(c.start, c.count));
  }
  // With slices nothing is read into memory, and the largest slice is a whole kSliceBytes. Reads
  // fill buffers of 65536 bytes.
  if (GetParam()) {
    EXPECT_EQ(media_->counters().largest_read.load(), 0u);
    EXPECT_EQ(media_->counters().largest_slice.load(), FolderMediaSourceDouble::kSliceBytes);
  } else {
    EXPECT_EQ(media_->counters().largest_read.load(), 65536u);
  }
}

TEST_P(MediaServerLargeFileTest, SlowClientHoldsBackReadingWhileOthersAreServed) {
  RawHttpClient slow(port_);
  slow.send("GET " + base_path_ + "/2/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto head = slow.read_head();
  ASSERT_EQ(head.status, 200);

  // Let the server fill the socket buffers, until reading stops for a while.
  std::uint64_t seen = 0;
  // Polls every 200 ms until two polls in a row see the same non-zero count, meaning reading has
  // stopped while the client reads nothing.
  quillbrook::testing::wait_for([&] {
    const auto now = media_->counters().bytes_read.load();
    const bool still = now == seen && now > 0;
    seen = now;
    if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return still;
  });
  EXPECT_GT(seen, 0u);
  // Reading must stop well short of the file: under 64 MiB of its 256 MiB.
  EXPECT_LT(seen, kHugeBytes / 4) << "the server read ahead of the client";

  // Another connection is served meanwhile.
  RawHttpClient other(port_);
  EXPECT_EQ(other.request("GET", base_path_ + "/1/0", {"Range: bytes=0-9"}).body,
            source_.substr(0, 10));

  // The slow client then gets the whole body.
  std::uint64_t received = 0;
  while (received < kHugeBytes) {
    const auto part = slow.read_body(std::min<std::uint64_t>(kHugeBytes - received, 1 << 20));
    ASSERT_FALSE(part.empty());
    // The sparse file reads as zeros only.
    ASSERT_EQ(part.find_first_not_of('\0'), std::string::npos);
    received += part.size();
  }
  EXPECT_EQ(received, kHugeBytes);
}

TEST_P(MediaServerLargeFileTest, ClientLeavingMidBodyClosesTheStream) {
  {
    // The client is destroyed at the end of this block, in the middle of the body.
    RawHttpClient client(port_);
    client.send("GET " + base_path_ + "/2/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(client.read_head().status, 200);
    ASSERT_EQ(client.read_body(100000).size(), 100000u);
    EXPECT_EQ(media_->counters().open_streams.load(), 1);
  }
  EXPECT_TRUE(
      quillbrook::testing::wait_for([&] { return media_->counters().open_streams.load() == 0; }));
  RawHttpClient again(port_);
  EXPECT_EQ(again.request("GET", base_path_ + "/1/0").body, source_);
}

// A client that closes with bytes unread resets the connection; the server's next
// send to it (sendfile, which cannot be told MSG_NOSIGNAL) raises SIGPIPE, which must
// end that transfer only.
TEST_P(MediaServerLargeFileTest, ClientsLeavingMidBodyNeverEndTheProcess) {
  // Two hundred clients each leave after about 1000 bytes; the process must survive all of them
  // and close every stream.
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    RawHttpClient client(port_);
    client.send("GET " + base_path_ + "/2/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(client.read_head().status, 200);
    ASSERT_FALSE(client.read_body(1000).empty());
  }
  EXPECT_TRUE(
      quillbrook::testing::wait_for([&] { return media_->counters().open_streams.load() == 0; }));
  RawHttpClient again(port_);
  EXPECT_EQ(again.request("GET", base_path_ + "/1/0").body, source_);
}

TEST_P(MediaServerLargeFileTest, ReadFailureEndsTheTransferAfterTheHeaders) {
  // Wherever the first chunk ends, the body stops there: after 65536 bytes read into memory, or
  // after the first slice, which starting at 0 ends at kSliceBytes. The 300000-byte file is larger
  // than both.
  media_->fail_reads_after(1);  // the first chunk or slice goes out, the next read fails
  const auto big = dir() / "big.mp4";
  quillbrook::testing::write_file(big, pattern(300000));
  media_->add_torrent(3, {big});
  RawHttpClient client(port_);
  client.send("GET " + base_path_ + "/3/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto head = client.read_head();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "300000");
  // Returns fewer bytes than asked, because the server closes after the first chunk.
  const auto body = client.read_body(300000);
  EXPECT_EQ(body,
            pattern(300000).substr(0, GetParam() ? FolderMediaSourceDouble::kSliceBytes : 65536));
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(
      quillbrook::testing::wait_for([&] { return media_->counters().open_streams.load() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Chunks, MediaServerLargeFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FromFileSlices" : "Read"; });

TEST_F(MediaServerTest, HeadAndErrorAnswersCloseTheirStreamAtOnce) {
  RawHttpClient client(port_);
  EXPECT_EQ(client.request("HEAD", base_path_ + "/1/0").status, 200);
  // The count is checked right after each answer with no waiting, so these streams are closed
  // before the answer is complete.
  EXPECT_EQ(media_->counters().open_streams.load(), 0);
  EXPECT_EQ(client.request("GET", base_path_ + "/1/0", {"Range: bytes=5-3"}).status, 416);
  EXPECT_EQ(media_->counters().open_streams.load(), 0);
}

TEST_F(MediaServerTest, SeekFailureAnswers500WithItsMessage) {
  media_->fail_seeks_with("piece 3 is gone");
  RawHttpClient client(port_);
  // A range that does not start at 0, so the stream must seek.
  const auto response = client.request("GET", base_path_ + "/1/0", {"Range: bytes=100-"});
  EXPECT_EQ(response.status, 500);
  // 15 is the length of the seek failure text, which becomes the body as it is.
  EXPECT_EQ(response.headers, kErrorHead + "Content-Length: 15\n");
  EXPECT_EQ(response.body, "piece 3 is gone");
}

TEST(MediaServerStartTest, NoSocketToBindAnswersTheSystemsError) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's type check reads memory through a pipe of its own: without a free
  // descriptor it takes every object for one without a valid type.
  GTEST_SKIP() << "needs a free descriptor under the sanitizers";
#endif
  // Lower the descriptor limit to the lowest free descriptor, so that the listener's
  // socket cannot be made, and restore it at once. The run time and its socket reactor
  // are started first: their own descriptors are not what this test is about.
  auto& runtime = support::Runtime::shared();
  {
    // Opening a socket here makes the runtime create its reactor's descriptors before the limit is
    // lowered.
    asio::ip::tcp::acceptor warm_up(runtime.executor());
    warm_up.open(asio::ip::tcp::v4());
  }
  // open returns the lowest free descriptor, so a limit equal to that number leaves no descriptor
  // for a new socket.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto started = runtime.block_on(start_media_server(std::make_shared<FolderMediaSourceDouble>()));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The limit was restored just before this, so a failed assertion leaves the process with its
  // usual limit.
  ASSERT_FALSE(started);
  // The text is the system's message for EMFILE.
  EXPECT_EQ(started.error().to_string(), "Too many open files");
}

TEST(MediaServerStopTest, AFailingListenerEndsTheServerWithOneLine) {
  auto& runtime = support::Runtime::shared();
  asio::ip::tcp::acceptor listener(runtime.executor());
  // Accepting on a socket that is not listening fails with EINVAL, the "Invalid argument" expected
  // below.
  listener.open(asio::ip::tcp::v4());  // never listening: accepting fails for good
  auto state = std::make_shared<const MediaServerState>(
      MediaServerState{"token", std::make_shared<FolderMediaSourceDouble>()});
  ::testing::internal::CaptureStderr();
  // The serving loop ends on the failed accept and writes exactly one line to stderr.
  runtime.block_on(serve_media_streams(std::move(listener), state));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "media stream server stopped: Invalid argument\n");
}

}  // namespace
}  // namespace quillbrook::media_stream
