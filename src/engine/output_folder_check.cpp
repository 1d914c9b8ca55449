#include "engine/output_folder_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "support/uuid.hpp"

namespace quillbrook::engine {

support::Result<void> check_output_folder_writable(const std::string& folder) {
  if (folder.find('\0') != std::string::npos)
    return support::fail(support::Error::from_errno(EINVAL));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return support::fail(support::Error::system(error));
  if (!std::filesystem::is_directory(folder, error)) {
    return support::fail(support::Error::from_errno(error ? error.value() : ENOTDIR));
  }
  // An unnamed file never shows in the folder. Where the file system has none, a
  // named one is made and removed at once.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  auto name = support::catching([] { return support::random_uuid_simple(); });
  if (!name) return support::fail(std::move(name.error()));
  const std::string probe = folder + "/." + *name + ".tmp";
  fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return support::fail(support::Error::from_errno(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace quillbrook::engine
