// Serves one completed file through the media stream server for bench/media_stream_bench.sh:
// prints the file's URL on standard output and serves until it is ended by its PID.
// The file is read through the tests' folder-backed media source (pread), not yet
// through the engine's file stream.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "media_stream/folder_media_source_double.hpp"
#include "media_stream/server.hpp"
#include "support/runtime.hpp"

int main(int argc, char** argv) {
  using namespace quillbrook;
  if (argc != 2) {
    std::fprintf(stderr, "usage: media_stream_bench FILE\n");
    return 2;
  }
  auto source = std::make_shared<media_stream::testing::FolderMediaSourceDouble>();
  source->add_torrent(0, {std::filesystem::path(argv[1])});
  auto started = support::Runtime::shared().block_on(media_stream::start_media_server(source));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().to_string().c_str());
    return 1;
  }
  std::printf("%s/0/0\n", started->c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
