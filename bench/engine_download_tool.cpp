// The helper of engine_download.sh. Subcommands:
//
//   generate-file PATH BYTES               pseudo-random data in one file
//   generate-folder DIR BYTES COUNT        the same spread over COUNT files
//   create DATA OUT.torrent TRACKER_URL    v1 metainfo with 2 MiB pieces
//   seed PORT TRACKER_PORT MAX_SECONDS TORRENT DATA_PARENT [TORRENT DATA_PARENT ...]
//       a libtorrent session seeding on 127.0.0.1:PORT (TCP and uTP) with a tiny HTTP
//       tracker on 127.0.0.1:TRACKER_PORT that answers every announce with the seeder
//       alone; prints "ready" once every torrent is checked and seeding, then a line
//       for every peer connection with its transport. With QB_SEED_TRACE=1 in the
//       environment it also prints "trace ms=T announce", "trace ms=T connected
//       endpoint=E" and "trace ms=T request endpoint=E piece=P" for each announce,
//       connection and first request of a piece by a peer; T is the steady clock in
//       milliseconds, the same clock as the first-byte bench's sent_at_ms
//   ours TORRENT OUT_DIR SESSION_DIR defaults|tcp-only TIMEOUT_SECONDS
//       our engine: start_engine and SessionEngine::add_torrent as the program does,
//       then list_torrents until the torrent is completed
//   plain TORRENT OUT_DIR posix|mmap|mmap-pwrite tcp|utp TIMEOUT_SECONDS
//       a plain libtorrent session as a reference for the disk back-ends and the
//       transports (mmap-pwrite: the memory-mapped back-end writing with pwrite); with
//       uTP it also prints the session's uTP counters
//
// Downloaders print "wall_seconds=... cpu_seconds=..." at completion: the time from
// the add to completion, and the process's CPU time up to then; out of time they
// print "incomplete ... progress_bytes=..." and exit with 3.

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/session_engine.hpp"
#include "engine/engine_start.hpp"
#include "support/runtime.hpp"
#include "support/signals.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPieceSize = 2 * 1024 * 1024;

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: see the comment at the top of bench/engine_download_tool.cpp\n");
  std::exit(2);
}

std::uint64_t to_number(const char* text) {
  char* end = nullptr;
  const auto value = std::strtoull(text, &end, 10);
  if (!end || *end != '\0') usage();
  return value;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fast pseudo-random bytes (splitmix64), so no downloader's disk layer can shortcut
// zero pages and every file differs.
void write_random_file(const fs::path& path, std::uint64_t bytes, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path.string());
  std::vector<std::uint64_t> buffer(1 << 17);  // 1 MiB
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  while (bytes > 0) {
    for (auto& word : buffer) {
      std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
    const auto chunk = std::min<std::uint64_t>(bytes, buffer.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(chunk));
    bytes -= chunk;
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

int generate_file(const fs::path& path, std::uint64_t bytes) {
  write_random_file(path, bytes, 1);
  return 0;
}

int generate_folder(const fs::path& folder, std::uint64_t bytes, std::uint64_t count) {
  if (count == 0) usage();
  fs::create_directories(folder);
  const std::uint64_t each = bytes / count;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t size = i + 1 == count ? bytes - each * (count - 1) : each;
    char name[32];
    std::snprintf(name, sizeof name, "file-%03llu.bin", static_cast<unsigned long long>(i));
    write_random_file(folder / name, size, i + 2);
  }
  return 0;
}

int create(const fs::path& data, const fs::path& out, const std::string& tracker) {
  lt::file_storage files;
  lt::add_files(files, data.string());
  lt::create_torrent creator(files, kPieceSize, lt::create_torrent::v1_only);
  creator.add_tracker(tracker);
  lt::settings_pack hashing;
  hashing.set_int(lt::settings_pack::hashing_threads, 4);
  lt::set_piece_hashes(creator, data.parent_path().string(), hashing, [](lt::piece_index_t) {});
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), creator.generate());
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + out.string());
  std::printf("%s files=%d pieces=%d\n", out.c_str(), files.num_files(), creator.num_pieces());
  return 0;
}

std::atomic<bool> g_stop{false};
const bool g_trace = std::getenv("QB_SEED_TRACE") != nullptr;

double steady_ms() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

void on_signal(int) { g_stop = true; }

