// The one window and its web view, made in steps: the web context with its profile,
// the event extension and the asset scheme, the content manager with the command
// bridge, the view, the window, then the signals of each concern.
#include <filesystem>
#include <string>

#include "shell/gtk/event_delivery.hpp"
#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace quillbrook::shell::gtk {

using support::fail;

namespace {

// Whether the system offers a GPU render node. Without one the web view's accelerated
// compositing runs on a software rasteriser: about a hundred MB more for the web view
// and work at every frame, for a page that needs none of it.
bool gpu_render_node_present() {
  // The error-code overload turns a missing or unreadable /dev/dri into an empty walk that returns
  // false, instead of throwing. Any entry whose name starts with renderD counts.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

// Only the first configured window is built, and the order is needed. The view takes the web
// context when it is made, and the window then takes the view. Saved geometry is applied before
// showing, and signals are connected before the page loads. Maximise and full screen wait until
// the window is mapped. window_created_ is set last, so get_window hands out no handle to a
// half-built window.
Result<void> GtkApp::create_main_window() {
  if (context_.config.windows.empty()) return fail("no window is configured");
  const config::MainWindowConfig& config = context_.config.windows.front();

  // Nothing has been made yet when this fails, so there is nothing to release.
  auto web_context = new_web_context();
  if (!web_context) return fail(web_context.error());
  create_web_view(*web_context, new_content_manager());
  create_window(config);
  if (window_state_) restore_window_state();
  connect_window_signals();
  connect_view_signals();
  connect_drop_signals();

  const std::string url = std::string(kPageOrigin) + config.url.generic_string();
  webkit_web_view_load_uri(webview_, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  if (pending_restore_) {
    // Restored states that need a mapped window.
    if (pending_restore_->maximized) gtk_window_maximize(window_);
    if (pending_restore_->fullscreen) gtk_window_fullscreen(window_);
    pending_restore_.reset();
  }
  // Seeds last_width_ and last_height_ with the size the window was shown at.
  gtk_window_get_size(window_, &last_width_, &last_height_);
  window_created_ = true;
  return {};
}

// Both folder lookups are checked before any WebKit object exists. The profile lives under the app
// data folder and the cache under the user cache folder, each in a webview subfolder. The returned
// context carries the one reference that create_web_view later drops.
Result<WebKitWebContext*> GtkApp::new_web_context() {
  auto data_dir = app_data_folder();
  auto cache_base = support::user_cache_dir();
  if (!data_dir) return fail(data_dir.error());
  if (!cache_base) return fail(cache_base.error());
  const std::string profile = (*data_dir / "webview").string();
  const std::string cache = (*cache_base / context_.config.identifier / "webview").string();
  auto extension_folder = page_extension_folder();
  if (!extension_folder) return fail(extension_folder.error());

  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", profile.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  // The context keeps its own reference to the data manager, so this one can go.
  g_object_unref(data_manager);
  webkit_web_context_set_web_extensions_directory(web_context, extension_folder->c_str());
  // One page from the embedded assets and media streamed from 127.0.0.1: nothing to
  // keep for pages visited again.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(web_context);
  return web_context;
}

// Takes over the references from new_web_context and new_content_manager. Once the view holds
// them, these references are dropped, and the view keeps both objects alive.
void GtkApp::create_web_view(WebKitWebContext* web_context, WebKitUserContentManager* content) {
  webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                          "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web_context);
  // With a GPU the default stays, so that the player's video is composited by it.
  if (!gpu_render_node_present()) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(webview_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

// The configured size is only the default, so a restored state can change it. The minimum size is
// set as a geometry hint. The window receives the web view last.
void GtkApp::create_window(const config::MainWindowConfig& config) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<int>(config.min_width);
  geometry.min_height = static_cast<int>(config.min_height);
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  // With no icon data, the window gets no icon of its own.
  if (!context_.default_window_icon.empty()) {
    // The pixbuf reads the pixels in place, with no copy and no free function. Rows are 8-bit RGBA
    // of kIconSize * 4 bytes, so a 32-pixel icon needs 32 * 32 * 4 = 4096 bytes. The window takes
    // its own reference, so ours is dropped at once.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(
        context_.default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::kIconSize,
        config::kIconSize, config::kIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview_));
}

// Every handler returns FALSE, so GTK's own handling goes on, and a delete-event still destroys
// the window after the state is captured.
void GtkApp::connect_window_signals() {
  GtkWidget* window = GTK_WIDGET(window_);
  g_signal_connect(window, "configure-event",
                   as_callback([](GtkWidget*, GdkEventConfigure* event, gpointer self) -> gboolean {
                     static_cast<GtkApp*>(self)->track_configure(*event);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(
      window, "window-state-event",
      as_callback([](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
        auto* app = static_cast<GtkApp*>(self);
        // Both flags are read afresh from each event's new state bits, not toggled.
        app->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
        app->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
        return FALSE;
      }),
      this);
  g_signal_connect(window, "delete-event",
                   as_callback([](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkApp*>(self)->capture_window_state();
                     return FALSE;
                   }),
                   this);
  // The state is captured here only when delete-event has not already done it. The pointers are
  // cleared so that posted window work and page_is_local see no window.
  g_signal_connect(window, "destroy", as_callback([](GtkWidget*, gpointer self) {
                     auto* app = static_cast<GtkApp*>(self);
                     if (!app->captured_state_) app->capture_window_state();
                     app->window_created_ = false;
                     app->window_ = nullptr;
                     app->webview_ = nullptr;
                     // The last window closed: the loop ends.
                     gtk_main_quit();
                   }),
                   this);
}

// The pointer handlers return FALSE, so the page still receives every press, release and motion.
// The permission, dialog and policy handlers return the method's answer, where TRUE marks the
// signal as handled.
void GtkApp::connect_view_signals() {
  GtkWidget* view = GTK_WIDGET(webview_);
  g_signal_connect(view, "button-press-event",
                   as_callback([](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
                     static_cast<GtkApp*>(self)->on_press(*event);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "button-release-event",
                   as_callback([](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
                     static_cast<GtkApp*>(self)->on_release(*event);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "motion-notify-event",
                   as_callback([](GtkWidget*, GdkEventMotion* event, gpointer self) -> gboolean {
                     static_cast<GtkApp*>(self)->on_motion(*event);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(
      view, "permission-request",
      as_callback([](WebKitWebView*, WebKitPermissionRequest* request, gpointer self) -> gboolean {
        return static_cast<GtkApp*>(self)->decide_permission(request);
      }),
      this);
  g_signal_connect(
      view, "script-dialog",
      as_callback([](WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) -> gboolean {
        return static_cast<GtkApp*>(self)->show_script_dialog(dialog);
      }),
      this);
  g_signal_connect(view, "decide-policy",
                   as_callback([](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     return static_cast<GtkApp*>(self)->decide_policy(decision, type);
                   }),
                   this);
  // bridge_ is set by initialise before the loop starts, so it exists whenever a load commits.
  g_signal_connect(view, "load-changed",
                   as_callback([](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     // A new document starts without listeners.
                     if (event == WEBKIT_LOAD_COMMITTED)
                       static_cast<GtkApp*>(self)->bridge_->reset_listeners();
                   }),
                   this);
}

}  // namespace quillbrook::shell::gtk
