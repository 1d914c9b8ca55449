#include "torrent_creator/torrent_creator.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include "torrent_creator/content_check.hpp"
#include "torrent_creator/metainfo_builder.hpp"
#include "torrent_creator/metainfo_encoding.hpp"
#include "torrent_creator/request_checks.hpp"
#include "torrent_creator/torrent_file_writer.hpp"

namespace quillbrook::torrent_creator {

using support::Error;
using support::fail;
using support::Result;

namespace {

Result<std::int64_t> seconds_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    return fail(Error("second time provided was later than self")
                    .context("System clock is before the Unix epoch"));
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

Result<CreateTorrentResult> create(const CheckedRequest& request, std::size_t threads,
                                   support::Runtime& runtime) {
  // A killed creation's temporary file may lie inside the source folder; gone before
  // the walk, it cannot become part of the content.
  remove_stale_temporaries(request.output_path);
  MetainfoBuildOptions build_options;
  build_options.threads = threads;
  build_options.run_helper = [&runtime](std::function<void()> job) {
    boost::asio::post(runtime.blocking_pool(), std::move(job));
  };
  auto content = build_metainfo(request.source_path, build_options);
  if (!content) {
    return fail(std::move(content.error()).context("Could not hash the selected content"));
  }
  if (auto unchanged = check_content_unchanged(*content); !unchanged) {
    return fail(std::move(unchanged.error()).context("Could not hash the selected content"));
  }

  MetainfoHeader header;
  header.trackers = request.trackers;
  header.created_by = kCreatorText;
  header.encoding = "utf-8";
  auto now = seconds_since_epoch();
  if (!now) return fail(std::move(now.error()));
  header.creation_date = *now;

  // Decided only after the walk and the hashing: links, empty subfolders and
  // unlistable folders all leave a folder without files.
  if (content->is_folder && content->files.empty()) {
    return fail("The selected folder does not contain any files");
  }

  CreateTorrentResult result;
  result.output_path = request.output_path;
  result.info_hash = content->info_hash;
  result.file_count = content->files.size();
  result.total_bytes = content->total_bytes;
  result.piece_length = kMetainfoPieceLength;
  result.tracker_count = request.trackers.size();

  auto metainfo = encode_metainfo(header, *content);
  if (!metainfo) {
    return fail(std::move(metainfo.error()).context("Could not serialize torrent metadata"));
  }
  if (auto written =
          write_verified_torrent_file(request.output_path, *metainfo, content->info_hash);
      !written) {
    return fail(std::move(written.error()));
  }
  return result;
}

}  // namespace

support::Task<Result<CreateTorrentResult>> make_torrent_file(CreateTorrentRequest request,
                                                             CreatorOptions options) {
  auto checked = check_request(request);
  if (!checked) co_return fail(std::move(checked.error()));
  const std::size_t threads = options.hashing_threads
                                  ? options.hashing_threads
                                  : std::max(1u, std::thread::hardware_concurrency());
  auto& runtime = support::Runtime::shared();
  // A named job and a named result: GCC 12 destroys temporaries inside a co_await
  // expression twice.
  auto job = [request = std::move(*checked), threads, &runtime]() -> Result<CreateTorrentResult> {
    // An exception here (the system's random source failing, memory running out)
    // must still answer the command.
    try {
      return create(request, threads, runtime);
    } catch (const std::exception& error) {
      return fail(Error(error.what()).context("Could not create the torrent file"));
    }
  };
  auto result = co_await runtime.run_blocking(std::move(job));
  co_return result;
}

}  // namespace quillbrook::torrent_creator
