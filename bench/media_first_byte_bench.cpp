// One round of bench/media_first_byte.sh: the time to the first byte of a range whose
// pieces are not downloaded yet.
//
//   media_first_byte_bench TORRENT DATA WORK OFFSET LENGTH TIMEOUT_SECONDS
//
// Starts our engine with the media stream server (TCP only, no DHT or local discovery;
// the tracker in TORRENT names the loopback seeder), adds TORRENT with WORK/download as
// its empty download folder and, as soon as the add returns, asks the media URL for
// bytes OFFSET..OFFSET+LENGTH-1 over a plain socket. The clock starts when the request
// is sent; it prints
//
//   status=206 first_byte_ms=... whole_ms=... bytes=LENGTH same_bytes=1
//
// with the time to the first body byte and to the last one, after comparing the body
// with the same bytes of DATA (the seeder's copy). Then, the seeder being connected by
// now, it asks for a range in a later piece that is still a hole in the download and
// prints the same figures on a line starting with "warm" ("warm none" if every piece is
// written already). Exits with 3 on a wrong answer or when TIMEOUT_SECONDS pass
// without the whole range.
//
//   media_first_byte_bench plain TORRENT WORK OFFSET LENGTH TIMEOUT_SECONDS
//
// A reference without our engine or server: a plain libtorrent session (its defaults,
// TCP only, on 127.0.0.1) adds TORRENT into WORK/download and at once sets deadlines on
// the range's pieces and the read-ahead after them, as our stream does (4 pieces, 0,
// 200, 400 and 600 ms); prints "plain connected_ms=... finished_ms=... have_ms=...":
// the connection to the seeder, the first piece's hash check passing, and have_piece()
// holding for it (every block written).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/session_engine.hpp"
#include "engine/engine_start.hpp"
#include "media_stream/server.hpp"
#include "support/runtime.hpp"
#include "support/signals.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillbrook;
using Clock = std::chrono::steady_clock;

std::uint64_t to_number(const char* text) {
  char* end = nullptr;
  const auto value = std::strtoull(text, &end, 10);
  if (!end || *end != '\0') {
    std::fprintf(stderr, "not a number: %s\n", text);
    std::exit(2);
  }
  return value;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Answer {
  int status = 0;
  std::string body;
  Clock::time_point sent;
  Clock::time_point first_byte;
  Clock::time_point last_byte;
  bool complete = false;
};

// "http://127.0.0.1:PORT/path" into its port and path.
bool split_url(const std::string& url, std::uint16_t& port, std::string& path) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return false;
  const auto slash = url.find('/', prefix.size());
  if (slash == std::string::npos) return false;
  port = static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
  path = url.substr(slash);
  return true;
}

// One GET with a Range over a fresh connection, read until the body holds `length`
// bytes, the server closes, or the deadline passes.
Answer fetch_range(std::uint16_t port, const std::string& path, std::uint64_t offset,
                   std::uint64_t length, Clock::time_point deadline) {
  Answer answer;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return answer;
  }
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nRange: bytes=" + std::to_string(offset) + "-" +
                              std::to_string(offset + length - 1) + "\r\nConnection: close\r\n\r\n";
  answer.sent = Clock::now();
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return answer;
  }
  std::string head;
  bool in_body = false;
  std::vector<char> buffer(256 * 1024);
  answer.body.reserve(length);
  while (answer.body.size() < length) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(std::min<long long>(left, 200))) <= 0) continue;
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    const auto now = Clock::now();
    const char* data = buffer.data();
    std::size_t size = static_cast<std::size_t>(got);
    if (!in_body) {
      head.append(data, size);
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      if (head.size() > 12) answer.status = std::atoi(head.c_str() + 9);
      const std::string rest = head.substr(end + 4);
      if (!rest.empty()) {
        answer.first_byte = now;
        answer.body += rest;
      }
      answer.last_byte = now;
      continue;
    }
    if (answer.body.empty()) answer.first_byte = now;
    answer.body.append(data, size);
    answer.last_byte = now;
  }
  close(fd);
  answer.complete = answer.body.size() >= length;
  return answer;
}

