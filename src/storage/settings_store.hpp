#pragma once
// Keeps the user's settings for the life of the process: loaded once from
// "settings.json", handed out as copies under a read lock, and replaced only by a save
// that passed its checks and reached the disk. The only writer of "settings.json".

#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "storage/settings.hpp"
#include "support/error.hpp"

namespace quillbrook::storage {

class SettingsStore {
 public:
  // Reads `path` ("settings.json" in the application data folder). When the file's
  // metadata cannot be read (no file yet) the defaults are in force and nothing is
  // written. Errors: "Could not read settings" or "Settings file is invalid" over
  // their cause.
  static support::Result<std::shared_ptr<SettingsStore>> load(std::filesystem::path path);

  SettingsStore(std::filesystem::path path, Settings current);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // A copy of the current record. Throws support::FatalError("settings lock
  // poisoned") when a writer failed while holding the lock.
  Settings get() const;

  // Checks the record, writes it through "settings.json.tmp" and a rename, and only
  // then makes it current. On failure the file and the current record are unchanged.
  support::Result<void> save(Settings settings);

  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  mutable std::shared_mutex lock_;
  Settings current_;
  bool poisoned_ = false;  // guarded by lock_
};

}  // namespace quillbrook::storage
