// Prepares a desktop client's saved session of N paused torrents whose data is absent,
// as that client leaves it after the torrents were added paused and the client quit.
//
//   desktop_session_tool [--for CLIENT] FOLDER DOWNLOAD_FOLDER N
//
// CLIENT "quillbrook" (the default): FOLDER is the program's data folder; writes
//   "settings.json" with the download folder and a listening port the system picks,
//   and the session folder.
// CLIENT "transmission": FOLDER is transmission-gtk's configuration folder; writes
//   torrents/HASH.torrent and resume/HASH.resume. Its settings.json is the caller's.
// CLIENT "qbittorrent": FOLDER is qBittorrent's data folder; writes
//   BT_backup/HASH.torrent and BT_backup/HASH.fastresume. Its configuration is the
//   caller's.
// Every client gets the same torrents (bench/synthetic_session.hpp). The peers' resume
// files hold the keys those clients write for a torrent added paused, with no piece
// verified, so that they restore it paused without checking its files.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <libtorrent/entry.hpp>
#include <libtorrent/version.hpp>
#include <string>
#include <string_view>

#include "storage/settings.hpp"
#include "support/atomic_file.hpp"
#include "synthetic_session.hpp"

namespace {

using namespace quillbrook;
namespace fs = std::filesystem;

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string bencoded(const lt::entry& value) {
  std::string bytes;
  lt::bencode(std::back_inserter(bytes), value);
  return bytes;
}

lt::entry list_of(int count, std::int64_t value) {
  lt::entry::list_type list(static_cast<std::size_t>(count), lt::entry(value));
  return lt::entry(std::move(list));
}

// transmission-gtk's resume file of a torrent added paused: nothing downloaded, the
// files' check times set to the time of adding.
std::string transmission_resume(const lt::torrent_info& info, const fs::path& downloads,
                                std::int64_t now) {
  const int files = info.num_files();
  lt::entry resume(lt::entry::dictionary_t);
  resume["activity-date"] = 0;
  resume["added-date"] = now;
  resume["bandwidth-priority"] = 0;
  resume["corrupt"] = 0;
  resume["destination"] = downloads.string();
  resume["dnd"] = list_of(files, 0);
  resume["done-date"] = 0;
  resume["downloaded"] = 0;
  resume["downloading-time-seconds"] = 0;
  resume["idle-limit"]["idle-limit"] = 30;
  resume["idle-limit"]["idle-mode"] = 0;
  resume["labels"] = lt::entry::list_type();
  resume["max-peers"] = 50;
  resume["name"] = info.name();
  resume["paused"] = 1;
  resume["priority"] = list_of(files, 0);
  resume["progress"]["blocks"] = "none";
  resume["progress"]["time-checked"] = list_of(files, now);
  resume["ratio-limit"]["ratio-limit"] = "2.000000";
  resume["ratio-limit"]["ratio-mode"] = 0;
  resume["seeding-time-seconds"] = 0;
  for (const char* key : {"speed-limit-down", "speed-limit-up"}) {
    resume[key]["speed-Bps"] = 100000;
    resume[key]["use-global-speed-limit"] = 1;
    resume[key]["use-speed-limit"] = 0;
  }
  resume["uploaded"] = 0;
  return bencoded(resume);
}

// qBittorrent's resume file of a torrent added paused (libtorrent's resume data with
// qBittorrent's own keys): no piece verified, every file and piece at normal priority.
std::string qbittorrent_fastresume(const lt::torrent_info& info, const fs::path& downloads,
                                   std::int64_t now) {
  const lt::sha1_hash v1 = info.info_hashes().v1;
  lt::entry resume(lt::entry::dictionary_t);
  for (const char* key :
       {"active_time",    "completed_time",  "disable_dht",   "disable_lsd",
        "disable_pex",    "finished_time",   "last_download", "last_seen_complete",
        "last_upload",    "seed_mode",       "seeding_time",  "sequential_download",
        "share_mode",     "stop_when_ready", "super_seeding", "total_downloaded",
        "total_uploaded", "upload_mode",     "auto_managed",  "qBt-firstLastPiecePriority",
        "qBt-seedStatus"})
    resume[key] = 0;
  resume["added_time"] = now;
  resume["allocation"] = "sparse";
  resume["apply_ip_filter"] = 1;
  resume["download_rate_limit"] = -1;
  resume["upload_rate_limit"] = -1;
  resume["file-format"] = "libtorrent resume file";
  resume["file-version"] = 1;
  resume["file_priority"] = list_of(info.num_files(), 1);
  resume["httpseeds"] = lt::entry::list_type();
  resume["url-list"] = lt::entry::list_type();
  resume["trackers"] = lt::entry::list_type();
  resume["info-hash"] = std::string(v1.data(), v1.size());
  resume["info-hash2"] = std::string(32, '\0');
  resume["libtorrent-version"] = lt::version();
  resume["max_connections"] = 100;
  resume["max_uploads"] = 4;
  resume["name"] = info.name();
  for (const char* key : {"num_complete", "num_downloaded", "num_incomplete"})
    resume[key] = 16777215;
  resume["paused"] = 1;
  resume["piece_priority"] = std::string(static_cast<std::size_t>(info.num_pieces()), '\1');
  resume["pieces"] = std::string();
  resume["qBt-category"] = "";
  resume["qBt-contentLayout"] = "Original";
  resume["qBt-downloadPath"] = "";
  resume["qBt-name"] = "";
  resume["qBt-ratioLimit"] = -2000;
  resume["qBt-savePath"] = downloads.string();
  resume["qBt-seedingTimeLimit"] = -2;
  resume["qBt-stopCondition"] = "None";
  resume["qBt-tags"] = lt::entry::list_type();
  resume["save_path"] = downloads.string();
  return bencoded(resume);
}

void write_peer_session(std::string_view client, const fs::path& folder, const fs::path& downloads,
                        int torrents) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const bool transmission = client == "transmission";
  const fs::path metainfo_folder = transmission ? folder / "torrents" : folder / "BT_backup";
  const fs::path resume_folder = transmission ? folder / "resume" : folder / "BT_backup";
  fs::create_directories(metainfo_folder);
  fs::create_directories(resume_folder);
  for (int n = 0; n < torrents; ++n) {
    const std::string bytes = bench::synthetic_torrent(n);
    const lt::torrent_info info(bytes, lt::from_span);
    const std::string hash = engine::info_hash_text(info.info_hashes());
    write_bytes(metainfo_folder / (hash + ".torrent"), bytes);
    if (transmission)
      write_bytes(resume_folder / (hash + ".resume"), transmission_resume(info, downloads, now));
    else
      write_bytes(resume_folder / (hash + ".fastresume"),
                  qbittorrent_fastresume(info, downloads, now));
  }
}

