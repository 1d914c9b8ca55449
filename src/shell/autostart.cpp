/*
 * Writes, removes and checks an XDG autostart desktop entry. autostart_file places the entry under
 * the user config directory, and current_executable and executable_behind find the program that a
 * start at login should run. autostart_entry_text builds the entry's text: the executable and each
 * argument are quoted for the Exec line, and line breaks are flattened to spaces. enable_autostart
 * creates the folder and writes that text atomically, disable_autostart deletes the file, and
 * autostart_enabled only checks that a regular file is there.
 */
#include "shell/autostart.hpp"

#include "support/atomic_file.hpp"
#include "support/paths.hpp"

namespace quillbrook::shell {

namespace {

// One Exec argument: quoted when it holds anything but plain characters, with the
// characters that stay special inside quotes escaped; "%" doubled (field codes).
std::string exec_argument(std::string_view text) {
  // An empty argument starts out non-plain, so it is written as a pair of quotes instead of
  // vanishing from the Exec line.
  bool plain = !text.empty();
  for (const char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' ||
          c == '_' || c == '+' || c == ',' || c == ':' || c == '=' || c == '@')) {
      plain = false;
    }
  }
  std::string out;
  if (!plain) out += '"';
  for (const char c : text) {
    // Example: a$b becomes "a\$b" here, then "a\\$b" after the backslash doubling below; 50% is
    // non-plain and becomes "50%%".
    if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (!plain) out += '"';
  // The desktop-entry string escape: a backslash in the value is written twice.
  std::string escaped;
  // This pass runs over the already quoted text, so backslashes added for quoting are doubled too:
  // a\b becomes "a\\b" above and "a\\\\b" here.
  for (const char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string single_line(std::string_view text) {
  std::string out;
  // Each CR or LF becomes a space, so a name or command cannot begin a new key line in the entry.
  for (const char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

support::Result<std::filesystem::path> autostart_file(std::string_view identifier) {
  auto config = support::user_config_dir();
  if (!config) return support::fail(config.error());
  // The identifier is used unchanged as the file's base name.
  return *config / "autostart" / (std::string(identifier) + ".desktop");
}

support::Result<std::filesystem::path> current_executable() {
  return executable_behind("/proc/self/exe");
}

support::Result<std::filesystem::path> executable_behind(const std::filesystem::path& exe_link) {
  constexpr std::string_view kDeleted = " (deleted)";
  std::error_code ec;
  auto path = std::filesystem::read_symlink(exe_link, ec);
  if (ec) return support::fail(support::Error::system(ec));
  const std::string& text = path.native();
  // A file really named "… (deleted)" is still there.
  if (text.ends_with(kDeleted) && !std::filesystem::exists(path, ec)) {
    return std::filesystem::path(text.substr(0, text.size() - kDeleted.size()));
  }
  return path;
}

std::string autostart_entry_text(const AutostartEntry& entry) {
  std::string exec = exec_argument(entry.executable.native());
  // Each argument is quoted on its own and follows the executable after a single space.
  for (const auto& argument : entry.arguments) exec += " " + exec_argument(argument);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         single_line(entry.name) +
         "\n"
         "Comment=" +
         single_line(entry.name) +
         " startup script\n"
         "Exec=" +
         single_line(exec) +
         "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

support::Result<void> enable_autostart(const AutostartEntry& entry) {
  std::error_code ec;
  // The parent folders are made first because the atomic write needs its folder; a folder that
  // already exists is not an error.
  std::filesystem::create_directories(entry.file.parent_path(), ec);
  if (ec) return support::fail(support::Error::system(ec));
  // A desktop entry, readable like the others in the folder.
  return support::write_file_atomically(entry.file, entry.file.string() + ".tmp",
                                        autostart_entry_text(entry), {.mode = 0644});
}

support::Result<void> disable_autostart(const AutostartEntry& entry) {
  std::error_code ec;
  // Removing a file that is not there leaves ec clear, so disabling twice succeeds.
  std::filesystem::remove(entry.file, ec);
  if (ec) return support::fail(support::Error::system(ec));
  return {};
}

bool autostart_enabled(const AutostartEntry& entry) {
  std::error_code ec;
  // The error code is swallowed: any failure to stat reads as disabled.
  return std::filesystem::is_regular_file(entry.file, ec);
}

}  // namespace quillbrook::shell
