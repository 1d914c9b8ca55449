#pragma once
// The desktop application on GTK 3 and WebKitGTK 4.1: one window with a web view that
// serves the embedded page over a custom URI scheme. Its concerns live in files of
// their own beside this one: the window and its web view (main_window.cpp), the
// command bridge (command_bridge.cpp), events to the page (event_delivery.cpp), the
// asset scheme, the navigation policy, script dialogs, window commands, the window's
// geometry, file dialogs, reveal and the drop of files.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/autostart.hpp"
#include "shell/builder.hpp"
#include "shell/deep_link.hpp"
#include "shell/handover_dispatcher.hpp"
#include "shell/notification_sender.hpp"
#include "shell/page_bridge.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_state.hpp"
#include "support/paths.hpp"

namespace quillbrook::shell::gtk {

constexpr const char* kScheme = "qbapp";
constexpr std::string_view kPageOrigin = "qbapp://localhost/";

class PagePayload;

// The last pointer press on the web view, which a window move starts from.
struct LastPress {
  int button = 0;
  int x_root = 0;
  int y_root = 0;
  guint32 time = 0;
  // The button is still down.
  bool held = false;
  // The page asked to move the window from this press: the move starts once the
  // pointer has travelled past the drag threshold.
  bool move_requested = false;
};

class GtkApp;

class GtkWindowHandle final : public Window {
 public:
  explicit GtkWindowHandle(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
  std::string label() const override { return "main"; }
  Result<void> show() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;

 private:
  std::shared_ptr<GtkApp> app_;
};

class GtkApp final : public App {
 public:
  GtkApp(AppContext context, std::vector<std::string> arguments)
      : context_(std::move(context)), arguments_(std::move(arguments)) {}

  Result<void> initialise(const Builder& builder, bool& handed_over);
  int run_loop();

  std::shared_ptr<Window> get_window(std::string_view label) override {
    if (label != "main" || !window_created_.load()) return nullptr;
    return std::make_shared<GtkWindowHandle>(std::static_pointer_cast<GtkApp>(shared_from_this()));
  }
  Result<void> notify(const std::string& title, const std::string& body) override;
  Result<std::filesystem::path> app_data_folder() override {
    auto base = support::user_data_dir();
    if (!base) return support::fail(base.error());
    return *base / context_.config.identifier;
  }
  Result<std::optional<std::vector<std::string>>> deep_link_current() override {
    std::lock_guard lock(deep_link_mutex_);
    return deep_link_current_;
  }
  void deep_link_handle_arguments(const std::vector<std::string>& arguments) override {
    if (!deep_link_) return;
    auto urls = deep_link_urls_from_arguments(arguments, context_.config.deep_link_schemes());
    if (!urls) return;
    {
      std::lock_guard lock(deep_link_mutex_);
      deep_link_current_ = *urls;
    }
    (void)emit(kDeepLinkEvent, Json(*urls));
  }

  GtkWindow* window() const { return window_; }

 protected:
  Result<void> emit_to_page(std::string_view event, const std::string& payload_json) override;

 private:
  // Start-up.
  void on_ready();
  void fatal(const std::string& message);
  Result<void> settle_instance(const SingleInstanceFeature& feature, bool& handed_over);
  void accept_handovers();

  // The window and its web view, made in steps.
  Result<void> create_main_window();
  Result<WebKitWebContext*> new_web_context();
  void register_asset_scheme(WebKitWebContext* web_context);
  WebKitUserContentManager* new_content_manager();
  void create_web_view(WebKitWebContext* web_context, WebKitUserContentManager* content);
  void create_window(const config::MainWindowConfig& config);
  void connect_window_signals();
  void connect_view_signals();

  // Page and commands.
  void deliver_to_page(const std::string& event, const PagePayload& payload);
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  bool window_command(std::string_view command, const Json& args,
                      const std::shared_ptr<Responder>& responder);
  bool page_is_local() const {
    const char* uri = webview_ ? webkit_web_view_get_uri(webview_) : nullptr;
    return uri && std::string_view(uri).starts_with(kPageOrigin);
  }
  void serve_scheme_request(WebKitURISchemeRequest* request);
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  gboolean decide_permission(WebKitPermissionRequest* request);
  gboolean show_script_dialog(WebKitScriptDialog* dialog);

  // Window moves from the page's drag regions.
  void on_press(const GdkEventButton& event);
  void on_release(const GdkEventButton& event);
  void on_motion(const GdkEventMotion& event);
  void start_move_past_threshold(int x_root, int y_root, guint32 time);

  // Features.
  void open_dialog(bool save, const Json& options, std::shared_ptr<Responder> responder);
  void reveal_items(std::vector<std::string> paths, std::shared_ptr<Responder> responder);

  // Window state.
  void track_configure(const GdkEventConfigure& event);
  void capture_window_state();
  void restore_window_state();
  void save_window_state();
  std::filesystem::path window_state_path() {
    auto folder = app_data_folder();
    return folder ? *folder / window_state_->file_name : std::filesystem::path();
  }

  // Drag and drop of files from outside.
  void connect_drop_signals();
  bool is_file_drag(GdkDragContext* context) const;
  gboolean on_drag_motion(GdkDragContext* context, int x, int y, guint time);
  gboolean on_drag_drop(GdkDragContext* context, int x, int y, guint time);
  void on_drag_leave(GdkDragContext* context);
  void on_drag_data(GdkDragContext* context, GtkSelectionData* data, guint time);

  AppContext context_;
  std::vector<std::string> arguments_;
  SetupHook setup_;
  CommandHandler handler_;
  std::unique_ptr<InstanceReceiver> receiver_;
  std::optional<HandoverDispatcher> handovers_;
  std::optional<WindowStateFeature> window_state_;
  bool dialog_ = false;
  bool notification_ = false;
  std::optional<NotificationSender> notifications_;
  bool opener_ = false;
  bool open_links_ = false;
  bool deep_link_ = false;
  std::optional<AutostartEntry> autostart_;

  std::mutex deep_link_mutex_;
  std::optional<std::vector<std::string>> deep_link_current_;

  GtkWindow* window_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  std::atomic<bool> window_created_{false};
  std::optional<PageBridge> bridge_;
  LastPress last_press_;
  // The pointer at the last motion over the web view.
  int last_motion_x_ = 0, last_motion_y_ = 0;
  guint32 last_motion_time_ = 0;

  // The size and position while neither maximised nor full screen.
  int normal_width_ = 0, normal_height_ = 0, normal_x_ = 0, normal_y_ = 0;
  int last_width_ = 0, last_height_ = 0;
  bool maximized_ = false, fullscreen_ = false;
  std::optional<WindowState> captured_state_;
  std::optional<WindowState> pending_restore_;

  bool drag_active_ = false, drag_entered_ = false, drop_pending_ = false;
  // The pointer over the web view at the last motion or drop; the data arrives later
  // and without it.
  int drag_x_ = 0, drag_y_ = 0;

  int exit_code_ = 0;
  bool fatal_ = false;
};

}  // namespace quillbrook::shell::gtk