bool same_as_file(const fs::path& data, std::uint64_t offset, const std::string& body) {
  const int fd = open(data.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string expected(body.size(), '\0');
  std::size_t done = 0;
  while (done < expected.size()) {
    const ssize_t n = pread(fd, expected.data() + done, expected.size() - done,
                            static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  if (done != expected.size()) return false;
  if (expected == body) return true;
  // Where it differs, and whether the wrong bytes are zeros (a hole read too early).
  std::size_t first = 0;
  while (expected[first] == body[first]) ++first;
  std::size_t zeros = 0;
  for (std::size_t i = first; i < body.size() && body[i] == '\0'; ++i) ++zeros;
  std::fprintf(
      stderr,
      "body differs from the data from byte %zu (file offset %llu); %zu zero bytes follow\n", first,
      static_cast<unsigned long long>(offset + first), zeros);
  return false;
}

// The start of the first 2 MiB piece at or after `from` that is wholly a hole in the
// downloaded file (nothing of it written yet), searching to the end and then from the
// start; none when the file is missing or every piece has data.
std::optional<std::uint64_t> unwritten_piece_after(const fs::path& file, std::uint64_t from,
                                                   std::uint64_t size) {
  constexpr std::uint64_t kPiece = 2 * 1024 * 1024;
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::uint64_t pieces = size / kPiece;  // whole pieces only
  const std::uint64_t first = (from + kPiece - 1) / kPiece;
  std::optional<std::uint64_t> found;
  for (std::uint64_t step = 0; step < pieces && !found; ++step) {
    const std::uint64_t start = ((first + step) % pieces) * kPiece;
    const off_t data_at = lseek(fd, static_cast<off_t>(start), SEEK_DATA);
    // ENXIO: no data from here to the end of the file.
    if ((data_at < 0 && errno == ENXIO) ||
        (data_at >= 0 && static_cast<std::uint64_t>(data_at) >= start + kPiece)) {
      found = start;
    }
  }
  close(fd);
  return found;
}

int run(const fs::path& torrent, const fs::path& data, const fs::path& work, std::uint64_t offset,
        std::uint64_t length, std::uint64_t timeout_seconds) {
  auto& runtime = support::Runtime::shared();
  engine::EngineSessionOptions options;
  options.download_folder = work / "download";
  options.session_folder = work / "session";
  options.listening_port = 0;
  options.dht = false;
  options.local_discovery = false;
  options.utp = false;
  fs::create_directories(options.download_folder);
  auto started = runtime.block_on(engine::start_engine(options, media_stream::start_media_server));
  if (!started) {
    std::fprintf(stderr, "start_engine: %s\n", started.error().to_string().c_str());
    return 1;
  }
  std::shared_ptr<engine::SessionEngine> adapter = std::move(*started);
  std::uint16_t port = 0;
  std::string base_path;
  if (!split_url(adapter->media_base_url(), port, base_path)) {
    std::fprintf(stderr, "unexpected media URL %s\n", adapter->media_base_url().c_str());
    return 1;
  }

  const auto added_at = Clock::now();
  engine::AddRequest request;
  request.source =
      engine::TorrentSource{engine::TorrentSourceKind::File, fs::absolute(torrent).string()};
  request.destination = fs::absolute(options.download_folder).string();
  auto added = runtime.block_on(adapter->add_torrent(std::move(request)));
  if (!added) {
    std::fprintf(stderr, "add_torrent: %s\n", added.error().to_string().c_str());
    return 1;
  }
  const std::uint64_t id = (*added)["id"];
  // Built by hand, as in media_stream_bench: the engine hands out URLs only for files of
  // a known media type.
  const std::string path = base_path + "/" + std::to_string(id) + "/0";
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  const Answer answer = fetch_range(port, path, offset, length, deadline);
  const bool same = answer.complete && same_as_file(data, offset, answer.body.substr(0, length));
  std::printf(
      "status=%d add_ms=%.1f first_byte_ms=%.1f whole_ms=%.1f bytes=%zu same_bytes=%d "
      "sent_at_ms=%.3f\n",
      answer.status, ms_between(added_at, answer.sent),
              answer.body.empty() ? -1.0 : ms_between(answer.sent, answer.first_byte),
              answer.body.empty() ? -1.0 : ms_between(answer.sent, answer.last_byte),
              answer.body.size(), same ? 1 : 0,
              std::chrono::duration<double, std::milli>(answer.sent.time_since_epoch()).count());
  std::fflush(stdout);
  if (answer.status != 206 || !answer.complete || !same) {
    std::fprintf(stderr, "%s\n",
                 answer.complete ? "wrong answer" : "the range did not arrive in time");
    // Leave at once: a stream still waiting for its piece would hold the engine's stop.
    std::_Exit(3);
  }

  // Then, with the seeder now connected, a range whose pieces still are holes in the
  // download: the part of the time that is not finding the peer.
  const fs::path downloaded = options.download_folder / data.filename();
  const auto unwritten = unwritten_piece_after(downloaded, offset + length, fs::file_size(data));
  if (!unwritten) {
    std::printf("warm none: every later piece is written already\n");
    return 0;
  }
  const std::uint64_t warm_offset = *unwritten + 4096;
  const Answer warm = fetch_range(port, path, warm_offset, length,
                                  Clock::now() + std::chrono::seconds(timeout_seconds));
  const bool warm_same =
      warm.complete && same_as_file(data, warm_offset, warm.body.substr(0, length));
  std::printf(
      "warm status=%d offset=%llu first_byte_ms=%.1f whole_ms=%.1f bytes=%zu same_bytes=%d\n",
      warm.status, static_cast<unsigned long long>(warm_offset),
      warm.body.empty() ? -1.0 : ms_between(warm.sent, warm.first_byte),
      warm.body.empty() ? -1.0 : ms_between(warm.sent, warm.last_byte), warm.body.size(),
      warm_same ? 1 : 0);
  std::fflush(stdout);
  if (warm.status != 206 || !warm.complete || !warm_same) {
    std::fprintf(stderr, "warm: %s\n",
                 warm.complete ? "wrong answer" : "the range did not arrive in time");
    std::_Exit(3);
  }
  return 0;
}

int run_plain(const fs::path& torrent, const fs::path& work, std::uint64_t offset,
              std::uint64_t timeout_seconds) {
  namespace lt = libtorrent;
  lt::session_params params;
  params.settings.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  for (auto flag :
       {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd,
        lt::settings_pack::enable_upnp, lt::settings_pack::enable_natpmp,
        lt::settings_pack::enable_outgoing_utp, lt::settings_pack::enable_incoming_utp}) {
    params.settings.set_bool(flag, false);
  }
  params.settings.set_int(lt::settings_pack::alert_mask,
                          static_cast<int>(static_cast<std::uint32_t>(
                              lt::alert_category::status | lt::alert_category::piece_progress |
                              lt::alert_category::connect | lt::alert_category::error)));
  lt::session session(std::move(params));
  fs::create_directories(work / "download");
  lt::add_torrent_params add;
  add.ti = std::make_shared<lt::torrent_info>(torrent.string());
  add.save_path = (work / "download").string();
  const lt::torrent_handle handle = session.add_torrent(std::move(add));
  const int piece_length = handle.torrent_file()->piece_length();
  const int pieces = handle.torrent_file()->num_pieces();
  const int first = static_cast<int>(offset / static_cast<std::uint64_t>(piece_length));
  const auto start = Clock::now();
  for (int ahead = 0; ahead < 4 && first + ahead < pieces; ++ahead) {
    handle.set_piece_deadline(lt::piece_index_t(first + ahead), ahead * 200);
  }
  const auto deadline = start + std::chrono::seconds(timeout_seconds);
  std::optional<Clock::time_point> finished;
  std::optional<Clock::time_point> connected;
  std::vector<lt::alert*> alerts;
  while (Clock::now() < deadline) {
    session.wait_for_alert(std::chrono::milliseconds(1));
    session.pop_alerts(&alerts);
    for (lt::alert* alert : alerts) {
      if (!connected && lt::alert_cast<lt::peer_connect_alert>(alert)) connected = Clock::now();
      if (auto* done = lt::alert_cast<lt::piece_finished_alert>(alert);
          done && done->piece_index == first) {
        finished = Clock::now();
      }
    }
    if (handle.have_piece(lt::piece_index_t(first))) {
      const auto have = Clock::now();
      std::printf("plain connected_ms=%.1f finished_ms=%.1f have_ms=%.1f\n",
                  connected ? ms_between(start, *connected) : -1.0,
                  finished ? ms_between(start, *finished) : -1.0, ms_between(start, have));
      std::fflush(stdout);
      return 0;
    }
  }
  std::fprintf(stderr, "plain: piece %d not there after %llu s\n", first,
               static_cast<unsigned long long>(timeout_seconds));
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  quillbrook::support::ignore_sigpipe();
  if (argc == 7 && std::string(argv[1]) == "plain") {
    return run_plain(argv[2], argv[3], to_number(argv[4]), to_number(argv[6]));
  }
  if (argc != 7) {
    std::fprintf(
        stderr,
        "usage: media_first_byte_bench TORRENT DATA WORK OFFSET LENGTH TIMEOUT_SECONDS\n"
        "       media_first_byte_bench plain TORRENT WORK OFFSET LENGTH TIMEOUT_SECONDS\n");
    return 2;
  }
  const std::uint64_t length = to_number(argv[5]);
  if (length == 0) return 2;
  return run(argv[1], argv[2], argv[3], to_number(argv[4]), length, to_number(argv[6]));
}
