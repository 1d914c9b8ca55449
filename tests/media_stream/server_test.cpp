#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "media_stream/folder_media_source_double.hpp"
#include "media_stream/raw_http_client.hpp"
#include "media_stream/server.hpp"
#include "support/runtime.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::media_stream {
namespace {

using testing::FolderMediaSourceDouble;
using testing::RawHttpClient;
using testing::RawResponse;

namespace asio = boost::asio;

// Bytes that differ at every offset of a short file, so a shifted range shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

const std::string kFileHead =
    "Accept-Ranges: bytes\n"
    "Cache-Control: no-store\n"
    "Access-Control-Allow-Origin: *\n"
    "Access-Control-Expose-Headers: Accept-Ranges, Content-Length, Content-Range\n";
const std::string kErrorHead =
    "Content-Type: text/plain; charset=utf-8\n"
    "Access-Control-Allow-Origin: *\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\n"
    "Access-Control-Allow-Headers: Range\n";

class MediaServerTest : public quillbrook::testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    source_ = pattern(1000);
    quillbrook::testing::write_file(dir() / "video.mp4", source_);
    quillbrook::testing::write_file(dir() / "empty.mp4", "");
    quillbrook::testing::write_file(dir() / "notes.xyz", source_);
    media_->add_torrent(1, {dir() / "video.mp4", dir() / "empty.mp4", dir() / "notes.xyz"});
    start();
  }

  void start() {
    auto started = support::Runtime::shared().block_on(start_media_server(media_));
    ASSERT_TRUE(started) << started.error().to_string();
    base_url_ = *started;
    std::smatch match;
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
    return HttpCase{"416 " + value,    "GET",    "{base}/1/0", {"Range: " + value}, 416,
                    range416,          "Invalid range"};
  };
  const std::string upper_token = [&] {
    std::string t = base_path_;
    for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "/media/" + t.substr(7);
  }();
  const std::string preflight =
      "Access-Control-Allow-Origin: *\n"
      "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\n"
      "Access-Control-Allow-Headers: Range\n";

  const std::vector<HttpCase> cases = {
      {"no Range", "GET", "{base}/1/0", {}, 200,
       kFileHead + "Content-Length: 1000\nContent-Type: video/mp4\n", source_},
      {"whole range", "GET", "{base}/1/0", {"Range: bytes=0-"}, 206,
       kFileHead + "Content-Length: 1000\nContent-Range: bytes 0-999/1000\nContent-Type: video/mp4\n",
       source_},
      {"inner range", "GET", "{base}/1/0", {"Range: bytes=100-199"}, 206,
       kFileHead + "Content-Length: 100\nContent-Range: bytes 100-199/1000\nContent-Type: video/mp4\n",
       source_.substr(100, 100)},
      {"range past the end", "GET", "{base}/1/0", {"Range: bytes=990-5000"}, 206,
       kFileHead + "Content-Length: 10\nContent-Range: bytes 990-999/1000\nContent-Type: video/mp4\n",
       source_.substr(990)},
      {"suffix", "GET", "{base}/1/0", {"Range: bytes=-100"}, 206,
       kFileHead + "Content-Length: 100\nContent-Range: bytes 900-999/1000\nContent-Type: video/mp4\n",
       source_.substr(900)},
      {"suffix longer than the file", "GET", "{base}/1/0", {"Range: bytes=-5000"}, 206,
       kFileHead + "Content-Length: 1000\nContent-Range: bytes 0-999/1000\nContent-Type: video/mp4\n",
       source_},
      {"plus sign", "GET", "{base}/1/0", {"Range: bytes=+5-9"}, 206,
       kFileHead + "Content-Length: 5\nContent-Range: bytes 5-9/1000\nContent-Type: video/mp4\n",
       source_.substr(5, 5)},
      {"one byte", "GET", "{base}/1/0", {"Range: bytes=0-0"}, 206,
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
      {"empty file", "GET", "{base}/1/1", {}, 416,
       kErrorHead + "Content-Range: bytes */0\nContent-Length: 13\n", "Invalid range"},
      {"empty file with a range", "GET", "{base}/1/1", {"Range: bytes=0-"}, 416,
       kErrorHead + "Content-Range: bytes */0\nContent-Length: 13\n", "Invalid range"},
      {"HEAD whole", "HEAD", "{base}/1/0", {}, 200,
       kFileHead + "Content-Length: 1000\nContent-Type: video/mp4\n", ""},
      {"HEAD range", "HEAD", "{base}/1/0", {"Range: bytes=100-199"}, 206,
       kFileHead + "Content-Length: 100\nContent-Range: bytes 100-199/1000\nContent-Type: video/mp4\n",
       ""},
      {"HEAD bad range", "HEAD", "{base}/1/0", {"Range: bytes=5-3"}, 416, range416, ""},
      {"upper-case token", "GET", upper_token + "/1/0", {}, 404,
       kErrorHead + "Content-Length: 22\n", "Media stream not found"},
      {"wrong token before the range", "GET", "/media/0123/1/0", {"Range: bytes=5-3"}, 404,
       kErrorHead + "Content-Length: 22\n", "Media stream not found"},
      {"unknown torrent before the range", "GET", "{base}/99/0", {"Range: bytes=5-3"}, 404,
       kErrorHead + "Content-Length: 20\n", "torrent 99 not found"},
      {"file index beyond the list", "GET", "{base}/1/3", {}, 404,
       kErrorHead + "Content-Length: 23\n", "file index out of range"},
      {"unknown extension", "GET", "{base}/1/2", {}, 200, kFileHead + "Content-Length: 1000\n",
       source_},
      {"unknown extension, range", "GET", "{base}/1/2", {"Range: bytes=-10"}, 206,
       kFileHead + "Content-Length: 10\nContent-Range: bytes 990-999/1000\n", source_.substr(990)},
      {"query ignored", "GET", "{base}/1/0?t=5", {"Range: bytes=0-0"}, 206,
       kFileHead + "Content-Length: 1\nContent-Range: bytes 0-0/1000\nContent-Type: video/mp4\n",
       source_.substr(0, 1)},
      {"pre-flight", "OPTIONS", "{base}/1/0", {}, 204, preflight, ""},
      {"pre-flight, any token and ids", "OPTIONS", "/media/x/y/z", {}, 204, preflight, ""},
      {"id not a number", "GET", "{base}/abc/0", {}, 400,
       "Content-Type: text/plain; charset=utf-8\nContent-Length: 53\n",
       "Torrent and file ids must be unsigned decimal numbers"},
      {"id beyond 64 bits", "GET", "{base}/1/18446744073709551616", {}, 400,
       "Content-Type: text/plain; charset=utf-8\nContent-Length: 53\n",
       "Torrent and file ids must be unsigned decimal numbers"},
      {"other method", "POST", "{base}/1/0", {"Content-Length: 0"}, 405,
       "Content-Type: text/plain; charset=utf-8\nAllow: GET, HEAD, OPTIONS\nContent-Length: 18\n",
       "Method not allowed"},
      {"other path", "GET", "/other", {}, 404,
       "Content-Type: text/plain; charset=utf-8\nContent-Length: 9\n", "Not found"},
      {"extra segment", "GET", "{base}/1/0/x", {}, 404,
       "Content-Type: text/plain; charset=utf-8\nContent-Length: 9\n", "Not found"},
      {"missing segment", "GET", "{base}/1", {}, 404,
       "Content-Type: text/plain; charset=utf-8\nContent-Length: 9\n", "Not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = c.target;
    if (target.starts_with("{base}")) target = base_path_ + target.substr(6);
    RawHttpClient client(port_);
    const RawResponse response = client.request(c.method, target, c.headers);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers, c.expected_headers);
    EXPECT_EQ(response.body, c.body);
    // The same connection carries a next request: nothing beyond the declared body
    // (none for HEAD and 204) was sent, and no answer closes the connection.
    const RawResponse next = client.request("GET", base_path_ + "/1/0", {"Range: bytes=7-7"});
    EXPECT_EQ(next.status, 206);
    EXPECT_EQ(next.body, source_.substr(7, 1));
  }
}

}  // namespace
}  // namespace quillbrook::media_stream
