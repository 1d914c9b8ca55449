// Prepares the data folder of the program for the desktop bench: "settings.json" with
// the download folder and a listening port the system picks, and a session folder of
// N paused torrents as a previous run leaves it.
//
//   desktop_session_tool APP_DATA_FOLDER DOWNLOAD_FOLDER N

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "storage/settings.hpp"
#include "support/atomic_file.hpp"
#include "synthetic_session.hpp"

int main(int argc, char** argv) {
  using namespace quillbrook;
  if (argc != 4) {
    std::fprintf(stderr, "usage: desktop_session_tool APP_DATA_FOLDER DOWNLOAD_FOLDER N\n");
    return 2;
  }
  const std::filesystem::path app_data = argv[1];
  const std::filesystem::path downloads = argv[2];
  try {
    std::filesystem::create_directories(app_data);
    std::filesystem::create_directories(downloads);
    storage::Settings settings = storage::default_settings();
    settings.download_location = downloads.string();
    settings.listening_port = 0;
    if (!support::write_file_atomically(app_data / "settings.json", app_data / "settings.json.tmp",
                                        storage::write_settings_pretty_json(settings)))
      throw std::runtime_error("cannot write settings.json");
    bench::write_synthetic_session(
        app_data / "session", downloads,
        {.torrents = std::atoi(argv[3]), .paused = true, .bitfields = true});
  } catch (const std::exception& error) {
    std::fprintf(stderr, "desktop_session_tool: %s\n", error.what());
    return 1;
  }
  return 0;
}