// Answers every HTTP request on the listening socket with the seeder as the only peer,
// in compact form, until g_stop. Enough for one announce at a time.
void run_tracker(int listener, std::uint16_t seeder_port) {
  std::string peers(6, '\0');
  const std::uint32_t address = htonl(INADDR_LOOPBACK);
  const std::uint16_t port = htons(seeder_port);
  std::memcpy(peers.data(), &address, 4);
  std::memcpy(peers.data() + 4, &port, 2);
  const std::string body = "d8:completei1e10:incompletei0e8:intervali1800e12:min intervali60e5:peers6:" + peers + "e";
  const std::string response = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  while (!g_stop) {
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, 200) <= 0) continue;
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    if (g_trace) {
      std::printf("trace ms=%.3f announce\n", steady_ms());
      std::fflush(stdout);
    }
    // Read the request head (bounded in size and time), then answer and close.
    std::string request;
    char buffer[4096];
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && Clock::now() < deadline) {
      pollfd readable{client, POLLIN, 0};
      if (poll(&readable, 1, 200) <= 0) continue;
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    (void)send(client, response.data(), response.size(), MSG_NOSIGNAL);
    close(client);
  }
}

int bind_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  return fd;
}

// Listening on loopback only, with every way of finding peers other than the tracker off.
lt::settings_pack loopback_pack(const std::string& interfaces, lt::settings_pack pack = {}) {
  pack.set_str(lt::settings_pack::listen_interfaces, interfaces);
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  return pack;
}

const char* transport_name(lt::socket_type_t type) {
  switch (type) {
    case lt::socket_type_t::tcp: return "TCP";
    case lt::socket_type_t::utp: return "uTP";
    default: return "other";
  }
}

int seed(std::uint16_t port, std::uint16_t tracker_port, std::uint64_t max_seconds,
         const std::vector<std::pair<fs::path, fs::path>>& torrents) {
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  const int listener = bind_loopback(tracker_port);
  std::thread tracker(run_tracker, listener, port);

  lt::session_params params;
  // A seeder tuned for throughput, so that the downloaders are what is measured.
  lt::settings_pack pack = loopback_pack("127.0.0.1:" + std::to_string(port), lt::high_performance_seed());
  lt::alert_category_t categories = lt::alert_category::connect | lt::alert_category::status | lt::alert_category::error;
  if (g_trace) categories |= lt::alert_category::incoming_request;
  pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(categories)));
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  params.settings = std::move(pack);
  params.disk_io_constructor = lt::posix_disk_io_constructor;
  lt::session session(std::move(params));

  std::vector<lt::torrent_handle> handles;
  for (const auto& [torrent, parent] : torrents) {
    lt::add_torrent_params add;
    auto info = std::make_shared<lt::torrent_info>(torrent.string());
    // The seeder does not announce: the tracker would name it to itself.
    info->clear_trackers();
    add.ti = std::move(info);
    add.save_path = parent.string();
    add.flags = {};
    handles.push_back(session.add_torrent(std::move(add)));
  }

  const auto deadline = Clock::now() + std::chrono::seconds(max_seconds);
  bool ready = false;
  std::vector<lt::alert*> alerts;
  // The pieces each peer has asked for, to trace only the first request of each.
  std::set<std::pair<std::string, int>> requested;
  while (!g_stop && Clock::now() < deadline) {
    session.wait_for_alert(std::chrono::milliseconds(200));
    session.pop_alerts(&alerts);
    for (lt::alert* alert : alerts) {
      if (auto* request = lt::alert_cast<lt::incoming_request_alert>(alert)) {
        std::ostringstream endpoint;
        endpoint << request->endpoint;
        const int piece = static_cast<int>(request->req.piece);
        if (requested.emplace(endpoint.str(), piece).second) {
          std::printf("trace ms=%.3f request endpoint=%s piece=%d\n", steady_ms(), endpoint.str().c_str(), piece);
          std::fflush(stdout);
        }
        continue;
      }
      if (auto* connected = lt::alert_cast<lt::peer_connect_alert>(alert)) {
        if (g_trace) {
          std::ostringstream endpoint;
          endpoint << connected->endpoint;
          std::printf("trace ms=%.3f connected endpoint=%s\n", steady_ms(), endpoint.str().c_str());
        }
        std::printf("peer connected transport=%s direction=%s endpoint=%s:%d\n",
                    transport_name(connected->socket_type),
                    connected->direction == lt::peer_connect_alert::direction_t::in ? "in" : "out",
                    connected->endpoint.address().to_string().c_str(), connected->endpoint.port());
        std::fflush(stdout);
      } else if (auto* error = lt::alert_cast<lt::torrent_error_alert>(alert)) {
        std::fprintf(stderr, "seeder: %s\n", error->message().c_str());
      }
    }
    if (!ready) {
      bool all_seeding = true;
      for (const auto& handle : handles) {
        const auto status = handle.status();
        if (!status.is_seeding) all_seeding = false;
      }
      if (all_seeding) {
        ready = true;
        std::printf("ready\n");
        std::fflush(stdout);
      }
    }
  }
  g_stop = true;
  tracker.join();
  close(listener);
  return ready ? 0 : 1;
}

