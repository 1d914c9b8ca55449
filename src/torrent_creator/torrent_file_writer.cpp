#include "torrent_creator/torrent_file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/metainfo_reader.hpp"
#include "support/atomic_file.hpp"
#include "support/uuid.hpp"

namespace quillbrook::torrent_creator {

using support::Error;
using support::fail;
using support::Result;

namespace {

constexpr std::size_t kWriteBufferSize = 8192;

// Owns the temporary file until it has become the output: closed and deleted on
// every other way out, exceptions included.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    close();
    if (!kept_) ::unlink(path_.c_str());  // a failure to delete is ignored
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  Result<void> create() {
    if (path_.find('\0') != std::string::npos) return fail(Error::from_errno(EINVAL));
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail(Error::from_errno(errno));
    return {};
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

std::string random_uuid_hyphenated() {
  const std::string simple = support::random_uuid_simple();
  return simple.substr(0, 8) + "-" + simple.substr(8, 4) + "-" + simple.substr(12, 4) + "-" +
         simple.substr(16, 4) + "-" + simple.substr(20);
}

std::string temporary_path_for(std::string_view output_path, std::string_view uuid) {
  // The extension is replaced on the last component, so trailing separators go.
  std::string_view base = output_path;
  while (base.size() > 1 && (base.ends_with('/') || base.ends_with("/."))) {
    base.remove_suffix(base.ends_with('/') ? 1 : 2);
  }
  std::string out(base);
  out += '.';
  out += uuid;
  out += ".tmp";
  return out;
}

Result<void> write_verified_torrent_file(const std::string& output_path, std::string_view metainfo,
                                         std::string_view expected_info_hash) {
  TemporaryFile temporary(temporary_path_for(output_path, random_uuid_hyphenated()));
  if (auto created = temporary.create(); !created) {
    return fail(std::move(created.error()).context("Could not create the torrent file"));
  }

  // Full buffers are written as the metainfo is serialised; the last, partial one is
  // the flush.
  std::string_view rest = metainfo;
  while (rest.size() > kWriteBufferSize) {
    if (auto written = support::write_all(temporary.fd(), rest.substr(0, kWriteBufferSize));
        !written) {
      return fail(std::move(written.error()).context("Could not serialize torrent metadata"));
    }
    rest.remove_prefix(kWriteBufferSize);
  }
  if (auto written = support::write_all(temporary.fd(), rest); !written) {
    return fail(std::move(written.error()).context("Could not finish writing the torrent file"));
  }
  if (::fsync(temporary.fd()) != 0) {
    return fail(Error::from_errno(errno).context("Could not sync the torrent file"));
  }

  auto bytes = support::read_whole_file(temporary.path());
  if (!bytes) return fail(std::move(bytes.error()).context("Could not verify the torrent file"));
  auto parsed = engine::read_metainfo(*bytes);
  if (!parsed) {
    return fail(
        std::move(parsed.error()).context("Generated torrent metadata did not pass validation"));
  }
  if (parsed->info_hash != expected_info_hash) {
    return fail("Generated torrent info hash did not pass validation");
  }

  if (::rename(temporary.path().c_str(), output_path.c_str()) != 0) {
    return fail(Error::from_errno(errno).context("Could not save the torrent file"));
  }
  temporary.keep();
  return {};
}

}  // namespace quillbrook::torrent_creator
