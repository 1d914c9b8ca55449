// One timed torrent creation, by our creator or by libtorrent's own, for the
// comparison script creator_compare.sh. Prints the seconds the creation took, from
// the first look at the content to the written file, and the process's peak
// resident memory in KiB.
//
//   creator_bench ours|libtorrent <source> <output.torrent> <threads>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/settings_pack.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/runtime.hpp"
#include "support/signals.hpp"
#include "torrent_creator/torrent_creator.hpp"

namespace lt = libtorrent;

namespace {

bool create_with_ours(const std::string& source, const std::string& output, std::size_t threads) {
  quillbrook::torrent_creator::CreatorOptions options;
  options.hashing_threads = threads;
  auto result = quillbrook::support::Runtime::shared().block_on(
      quillbrook::torrent_creator::make_torrent_file({source, output, {}}, options));
  if (!result) std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
  return result.has_value();
}

// libtorrent's creator as its documentation has it: v1 only, 2 MiB pieces, the
// hashing threads given through the settings overload.
bool create_with_libtorrent(const std::string& source, const std::string& output,
                            std::size_t threads) {
  lt::file_storage files;
  lt::add_files(files, source);
  lt::create_torrent torrent(files, 2 * 1024 * 1024, lt::create_torrent::v1_only);
  torrent.set_creator("Quillbrook Client 0.1.7");
  lt::settings_pack settings;
  settings.set_int(lt::settings_pack::hashing_threads, static_cast<int>(threads));
  settings.set_int(lt::settings_pack::aio_threads, static_cast<int>(threads));
  lt::error_code ec;
  const std::string parent = std::filesystem::path(source).parent_path().string();
  lt::set_piece_hashes(torrent, parent, settings, [](lt::piece_index_t) {}, ec);
  if (ec) {
    std::fprintf(stderr, "%s\n", ec.message().c_str());
    return false;
  }
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), torrent.generate());
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  quillbrook::support::ignore_sigpipe();
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ours|libtorrent <source> <output.torrent> <threads>\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  const std::size_t threads = std::strtoul(argv[4], nullptr, 10);
  // Start the run time before the clock: its threads are there before any command.
  (void)quillbrook::support::Runtime::shared();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = which == "ours" ? create_with_ours(argv[2], argv[3], threads)
                                  : create_with_libtorrent(argv[2], argv[3], threads);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!ok) return 1;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.6f %ld\n", took.count(), usage.ru_maxrss);
  return 0;
}