// Our engine as the program drives it: start_engine with its options, add_torrent with
// a .torrent file, then the list until the torrent shows "completed".
int download_ours(const fs::path& torrent, const fs::path& out, const fs::path& session_folder, bool tcp_only,
                  std::uint64_t timeout_seconds) {
  using namespace quillbrook;
  auto& runtime = support::Runtime::shared();
  engine::EngineSessionOptions options;
  options.download_folder = out;
  options.session_folder = session_folder;
  options.listening_port = 0;
  // Loopback only: no DHT and no local discovery; the tracker in the metainfo names the
  // seeder. uTP stays at the engine's default unless asked otherwise.
  options.dht = false;
  options.local_discovery = false;
  options.utp = !tcp_only;
  auto started = runtime.block_on(engine::start_engine(std::move(options), nullptr));
  if (!started) {
    std::fprintf(stderr, "start_engine: %s\n", started.error().to_string().c_str());
    return 1;
  }
  std::shared_ptr<engine::SessionEngine> adapter = std::move(*started);

  const auto start = Clock::now();
  engine::AddRequest request;
  request.source = engine::TorrentSource{engine::TorrentSourceKind::File, fs::absolute(torrent).string()};
  request.destination = fs::absolute(out).string();
  auto added = runtime.block_on(adapter->add_torrent(std::move(request)));
  if (!added) {
    std::fprintf(stderr, "add_torrent: %s\n", added.error().to_string().c_str());
    return 1;
  }
  const auto deadline = start + std::chrono::seconds(timeout_seconds);
  std::string status;
  std::uint64_t progress_bytes = 0;
  while (Clock::now() < deadline) {
    auto listed = runtime.block_on(adapter->list_torrents());
    const engine::Json tree = listed ? listed->tree() : engine::Json();
    if (listed && !tree.at("torrents").empty()) {
      const engine::Json& item = tree.at("torrents").at(0);
      status = item.value("display_status", "");
      progress_bytes = item.contains("stats") ? item.at("stats").value("progress_bytes", std::uint64_t{0}) : 0;
      if (status == "completed") {
        std::printf("wall_seconds=%.3f cpu_seconds=%.3f\n", seconds_since(start), cpu_seconds());
        std::fflush(stdout);
        return 0;
      }
      if (status == "error") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Out of time: what was done so far, so a slow transport still gives a rate.
  const double elapsed = seconds_since(start);
  std::printf("incomplete wall_seconds=%.3f cpu_seconds=%.3f progress_bytes=%llu\n", elapsed, cpu_seconds(),
              static_cast<unsigned long long>(progress_bytes));
  std::fprintf(stderr, "not completed (last display_status \"%s\") after %.1f s\n", status.c_str(), elapsed);
  return 3;
}

// Prints the session's uTP counters, to tell loss and time-outs from a slow sender.
void print_utp_counters(lt::session& session) {
  session.post_session_stats();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::vector<lt::alert*> alerts;
  while (Clock::now() < deadline) {
    session.wait_for_alert(std::chrono::milliseconds(200));
    session.pop_alerts(&alerts);
    for (lt::alert* alert : alerts) {
      auto* stats = lt::alert_cast<lt::session_stats_alert>(alert);
      if (!stats) continue;
      const auto counters = stats->counters();
      std::printf("utp_counters");
      for (const char* name : {"utp.utp_packets_in", "utp.utp_packets_out", "utp.utp_payload_pkts_in",
                               "utp.utp_packet_loss", "utp.utp_timeout", "utp.utp_fast_retransmit",
                               "utp.utp_packet_resend", "utp.utp_samples_above_target",
                               "utp.utp_samples_below_target", "utp.utp_redundant_pkts_in"}) {
        const int index = lt::find_metric_idx(name);
        if (index >= 0) std::printf(" %s=%lld", name + 4, static_cast<long long>(counters[index]));
      }
      std::printf("\n");
      return;
    }
  }
}

// A plain libtorrent session with the chosen disk back-end, connecting over TCP alone
// or over uTP alone.
int download_plain(const fs::path& torrent, const fs::path& out, const std::string& disk, bool utp,
                   std::uint64_t timeout_seconds) {
  const bool posix = disk == "posix";
  lt::session_params params;
  params.settings = loopback_pack("127.0.0.1:0");
  params.settings.set_bool(lt::settings_pack::enable_outgoing_utp, utp);
  params.settings.set_bool(lt::settings_pack::enable_incoming_utp, utp);
  params.settings.set_bool(lt::settings_pack::enable_outgoing_tcp, !utp);
  params.settings.set_bool(lt::settings_pack::enable_incoming_tcp, !utp);
  params.settings.set_int(lt::settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(
                                                             lt::alert_category::status | lt::alert_category::error)));
  params.disk_io_constructor = posix ? lt::posix_disk_io_constructor : lt::mmap_disk_io_constructor;
  if (disk == "mmap-pwrite") params.settings.set_int(lt::settings_pack::disk_write_mode, lt::settings_pack::always_pwrite);
  lt::session session(std::move(params));
  const auto start = Clock::now();
  lt::add_torrent_params add;
  add.ti = std::make_shared<lt::torrent_info>(torrent.string());
  add.save_path = out.string();
  add.flags = {};
  const lt::torrent_handle handle = session.add_torrent(std::move(add));
  const auto deadline = start + std::chrono::seconds(timeout_seconds);
  std::vector<lt::alert*> alerts;
  while (Clock::now() < deadline) {
    session.wait_for_alert(std::chrono::milliseconds(200));
    session.pop_alerts(&alerts);
    for (lt::alert* alert : alerts) {
      if (lt::alert_cast<lt::torrent_finished_alert>(alert)) {
        std::printf("wall_seconds=%.3f cpu_seconds=%.3f\n", seconds_since(start), cpu_seconds());
        if (utp) print_utp_counters(session);
        std::fflush(stdout);
        return 0;
      }
      if (auto* error = lt::alert_cast<lt::torrent_error_alert>(alert)) {
        std::fprintf(stderr, "%s\n", error->message().c_str());
        return 1;
      }
    }
  }
  const double elapsed = seconds_since(start);
  std::printf("incomplete wall_seconds=%.3f cpu_seconds=%.3f progress_bytes=%lld\n", elapsed, cpu_seconds(),
              static_cast<long long>(handle.status().total_wanted_done));
  if (utp) print_utp_counters(session);
  std::fflush(stdout);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  quillbrook::support::ignore_sigpipe();
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) usage();
    const std::string& command = args[0];
    if (command == "generate-file" && args.size() == 3) return generate_file(args[1], to_number(argv[3]));
    if (command == "generate-folder" && args.size() == 4) {
      return generate_folder(args[1], to_number(argv[3]), to_number(argv[4]));
    }
    if (command == "create" && args.size() == 4) return create(args[1], args[2], args[3]);
    if (command == "seed" && args.size() >= 6 && args.size() % 2 == 0) {
      std::vector<std::pair<fs::path, fs::path>> torrents;
      for (std::size_t i = 4; i + 1 < args.size(); i += 2) torrents.emplace_back(args[i], args[i + 1]);
      return seed(static_cast<std::uint16_t>(to_number(argv[2])), static_cast<std::uint16_t>(to_number(argv[3])),
                  to_number(argv[4]), torrents);
    }
    if (command == "ours" && args.size() == 6 && (args[4] == "defaults" || args[4] == "tcp-only")) {
      return download_ours(args[1], args[2], args[3], args[4] == "tcp-only", to_number(argv[6]));
    }
    if (command == "plain" && args.size() == 6 &&
        (args[3] == "posix" || args[3] == "mmap" || args[3] == "mmap-pwrite") &&
        (args[4] == "tcp" || args[4] == "utp")) {
      return download_plain(args[1], args[2], args[3], args[4] == "utp", to_number(argv[6]));
    }
    usage();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "engine_download_tool: %s\n", error.what());
    return 1;
  }
}
