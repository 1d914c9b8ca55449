#include "storage/settings_store.hpp"

#include <sys/stat.h>

#include <exception>
#include <mutex>
#include <system_error>

#include "support/atomic_file.hpp"
#include "support/paths.hpp"

namespace quillbrook::storage {

namespace {

constexpr const char* kPoisoned = "settings lock poisoned";

// Marks the lock poisoned when the scope that holds it for writing is left by an
// exception, so that no later holder sees a half-replaced record.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(bool& poisoned)
      : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool& poisoned_;
  int exceptions_;
};

}  // namespace

support::Result<std::shared_ptr<SettingsStore>> SettingsStore::load(std::filesystem::path path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) {
    return std::make_shared<SettingsStore>(std::move(path), default_settings());
  }
  // A thousand times any real file, which is a few hundred bytes.
  constexpr std::uint64_t kMaxFileBytes = 1 << 20;
  auto bytes = support::read_whole_file(path, kMaxFileBytes);
  if (!bytes) return support::fail(std::move(bytes.error()).context("Could not read settings"));
  auto settings = read_settings_json(*bytes);
  if (!settings) {
    return support::fail(std::move(settings.error()).context("Settings file is invalid"));
  }
  return std::make_shared<SettingsStore>(std::move(path), std::move(*settings));
}

SettingsStore::SettingsStore(std::filesystem::path path, Settings current)
    : path_(std::move(path)), current_(std::move(current)) {}

Settings SettingsStore::get() const {
  std::shared_lock lock(lock_);
  if (poisoned_) throw support::FatalError(kPoisoned);
  return current_;
}

support::Result<void> SettingsStore::save(Settings settings) {
  if (settings.listening_port == 0) {
    return support::fail("Listening port must be between 1 and 65535");
  }
  if (!support::is_absolute_path(settings.download_location)) {
    return support::fail("Download location must be absolute");
  }
  // Refused here, while the user can still correct it: a folder that can never be
  // made would hold no download.
  if (auto creatable = support::check_folder_can_be_created(settings.download_location);
      !creatable) {
    return creatable;
  }
  if (path_.has_parent_path()) {
    if (auto created = support::create_private_folder(path_.parent_path()); !created)
      return created;
  }

  auto temporary = path_;
  temporary.replace_extension("json.tmp");
  // The temporary file is left behind when the rename fails; the next save
  // overwrites it.
  if (auto written =
          support::write_file_atomically(path_, temporary, write_settings_pretty_json(settings));
      !written) {
    return written;
  }

  std::unique_lock lock(lock_);
  if (poisoned_) throw support::FatalError(kPoisoned);
  PoisonOnUnwind guard(poisoned_);
  current_ = std::move(settings);
  return {};
}

}  // namespace quillbrook::storage
