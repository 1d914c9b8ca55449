/*
 * Tests two parts of launch handling. deep_link_urls_from_arguments returns a URL only when
 * exactly one argument follows the program and it parses as a URL of a configured scheme. The
 * autostart helpers write, detect and remove a desktop entry under the user's autostart folder,
 * and find the path of the running executable even after that file was replaced or removed.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/autostart.hpp"
#include "shell/deep_link.hpp"
#include "test_support/child_process.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::shell {
namespace {

TEST(DeepLink, OnlyALoneArgumentOfAConfiguredSchemeCounts) {
  const std::vector<std::string> schemes = {"magnet"};
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::vector<std::string>> urls;
  };
  // The scheme is matched without regard to case and written lower-case, and surrounding spaces
  // and tabs are dropped before parsing, as the last case shows.
  const Case cases[] = {
      {{"/qb", magnet}, std::vector<std::string>{magnet}},
      {{"/qb", "MAGNET:?xt=1"}, std::vector<std::string>{"magnet:?xt=1"}},
      {{"/qb"}, std::nullopt},
      {{"/qb", magnet, magnet}, std::nullopt},
      {{"/qb", "https://example.com/a.torrent"}, std::nullopt},
      {{"/qb", "/home/u/file.torrent"}, std::nullopt},
      {{"/qb", "magnet"}, std::nullopt},
      {{"/qb", "magnetic:?xt=1"}, std::nullopt},
      {{"/qb", ""}, std::nullopt},
      // Parsed, not prefix-matched: a magnet text that is no URL does not count.
      {{"/qb", "magnet://bad host/"}, std::nullopt},
      {{"/qb", " magnet:?xt=1\t"}, std::vector<std::string>{"magnet:?xt=1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deep_link_urls_from_arguments(c.arguments, schemes), c.urls)
        << (c.arguments.size() > 1 ? c.arguments[1] : "(none)");
  }
}

using Autostart = testing::Sandbox;

TEST_F(Autostart, EntryNamesTheProductAndQuotesTheExecutable) {
  AutostartEntry entry{dir() / "autostart" / "com.quillbrook.client.desktop",
                       "Quillbrook Client",
                       "/opt/my apps/quill$brook",
                       {"--flag", "100%"}};
  const std::string text = autostart_entry_text(entry);
  EXPECT_NE(text.find("\nName=Quillbrook Client\n"), std::string::npos) << text;
  // The path is quoted because it holds a space, "$" is escaped with a backslash that is itself
  // escaped, giving two backslashes in the file, and "%" is doubled because Exec treats it as a
  // field code.
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/quill\\\\$brook\" --flag \"100%%\"\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;

  // The sandbox starts empty, so nothing is enabled until enable_autostart writes the file, whose
  // content must equal autostart_entry_text.
  EXPECT_FALSE(autostart_enabled(entry));
  ASSERT_TRUE(enable_autostart(entry));
  EXPECT_TRUE(autostart_enabled(entry));
  EXPECT_EQ(testing::read_file(entry.file), text);
  ASSERT_TRUE(disable_autostart(entry));
  EXPECT_FALSE(autostart_enabled(entry));
  // Turning it off twice is not an error.
  EXPECT_TRUE(disable_autostart(entry));
}

TEST_F(Autostart, EntryLivesInTheUsersAutostartFolder) {
  ::setenv("XDG_CONFIG_HOME", dir().c_str(), 1);
  const auto file = autostart_file("com.quillbrook.client");
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, dir() / "autostart" / "com.quillbrook.client.desktop");
  const auto executable = current_executable();
  ASSERT_TRUE(executable);
  EXPECT_EQ(executable->filename(), "shell_test");
}

// A package upgrade replaces the program's file while it runs, and the kernel then names
// the running executable "<path> (deleted)": start at login must still run <path>.
TEST_F(Autostart, ExecutableReplacedOrRemovedWhileRunningKeepsItsInstalledPath) {
  namespace fs = std::filesystem;
  const fs::path program = dir() / "usr bin" / "quillbrook-client";
  fs::create_directories(program.parent_path());
  // A copy of sleep under a folder with a space in its name gives a process whose /proc/<pid>/exe
  // link can be read and then made stale.
  fs::copy_file("/usr/bin/sleep", program);
  testing::ChildProcess running({program.string(), "60"}, (dir() / "sleep.log").string());
  ASSERT_TRUE(running.running());
  const fs::path link = "/proc/" + std::to_string(running.pid()) + "/exe";
  const auto behind = [](const fs::path& exe_link) {
    return executable_behind(exe_link).value_or("(an error)");
  };
  EXPECT_EQ(behind(link), program);

  fs::copy_file("/usr/bin/sleep", program.string() + ".new");
  // Renaming a new file over the path unlinks the file the process runs from.
  fs::rename(program.string() + ".new", program);
  EXPECT_EQ(fs::read_symlink(link).native(), program.native() + " (deleted)");
  EXPECT_EQ(behind(link), program);

  fs::remove(program);
  EXPECT_EQ(behind(link), program);

  // A program whose file is really named so keeps its name.
  const fs::path odd = dir() / "tool (deleted)";
  fs::copy_file("/usr/bin/sleep", odd);
  testing::ChildProcess odd_running({odd.string(), "60"}, (dir() / "odd.log").string());
  ASSERT_TRUE(odd_running.running());
  EXPECT_EQ(behind("/proc/" + std::to_string(odd_running.pid()) + "/exe"), odd);

  // A link that does not exist yields no value rather than a path.
  EXPECT_FALSE(executable_behind(dir() / "no such link"));
}

}  // namespace
}  // namespace quillbrook::shell
