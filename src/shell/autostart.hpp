#pragma once
// Start at login through an XDG autostart entry named after the identifier, carrying
// the product name and the running executable's path.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quillbrook::shell {

struct AutostartEntry {
  std::filesystem::path file;
  std::string name;
  std::filesystem::path executable;
  std::vector<std::string> arguments;
};

// ~/.config/autostart/<identifier>.desktop (XDG_CONFIG_HOME respected).
support::Result<std::filesystem::path> autostart_file(std::string_view identifier);
// The running executable (/proc/self/exe).
support::Result<std::filesystem::path> current_executable();
// The executable behind a process's "exe" link. A file replaced while the process runs
// (a package upgrade) reads as "<path> (deleted)"; the path itself is where the program
// is installed, and what a start at login must run.
support::Result<std::filesystem::path> executable_behind(const std::filesystem::path& exe_link);

// The desktop entry's text; the Exec line quoted by the desktop-entry rules.
std::string autostart_entry_text(const AutostartEntry& entry);
support::Result<void> enable_autostart(const AutostartEntry& entry);
support::Result<void> disable_autostart(const AutostartEntry& entry);
bool autostart_enabled(const AutostartEntry& entry);

}  // namespace quillbrook::shell