void write_our_session(const fs::path& app_data, const fs::path& downloads, int torrents) {
  fs::create_directories(app_data);
  storage::Settings settings = storage::default_settings();
  settings.download_location = downloads.string();
  settings.listening_port = 0;
  if (!support::write_file_atomically(app_data / "settings.json", app_data / "settings.json.tmp",
                                      storage::write_settings_pretty_json(settings)))
    throw std::runtime_error("cannot write settings.json");
  bench::write_synthetic_session(app_data / "session", downloads,
                                 {.torrents = torrents, .paused = true, .bitfields = true});
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view client = "quillbrook";
  int first = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--for") {
    client = argv[2];
    first = 3;
  }
  if (argc - first != 3 ||
      (client != "quillbrook" && client != "transmission" && client != "qbittorrent")) {
    std::fprintf(stderr,
                 "usage: desktop_session_tool [--for quillbrook|transmission|qbittorrent] "
                 "FOLDER DOWNLOAD_FOLDER N\n");
    return 2;
  }
  const fs::path folder = argv[first];
  const fs::path downloads = argv[first + 1];
  const int torrents = std::atoi(argv[first + 2]);
  try {
    fs::create_directories(downloads);
    if (client == "quillbrook")
      write_our_session(folder, downloads, torrents);
    else
      write_peer_session(client, folder, downloads, torrents);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "desktop_session_tool: %s\n", error.what());
    return 1;
  }
  return 0;
}
