/*
 * Checks the table of shell command grants built by the app config, and the gate that routes each
 * invoked command. The table test pins the table's exact size and the shape of each grant, and
 * samples keys that must be present or absent. The routing tests pass a key, a window label and a
 * local flag through route_command and expect Shell, Refused or Program. The last tests fix the
 * refusal texts and the rules for matching window-label globs.
 */
#include "shell/permission_gate.hpp"

#include <gtest/gtest.h>

#include "config/app_config.hpp"

namespace quillbrook::shell {
namespace {

TEST(PermissionSet, GrantsExactlyTheProgramsShellCommandsToMainOnly) {
  const config::PermissionSet set = config::build_permission_set();
  // The count pins the whole table, so adding or dropping one grant in the config fails here even
  // when every sampled key below still passes.
  EXPECT_EQ(set.allowed.size(), 119u);
  EXPECT_TRUE(set.denied.empty());
  for (const auto& [key, grants] : set.allowed) {
    // Each key must carry exactly one grant, with local origin and the window list {"main"} only;
    // the key is streamed into the failure message to show which entry broke the rule.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].origin, config::GrantOrigin::Local) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
  }
  // Sampled keys from several plugin namespaces that must be granted.
  for (const char* key :
       {"plugin:dialog|open", "plugin:dialog|save", "plugin:opener|reveal_item_in_dir",
        "plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled",
        "plugin:deep-link|get_current", "plugin:window|start_dragging",
        "plugin:window|toggle_maximize", "plugin:window|is_fullscreen",
        "plugin:window|set_fullscreen", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:tray|set_temp_dir_path"}) {
    EXPECT_TRUE(set.allowed.contains(key)) << key;
  }
  // Keys that must stay out: shell commands outside the granted set, and list_torrents, a program
  // command with no plugin prefix.
  for (const char* key :
       {"plugin:window|close", "plugin:window|minimize", "plugin:window|set_title",
        "plugin:dialog|message", "plugin:deep-link|register", "plugin:deep-link|is_registered",
        "plugin:opener|open_url", "plugin:window-state|save_window_state",
        "plugin:webview|create_webview_window", "plugin:app|set_app_theme", "list_torrents"}) {
    EXPECT_FALSE(set.allowed.contains(key)) << key;
  }
}

TEST(PermissionGate, RoutesByGrantWindowAndOrigin) {
  const config::PermissionSet set = config::build_permission_set();
  struct Case {
    const char* key;
    const char* window;
    bool local;
    CommandRoute expected;
  };
  // A granted key from main with a local page goes to Shell. An ungranted key in a shell namespace
  // such as window-state is Refused rather than passed on. A namespace that is not a shell
  // namespace goes to Program.
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, CommandRoute::Shell},
      {"plugin:window|start_dragging", "main", true, CommandRoute::Shell},
      {"plugin:window|close", "main", true, CommandRoute::Refused},
      {"plugin:dialog|message", "main", true, CommandRoute::Refused},
      {"plugin:deep-link|register", "main", true, CommandRoute::Refused},
      {"plugin:window-state|restore_state", "main", true, CommandRoute::Refused},
      // Another window, or a page not served from the embedded assets.
      {"plugin:dialog|open", "other", true, CommandRoute::Refused},
      {"plugin:dialog|open", "main", false, CommandRoute::Refused},
      // The program's own commands and unknown names go to the program's handler.
      {"list_torrents", "main", true, CommandRoute::Program},
      {"list_torrents", "other", false, CommandRoute::Program},
      {"no_such_command", "main", true, CommandRoute::Program},
      {"plugin:not-a-shell-namespace|x", "main", true, CommandRoute::Program},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_command(set, c.key, Caller{c.window, c.local}), c.expected)
        << c.key << " from " << c.window << (c.local ? " (local)" : " (remote)");
  }
}

TEST(PermissionGate, DeniedEntryWinsOverAGrant) {
  config::PermissionSet set = config::build_permission_set();
  // A local denial for the window pattern "*" also covers main, so it must override the grant that
  // the config gives plugin:dialog|open.
  set.denied["plugin:dialog|open"].push_back({config::GrantOrigin::Local, {"*"}, {}});
  EXPECT_EQ(route_command(set, "plugin:dialog|open", Caller{"main", true}), CommandRoute::Refused);
}

TEST(PermissionGate, RefusalTexts) {
  // A refused key is named with its plugin prefix, and an unknown command gets the not-found text
  // instead.
  EXPECT_EQ(acl_refusal("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(not_found("frobnicate"), "Command frobnicate not found");
}

TEST(PermissionGate, WindowLabelGlobs) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // Traced: "*" matches even an empty label, and "?" stands for exactly one character (ma?n
  // against main). "m*n" fails on mainx because the pattern must end at the final n. An empty
  // pattern matches only an empty label.
  const Case cases[] = {
      {"main", "main", true},  {"main", "main2", false}, {"main", "mai", false},
      {"*", "anything", true}, {"*", "", true},          {"m*n", "main", true},
      {"m*n", "mainx", false}, {"ma?n", "main", true},   {"*in*", "main", true},
      {"", "", true},          {"", "main", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

}  // namespace
}  // namespace quillbrook::shell
