/*
 * Tests how runtime_dir picks a folder for a socket and how create_private_folder makes one.
 * ScopedEnv sets TMPDIR and XDG_RUNTIME_DIR for one case and restores them when it goes out of
 * scope. An XDG_RUNTIME_DIR that is absolute, an existing folder of this user and short enough for
 * the socket is used. Otherwise the result is TMPDIR/com.quillbrook.client-<uid>, created with
 * mode 0700, or /tmp when TMPDIR is too long. A fallback folder that already exists but is open to
 * others makes runtime_dir fail.
 */
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "test_support/sandbox.hpp"

namespace quillbrook::support {
namespace {

// Sets an environment variable for one test and puts back what was there.
class ScopedEnv {
 public:
  // The old value is read before anything changes, so the destructor can put it back. A nullopt
  // value unsets the variable.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is unset again, so no test's environment carries into the
  // next test.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

class RuntimeDirTest : public testing::Sandbox {
 protected:
  // As long as the single-instance socket's name.
  static constexpr std::size_t kSocketName = 42;
};

TEST_F(RuntimeDirTest, AFolderOfOursServesElseThePrivateFolderInTemp) {
  const ScopedEnv temp("TMPDIR", dir().string());
  // The folder expected whenever XDG_RUNTIME_DIR is rejected, since TMPDIR points at the sandbox.
  const fs::path fallback = dir() / ("com.quillbrook.client-" + std::to_string(::getuid()));
  fs::create_directories(dir() / "run");
  testing::write_file(dir() / "file", "");
  // The longest folder whose socket path (folder, "/", name) still fits sun_path's 108
  // bytes with its NUL, and one byte more.
  const std::string base = (dir() / "").string();
  // base ends in "/", so longest is 106 - 42 = 64 bytes long. Adding "/", the 42-byte name and the
  // NUL gives exactly 108. For example, a 20-byte base gets 44 'r's. too_long is one byte past the
  // limit.
  const fs::path longest = base + std::string(106 - kSocketName - base.size(), 'r');
  const fs::path too_long = longest.string() + "r";
  fs::create_directories(longest);
  fs::create_directories(too_long);
  struct Case {
    std::optional<std::string> value;
    fs::path expected;
  };
  const Case cases[] = {
      {(dir() / "run").string(), dir() / "run"},
      {longest.string(), longest},
      // Unset, missing (as after su or in cron), not a folder, not absolute, or too long
      // for a socket.
      {std::nullopt, fallback},
      {(dir() / "missing").string(), fallback},
      {(dir() / "file").string(), fallback},
      {"run", fallback},
      {too_long.string(), fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const ScopedEnv runtime("XDG_RUNTIME_DIR", c.value);
    const auto found = runtime_dir(kSocketName);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, c.expected);
  }
  struct stat info {};
  // The rejected cases above created the fallback, and it must allow only its owner.
  ASSERT_EQ(::stat(fallback.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Another user's runtime folder, as su leaves it, is not ours either.
  if (::geteuid() == 0) {
    fs::create_directories(dir() / "theirs");
    // Changing the owner needs root, hence the geteuid check. The folder exists and is a folder,
    // so only its owner rules it out.
    ASSERT_EQ(::chown((dir() / "theirs").c_str(), 65534, 65534), 0);
    const ScopedEnv runtime("XDG_RUNTIME_DIR", (dir() / "theirs").string());
    EXPECT_EQ(runtime_dir(kSocketName), fallback);
  }
}

TEST_F(RuntimeDirTest, ATempFolderTooLongForASocketGivesWayToTmp) {
  // 80 bytes, plus the fallback name, the "/" and the 42-byte socket name, is more than sun_path
  // holds, so TMPDIR cannot be used.
  const fs::path deep = dir() / std::string(80, 't');
  fs::create_directories(deep);
  const ScopedEnv temp("TMPDIR", deep.string());
  const ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  const auto found = runtime_dir(kSocketName);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, fs::path("/tmp") / ("com.quillbrook.client-" + std::to_string(::getuid())));
}

TEST_F(RuntimeDirTest, AFallbackThatIsNotOursIsRefusedByName) {
  const ScopedEnv temp("TMPDIR", dir().string());
  const ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path fallback = dir() / ("com.quillbrook.client-" + std::to_string(::getuid()));
  fs::create_directories(fallback);
  // Permission bits 0777 make the existing fallback open to group and others. runtime_dir then
  // fails rather than using it.
  fs::permissions(fallback, fs::perms::all);
  const auto found = runtime_dir(kSocketName);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().to_string(),
            "runtime folder " + fallback.string() + " is not a private folder of this user");
}

using PrivateFolderTest = testing::Sandbox;

TEST_F(PrivateFolderTest, IsMadeForItsOwnerAloneAndAWideOneOfOursIsNarrowed) {
  // With umask 022 a plain mkdir would give 0755, so 0700 shows the mode is set on purpose.
  const testing::ScopedUmask umask(022);
  const fs::path share = dir() / "share";
  fs::create_directories(share);
  ::chmod(share.c_str(), 0755);
  const fs::path folder = share / "app" / "inner";
  ASSERT_TRUE(create_private_folder(folder));
  EXPECT_EQ(testing::mode_of(share), 0755u) << "a parent that was there stays as it was";
  EXPECT_EQ(testing::mode_of(share / "app"), 0700u);
  EXPECT_EQ(testing::mode_of(folder), 0700u);
  ::chmod(folder.c_str(), 0755);
  // Running it again on an existing folder of ours narrows its 0755 back to 0700.
  ASSERT_TRUE(create_private_folder(folder));
  EXPECT_EQ(testing::mode_of(folder), 0700u);

  testing::write_file(dir() / "a-file", "x");
  // Both a regular file and a path below one fail with ENOTDIR's text.
  for (const fs::path& blocked : {dir() / "a-file", dir() / "a-file" / "below"}) {
    auto created = create_private_folder(blocked);
    ASSERT_FALSE(created) << blocked;
    EXPECT_EQ(created.error().to_string(), "Not a directory");
  }
}

}  // namespace
}  // namespace quillbrook::support
