// What the web view may do beyond the page: navigations, new windows and permissions.
#include <string>
#include <string_view>

#include "shell/gtk/gtk_app.hpp"

namespace quillbrook::shell::gtk {

gboolean GtkApp::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri =
      webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (std::string_view(uri).starts_with(kPageOrigin) || uri == "about:blank")) {
    return FALSE;
  }
  // A primary click on a link that would open a new window (a new-window request,
  // or a link clicked with Ctrl or Shift) goes to the system's opener for these schemes.
  const bool primary = webkit_navigation_action_get_mouse_button(action) == 1;
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                          (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  const bool link =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  char* scheme = g_uri_parse_scheme(uri.c_str());
  const std::string scheme_text = scheme ? scheme : "";
  g_free(scheme);
  const bool openable = scheme_text == "http" || scheme_text == "https" ||
                        scheme_text == "mailto" || scheme_text == "tel";
  if (opener_ && open_links_ && primary && new_window && link && openable) {
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
  }
  // The page never navigates away from itself and no other window opens.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkApp::decide_permission(WebKitPermissionRequest* request) {
  // The page reads the clipboard for "Paste magnet link"; nothing else is granted, and
  // nothing at all to a document from anywhere else.
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && page_is_local()) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

}  // namespace quillbrook::shell::gtk
