/*
 * Turns a fixed table of granted shell commands into a PermissionSet keyed
 * "plugin:namespace|command", each key holding one local grant limited to the window labelled
 * "main". granted_commands and shell_namespaces build function-local statics on their first call
 * and return them by reference afterwards. The denied map is left empty. A namespace in
 * shell_namespaces with no entry in the table, such as window-state, gets no allowed key, so none
 * of its commands are granted.
 */
#include "config/permissions.hpp"

#include <array>

namespace quillbrook::config {

namespace {

// Both the name and the commands view string literals, so the views never dangle.
struct GrantedNamespace {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// The granted commands, by namespace. Everything else the shell offers (the window
// commands that change the window, dialog message, deep-link registration, opener
// open_url, the window-state commands, the web view commands that create or change a
// view) stays refused.
const std::vector<GrantedNamespace>& granted_commands() {
  // Built once on first use; C++ makes this static initialisation run only once, even with
  // concurrent callers.
  static const std::vector<GrantedNamespace> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"}},
      {"opener", {"open_path", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_fullscreen",
        "start_dragging",
        "theme",
        "title",
        "toggle_maximize"}},
  };
  return table;
}

}  // namespace

const std::vector<std::string_view>& shell_namespaces() {
  // Every namespace of the granted table appears here, plus window-state.
  static const std::vector<std::string_view> names = {
      "app",       "autostart", "deep-link",    "dialog", "event",
      "image",     "menu",      "notification", "opener", "path",
      "resources", "tray",      "webview",      "window", "window-state"};
  return names;
}

PermissionSet build_permission_set() {
  PermissionSet set;
  for (const auto& group : granted_commands()) {
    for (const auto command : group.commands) {
      // For example, namespace "deep-link" and command "get_current" give the key
      // "plugin:deep-link|get_current".
      std::string key = "plugin:";
      key.append(group.name).append("|").append(command);
      // operator[] creates the grant list on first use, so a key repeated in the table would gain
      // a second grant rather than replace the first. Each grant has origin Local, the window
      // pattern "main" and no webview patterns.
      set.allowed[key].push_back(CommandGrant{GrantOrigin::Local, {"main"}, {}});
    }
  }
  return set;
}

}  // namespace quillbrook::config
