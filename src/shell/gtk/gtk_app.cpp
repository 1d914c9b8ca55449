// The desktop shell on GTK 3 and WebKitGTK 4.1: one window with a web view that
// serves the embedded page over a custom URI scheme, the command bridge through a
// script message handler with reply, events to the page, and the features.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "shell/assets.hpp"
#include "shell/autostart.hpp"
#include "shell/deep_link.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/libnotify_service.hpp"
#include "shell/handover_dispatcher.hpp"
#include "shell/page_bridge.hpp"
#include "shell/permission_gate.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_state.hpp"
#include "support/paths.hpp"

namespace quillbrook::shell::gtk {

namespace {

using support::Error;
using support::fail;
using support::Result;

constexpr const char* kScheme = "qbapp";
constexpr std::string_view kPageOrigin = "qbapp://localhost/";
constexpr const char* kMessageHandler = "quillbrook";
// The user message that carries an event to the web process's extension
// (web_process/page_events.cpp).
constexpr const char* kEventMessage = "quillbrook-event";
// Payloads from this size on travel in a memory file rather than in the message.
constexpr std::size_t kFilePayloadFrom = 16 * 1024;
// Defines the transport that page_ipc.js picks up: the script message handler's
// promise resolves with the answer text.
constexpr std::string_view kTransportScript =
    "globalThis.__QUILLBROOK_TRANSPORT__ = { send(message) {"
    " return window.webkit.messageHandlers.quillbrook.postMessage(message); } };\n";

// Whether the system offers a GPU render node. Without one the web view's accelerated
// compositing runs on a software rasteriser: about a hundred MB more for the web view
// and work at every frame, for a page that needs none of it.
bool gpu_render_node_present() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// The folder of the web process extension that hands events to the page, found from
// the program's own path as the build and the install lay it out.
Result<std::filesystem::path> page_extension_folder() {
  auto program = current_executable();
  if (!program) return fail(program.error().context("cannot find the page's event extension"));
  const auto folder = (program->parent_path() / QB_PAGE_EXTENSION_FROM_PROGRAMS).lexically_normal();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(folder / QB_PAGE_EXTENSION_FILE, ec)) {
    return fail("the page's event extension " + (folder / QB_PAGE_EXTENSION_FILE).string() +
                " is missing");
  }
  return folder;
}

// A memory file holding the text, sealed against any change, or -1.
int sealed_file_of(std::string_view text) {
  const int fd = ::memfd_create("quillbrook-event", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ::close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(count);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An event's payload text on its way to the page: written once, on the emitting thread,
// into a memory file that the web process maps, or, when small (or should no file be
// had), kept to go inside the message.
class PagePayload {
 public:
  explicit PagePayload(std::string_view text)
      : file_(text.size() >= kFilePayloadFrom ? sealed_file_of(text) : -1),
        bytes_(file_ >= 0 ? nullptr : g_bytes_new(text.data(), text.size())) {}
  ~PagePayload() {
    if (file_ >= 0) ::close(file_);
    if (bytes_) g_bytes_unref(bytes_);
  }
  PagePayload(const PagePayload&) = delete;
  PagePayload& operator=(const PagePayload&) = delete;

  // The message for the web process's extension: the header and the payload's bytes,
  // which are empty when the message's file holds them.
  WebKitUserMessage* message(const std::string& header) const {
    if (file_ < 0) {
      return webkit_user_message_new(
          kEventMessage,
          g_variant_new("(s@ay)", header.c_str(),
                        g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes_, TRUE)));
    }
    GUnixFDList* files = g_unix_fd_list_new();
    // The list holds a duplicate, so the payload may go to another page too. With no
    // descriptor left for it, the payload goes inside the message after all.
    if (g_unix_fd_list_append(files, file_, nullptr) < 0) {
      g_object_unref(files);
      return inline_message(header);
    }
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
        kEventMessage,
        g_variant_new("(s@ay)", header.c_str(),
                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1)),
        files);
    g_object_unref(files);
    return message;
  }

 private:
  // The message with the file's bytes inside it, or nullptr when they cannot be read.
  WebKitUserMessage* inline_message(const std::string& header) const {
    struct stat status {};
    if (::fstat(file_, &status) != 0 || status.st_size <= 0) return nullptr;
    const auto size = static_cast<std::size_t>(status.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file_, 0);
    if (data == MAP_FAILED) return nullptr;
    GBytes* bytes = g_bytes_new(data, size);
    ::munmap(data, size);
    WebKitUserMessage* message = webkit_user_message_new(
        kEventMessage,
        g_variant_new("(s@ay)", header.c_str(),
                      g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE)));
    g_bytes_unref(bytes);
    return message;
  }

  int file_;
  GBytes* bytes_;
};

// A capture-less lambda as a GLib signal callback.
template <class F>
GCallback as_callback(F function) {
  return reinterpret_cast<GCallback>(+function);
}

// Runs `work` on the main loop's thread (at once when already there).
void run_on_main(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Answers one page call; usable from any thread, exactly once.
class PageResponder final : public Responder {
 public:
  PageResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PageResponder() override {
    if (!done_.exchange(true)) {
      finish(reply_, context_, R"({"err":"the command was dropped without an answer"})");
    }
  }
  void resolve(std::string json) override { answer("{\"ok\":" + json + "}"); }
  void reject(std::string message) override {
    answer("{\"err\":" + json_text(Json(std::move(message))) + "}");
  }

 private:
  void answer(std::string text) {
    if (done_.exchange(true)) return;
    finish(reply_, context_, std::move(text));
  }
  static void finish(WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
    run_on_main([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> done_{false};
};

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
  GtkApp(config::AppContext context, std::vector<std::string> arguments)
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
    if (!base) return fail(base.error());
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
  Result<void> emit_to_page(std::string_view event, const std::string& payload_json) override {
    auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
    run_on_main([self, event = std::string(event),
                 payload = std::make_shared<const PagePayload>(payload_json)] {
      self->deliver_to_page(event, *payload);
    });
    return {};
  }

 private:
  // Start-up.
  Result<void> create_main_window();
  void on_ready();
  void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    exit_code_ = support::kFatalExitCode;
    fatal_ = true;
    gtk_main_quit();
  }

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
  Result<void> settle_instance(const SingleInstanceFeature& feature, bool& handed_over);
  void accept_handovers();

  // Window state.
  void track_configure(const GdkEventConfigure& event);
  void capture_window_state();
  void restore_window_state();
  std::filesystem::path window_state_path() {
    auto folder = app_data_folder();
    return folder ? *folder / window_state_->file_name : std::filesystem::path();
  }

  // Drag and drop of files from outside.
  bool is_file_drag(GdkDragContext* context) const;
  gboolean on_drag_motion(GdkDragContext* context, int x, int y, guint time);
  gboolean on_drag_drop(GdkDragContext* context, int x, int y, guint time);
  void on_drag_leave(GdkDragContext* context);
  void on_drag_data(GdkDragContext* context, GtkSelectionData* data, guint time);

  config::AppContext context_;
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

Result<void> GtkWindowHandle::show() {
  run_on_main([app = app_] {
    if (app->window()) gtk_widget_show(GTK_WIDGET(app->window()));
  });
  return {};
}
Result<void> GtkWindowHandle::unminimize() {
  run_on_main([app = app_] {
    if (app->window()) gtk_window_deiconify(app->window());
  });
  return {};
}
Result<void> GtkWindowHandle::set_focus() {
  run_on_main([app = app_] {
    if (app->window()) gtk_window_present(app->window());
  });
  return {};
}

Result<void> GtkApp::initialise(const Builder& builder, bool& handed_over) {
  handed_over = false;
  builder.register_states(state());
  setup_ = builder.setup_hook();
  handler_ = builder.command_handler();
  // The single-instance feature settles first, before the display is opened: a second
  // launch without one still hands over.
  for (const Feature& feature : builder.features()) {
    const auto* single = std::get_if<SingleInstanceFeature>(&feature);
    if (!single) continue;
    auto settled = settle_instance(*single, handed_over);
    if (!settled) return fail(settled.error().context("single-instance"));
    if (handed_over) return {};
  }
  // Windows without a title of their own (the file choosers among them) take this name.
  g_set_application_name(context_.config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  if (receiver_) {
    g_unix_fd_add(
        receiver_->listen_fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer self) -> gboolean {
          static_cast<GtkApp*>(self)->accept_handovers();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  for (const Feature& feature : builder.features()) {
    if (std::holds_alternative<SingleInstanceFeature>(feature)) {
      // Settled before the loop, ahead of the display.
    } else if (const auto* window_state = std::get_if<WindowStateFeature>(&feature)) {
      window_state_ = *window_state;
    } else if (std::holds_alternative<DialogFeature>(feature)) {
      dialog_ = true;
    } else if (std::holds_alternative<NotificationFeature>(feature)) {
      notification_ = true;
      notifications_.emplace(
          make_libnotify_service(context_.config.product_name, context_.config.identifier));
    } else if (const auto* opener = std::get_if<OpenerFeature>(&feature)) {
      opener_ = true;
      open_links_ = opener->open_links;
    } else if (std::holds_alternative<DeepLinkFeature>(feature)) {
      deep_link_ = true;
      // Announced now, before any handler of the program is registered.
      deep_link_handle_arguments(arguments_);
    } else if (const auto* autostart = std::get_if<AutostartFeature>(&feature)) {
      auto file = autostart_file(context_.config.identifier);
      if (!file) return fail(file.error().context("autostart"));
      auto executable = current_executable();
      if (!executable) return fail(executable.error().context("autostart"));
      autostart_ =
          AutostartEntry{*file, context_.config.product_name, *executable, autostart->arguments};
    }
  }
  PageServices services;
  if (dialog_) {
    services.dialog = [this](bool save, const Json& options, std::shared_ptr<Responder> responder) {
      open_dialog(save, options, std::move(responder));
    };
  }
  services.reveal = [this](std::vector<std::string> paths, std::shared_ptr<Responder> responder) {
    reveal_items(std::move(paths), std::move(responder));
  };
  services.window = [this](std::string_view command, const Json& args,
                           const std::shared_ptr<Responder>& responder) {
    return window_command(command, args, responder);
  };
  services.notification = notification_;
  services.opener = opener_;
  services.autostart = autostart_;
  bridge_.emplace(context_, handler_, std::move(services));
  return {};
}

Result<void> GtkApp::settle_instance(const SingleInstanceFeature& feature, bool& handed_over) {
  auto data_folder = app_data_folder();
  if (!data_folder) return fail(data_folder.error());
  auto runtime = support::runtime_dir(socket_name_size(context_.config.identifier));
  if (!runtime) return fail(runtime.error());
  auto outcome = SingleInstance::settle(*data_folder, *runtime, context_.config.identifier,
                                        encode_handover(current_directory(), arguments_));
  if (!outcome) return fail(outcome.error());
  if (outcome->role == SingleInstance::Role::HandedOver) {
    handed_over = true;
    return {};
  }
  // Held until the process ends: the engine stops after the loop has ended.
  outcome->lock->keep_until_exit();
  receiver_ = std::move(outcome->receiver);
  handovers_.emplace(feature.on_second_instance);
  return {};
}

void GtkApp::accept_handovers() {
  while (auto connection = receiver_->accept_connection()) {
    if (connection->on_readable() == HandoverConnection::Progress::Complete) {
      handovers_->received(shared_from_this(), std::move(connection));
      continue;
    }
    struct Pending {
      GtkApp* app;
      std::unique_ptr<HandoverConnection> connection;
    };
    // Woken when bytes arrive, and at the connection's deadline at the latest, when
    // on_readable gives up on it.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        connection->deadline() - HandoverConnection::Clock::now());
    GSource* source = g_unix_fd_source_new(
        connection->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_ready_time(source, g_get_monotonic_time() + std::max<gint64>(left.count(), 0));
    const GUnixFDSourceFunc on_readable = [](gint, GIOCondition, gpointer data) -> gboolean {
      auto* pending = static_cast<Pending*>(data);
      switch (pending->connection->on_readable()) {
        case HandoverConnection::Progress::NeedMore:
          return G_SOURCE_CONTINUE;
        case HandoverConnection::Progress::Failed:
          return G_SOURCE_REMOVE;
        case HandoverConnection::Progress::Complete:
          break;
      }
      GtkApp* app = pending->app;
      app->handovers_->received(app->shared_from_this(), std::move(pending->connection));
      return G_SOURCE_REMOVE;
    };
    g_source_set_callback(source, G_SOURCE_FUNC(on_readable),
                          new Pending{this, std::move(connection)},
                          [](gpointer data) { delete static_cast<Pending*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
}

Result<void> GtkApp::notify(const std::string& title, const std::string& body) {
  if (!notifications_) return fail("the notification feature is not installed");
  notifications_->send(title, body);
  return {};
}

int GtkApp::run_loop() {
  g_idle_add(
      [](gpointer self) -> gboolean {
        static_cast<GtkApp*>(self)->on_ready();
        return G_SOURCE_REMOVE;
      },
      this);
  gtk_main();
  if (!fatal_ && window_state_ && captured_state_) {
    const auto path = window_state_path();
    if (!path.empty()) {
      // Other windows' records in the file are kept as they are.
      WindowStates states = load_window_states(path);
      states[context_.config.windows.front().label] = *captured_state_;
      (void)save_window_states(path, states);
    }
  }
  receiver_.reset();
  return exit_code_;
}

void GtkApp::on_ready() {
  if (auto created = create_main_window(); !created) {
    fatal("Failed to setup app: " + created.error().to_string());
    return;
  }
  if (setup_) {
    Result<void> result;
    guard_fatal([&] { result = setup_(shared_from_this()); });
    if (!result) {
      fatal(setup_failure_message(result.error()));
      return;
    }
  }
  if (handovers_) handovers_->open(shared_from_this());
}

Result<void> GtkApp::create_main_window() {
  if (context_.config.windows.empty()) return fail("no window is configured");
  const config::MainWindowConfig& config = context_.config.windows.front();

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
  g_object_unref(data_manager);
  webkit_web_context_set_web_extensions_directory(web_context, extension_folder->c_str());
  // One page from the embedded assets and media streamed from 127.0.0.1: nothing to
  // keep for pages visited again.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      web_context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkApp*>(self)->serve_scheme_request(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quillbrook",
                   as_callback([](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<GtkApp*>(self)->on_script_message(value, reply);
                     return TRUE;
                   }),
                   this);
  const std::string bridge = std::string(kTransportScript) + std::string(page_ipc_script());
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                          "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web_context);
  // With a GPU the default stays, so that the player's video is composited by it.
  if (!gpu_render_node_present()) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(webview_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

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
  if (!context_.default_window_icon.empty()) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(
        context_.default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::kIconSize,
        config::kIconSize, config::kIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview_));

  if (window_state_) restore_window_state();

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
  g_signal_connect(view, "load-changed",
                   as_callback([](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     // A new document starts without listeners.
                     if (event == WEBKIT_LOAD_COMMITTED)
                       static_cast<GtkApp*>(self)->bridge_->reset_listeners();
                   }),
                   this);
  g_signal_connect(view, "drag-motion",
                   as_callback([](GtkWidget*, GdkDragContext* context, int x, int y, guint time,
                                  gpointer self) -> gboolean {
                     return static_cast<GtkApp*>(self)->on_drag_motion(context, x, y, time);
                   }),
                   this);
  g_signal_connect(view, "drag-drop",
                   as_callback([](GtkWidget*, GdkDragContext* context, int x, int y, guint time,
                                  gpointer self) -> gboolean {
                     return static_cast<GtkApp*>(self)->on_drag_drop(context, x, y, time);
                   }),
                   this);
  g_signal_connect(view, "drag-leave",
                   as_callback([](GtkWidget*, GdkDragContext* context, guint, gpointer self) {
                     static_cast<GtkApp*>(self)->on_drag_leave(context);
                   }),
                   this);
  g_signal_connect(view, "drag-data-received",
                   as_callback([](GtkWidget*, GdkDragContext* context, int, int,
                                  GtkSelectionData* data, guint, guint time, gpointer self) {
                     static_cast<GtkApp*>(self)->on_drag_data(context, data, time);
                   }),
                   this);

  const std::string url = std::string(kPageOrigin) + config.url.generic_string();
  webkit_web_view_load_uri(webview_, url.c_str());
  gtk_widget_show_all(window);
  if (pending_restore_) {
    // Restored states that need a mapped window.
    if (pending_restore_->maximized) gtk_window_maximize(window_);
    if (pending_restore_->fullscreen) gtk_window_fullscreen(window_);
    pending_restore_.reset();
  }
  gtk_window_get_size(window_, &last_width_, &last_height_);
  window_created_ = true;
  return {};
}

void GtkApp::restore_window_state() {
  const config::MainWindowConfig& config = context_.config.windows.front();
  const auto& denied = window_state_->denylist;
  if (std::find(denied.begin(), denied.end(), config.label) != denied.end()) return;
  const WindowStates states = load_window_states(window_state_path());
  const auto it = states.find(config.label);
  if (it == states.end() || !is_sane(it->second, config.min_width, config.min_height)) return;
  const WindowState& state = it->second;
  const std::uint32_t flags = window_state_->state_flags;
  if (flags & kStateSize) {
    gtk_window_set_default_size(window_, static_cast<int>(state.width),
                                static_cast<int>(state.height));
    // A window that reopens maximised keeps its saved size for the next save.
    normal_width_ = static_cast<int>(state.width), normal_height_ = static_cast<int>(state.height);
    normal_x_ = state.prev_x, normal_y_ = state.prev_y;
  }
  if (flags & kStatePosition) {
    // Only a position that keeps part of the window on a monitor of this display.
    GdkDisplay* display = gdk_display_get_default();
    const int monitors = display ? gdk_display_get_n_monitors(display) : 0;
    GdkRectangle window_rect{state.x, state.y, static_cast<int>(state.width),
                             static_cast<int>(state.height)};
    for (int i = 0; i < monitors; ++i) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
      if (gdk_rectangle_intersect(&window_rect, &area, nullptr)) {
        gtk_window_set_position(window_, GTK_WIN_POS_NONE);
        gtk_window_move(window_, state.x, state.y);
        break;
      }
    }
  }
  if (flags & kStateDecorations) gtk_window_set_decorated(window_, state.decorated);
  // Maximised and full screen are applied once the window is shown.
  WindowState pending{};
  pending.maximized = (flags & kStateMaximized) && state.maximized;
  pending.fullscreen = (flags & kStateFullscreen) && state.fullscreen;
  if (pending.maximized || pending.fullscreen) pending_restore_ = pending;
}

void GtkApp::track_configure(const GdkEventConfigure& event) {
  if (!window_) return;
  // This runs before the window takes the new size in, so the size is the event's.
  const int width = event.width, height = event.height;
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  if (!maximized_ && !fullscreen_) {
    normal_width_ = width, normal_height_ = height, normal_x_ = x, normal_y_ = y;
  }
  if (width != last_width_ || height != last_height_) {
    last_width_ = width, last_height_ = height;
    (void)emit("window://resize", Json{{"width", width}, {"height", height}});
  }
}

void GtkApp::capture_window_state() {
  if (!window_ || !window_state_) return;
  WindowState state;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window_, &width, &height);
  gtk_window_get_position(window_, &x, &y);
  if (maximized_ || fullscreen_) {
    if (normal_width_ > 0) width = normal_width_, height = normal_height_;
  }
  state.width = static_cast<std::uint32_t>(std::max(width, 0));
  state.height = static_cast<std::uint32_t>(std::max(height, 0));
  state.x = x;
  state.y = y;
  state.prev_x = maximized_ || fullscreen_ ? normal_x_ : x;
  state.prev_y = maximized_ || fullscreen_ ? normal_y_ : y;
  state.maximized = maximized_;
  state.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  state.decorated = gtk_window_get_decorated(window_);
  state.fullscreen = fullscreen_;
  captured_state_ = state;
}

// One message per event, whatever the number of the page's listeners of it.
void GtkApp::deliver_to_page(const std::string& event, const PagePayload& payload) {
  if (!webview_ || !bridge_) return;
  const auto header = bridge_->event_header(event);
  if (!header) return;
  if (WebKitUserMessage* message = payload.message(*header)) {
    webkit_web_view_send_message_to_page(webview_, message, nullptr, nullptr, nullptr);
  }
}

void GtkApp::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto responder = std::make_shared<PageResponder>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value) || !bridge_) {
    responder->reject("the command message is not text");
    return;
  }
  char* raw = jsc_value_to_string(value);
  const std::string text = raw ? raw : "";
  g_free(raw);
  bridge_->handle_message(shared_from_this(), text, Caller{"main", page_is_local()}, responder);
}

bool GtkApp::window_command(std::string_view command, const Json& args,
                            const std::shared_ptr<Responder>& responder) {
  if (!window_) return false;
  if (command == "window|start_dragging") {
    if (last_press_.button == 0) {
      responder->reject("no pointer press to start dragging from");
      return true;
    }
    // A press that has ended (a click, or the first click of a double click) moves
    // nothing. Otherwise the move waits for the pointer to travel: begun at once, it
    // would give the pointer to the window manager, and the next press, the second
    // click of a double click, would never reach the page.
    if (last_press_.held) {
      last_press_.move_requested = true;
      start_move_past_threshold(last_motion_x_, last_motion_y_, last_motion_time_);
    }
    responder->resolve("null");
  } else if (command == "window|toggle_maximize" || command == "window|internal_toggle_maximize") {
    if (maximized_) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
    responder->resolve("null");
  } else if (command == "window|is_fullscreen") {
    responder->resolve(fullscreen_ ? "true" : "false");
  } else if (command == "window|set_fullscreen") {
    if (!args.contains("value") || !args["value"].is_boolean()) {
      responder->reject("invalid args for command set_fullscreen: expected value");
      return true;
    }
    if (args["value"].get<bool>()) {
      gtk_window_fullscreen(window_);
    } else {
      gtk_window_unfullscreen(window_);
    }
    responder->resolve("null");
  } else if (command == "window|is_maximized") {
    responder->resolve(maximized_ ? "true" : "false");
  } else if (command == "window|is_visible") {
    responder->resolve(gtk_widget_get_visible(GTK_WIDGET(window_)) ? "true" : "false");
  } else if (command == "window|is_decorated") {
    responder->resolve(gtk_window_get_decorated(window_) ? "true" : "false");
  } else if (command == "window|title") {
    responder->resolve(
        json_text(Json(gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "")));
  } else if (command == "window|scale_factor") {
    responder->resolve(std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(window_))));
  } else if (command == "window|inner_size" || command == "window|outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    responder->resolve(json_text(Json{{"width", width}, {"height", height}}));
  } else {
    return false;
  }
  return true;
}

void GtkApp::on_press(const GdkEventButton& event) {
  // GTK follows the second press of a double click with a press of its own kind.
  if (event.type != GDK_BUTTON_PRESS) return;
  last_press_ = LastPress{.button = static_cast<int>(event.button),
                          .x_root = static_cast<int>(event.x_root),
                          .y_root = static_cast<int>(event.y_root),
                          .time = event.time,
                          .held = true};
  last_motion_x_ = last_press_.x_root, last_motion_y_ = last_press_.y_root;
  last_motion_time_ = event.time;
}

void GtkApp::on_release(const GdkEventButton& event) {
  if (static_cast<int>(event.button) != last_press_.button) return;
  last_press_.held = false;
  last_press_.move_requested = false;
}

void GtkApp::on_motion(const GdkEventMotion& event) {
  last_motion_x_ = static_cast<int>(event.x_root), last_motion_y_ = static_cast<int>(event.y_root);
  last_motion_time_ = event.time;
  start_move_past_threshold(last_motion_x_, last_motion_y_, event.time);
}

void GtkApp::start_move_past_threshold(int x_root, int y_root, guint32 time) {
  if (!window_ || !last_press_.held || !last_press_.move_requested) return;
  if (!gtk_drag_check_threshold(GTK_WIDGET(webview_), last_press_.x_root, last_press_.y_root,
                                x_root, y_root)) {
    return;
  }
  last_press_.move_requested = false;
  // From the point pressed, so that it stays under the pointer.
  gtk_window_begin_move_drag(window_, last_press_.button, last_press_.x_root, last_press_.y_root,
                             time);
}

void GtkApp::open_dialog(bool save, const Json& options, std::shared_ptr<Responder> responder) {
  const bool directory = options.value("directory", false);
  const bool multiple = !save && options.value("multiple", false);
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = options.contains("title") && options["title"].is_string()
                                ? options["title"].get<std::string>()
                                : std::string();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), window_, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (options.contains("filters") && options["filters"].is_array()) {
    for (const auto& filter : options["filters"]) {
      if (!filter.is_object()) continue;
      GtkFileFilter* file_filter = gtk_file_filter_new();
      if (filter.contains("name") && filter["name"].is_string()) {
        gtk_file_filter_set_name(file_filter, filter["name"].get<std::string>().c_str());
      }
      if (filter.contains("extensions") && filter["extensions"].is_array()) {
        for (const auto& extension : filter["extensions"]) {
          if (!extension.is_string()) continue;
          std::string pattern = "*.";
          for (const char c : extension.get<std::string>()) {
            // Each letter matches in either case.
            if (std::isalpha(static_cast<unsigned char>(c))) {
              pattern += '[';
              pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
              pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              pattern += ']';
            } else {
              pattern += c;
            }
          }
          gtk_file_filter_add_pattern(file_filter, pattern.c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, file_filter);
    }
  }
  if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
    const std::filesystem::path path = options["defaultPath"].get<std::string>();
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      if (path.has_parent_path())
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (std::filesystem::exists(path, ec)) {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    } else if (path.has_parent_path()) {
      gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    }
  }
  struct Pending {
    std::shared_ptr<Responder> responder;
    bool multiple;
  };
  g_signal_connect_data(
      dialog, "response", as_callback([](GtkNativeDialog* native, int response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        Json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
          Json paths = Json::array();
          for (GSList* item = files; item; item = item->next) {
            paths.push_back(static_cast<char*>(item->data));
          }
          g_slist_free_full(files, g_free);
          if (pending->multiple) {
            answer = paths;
          } else if (!paths.empty()) {
            answer = paths.front();
          }
        }
        pending->responder->resolve(json_text(answer));
        g_object_unref(native);
      }),
      new Pending{std::move(responder), multiple},
      [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct RevealPending {
  std::vector<std::string> paths;
  std::shared_ptr<Responder> responder;
};

std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string text = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return text;
}

// Without the file manager's service, the containing folders are opened instead.
void reveal_by_opening_folders(RevealPending* pending) {
  for (const auto& path : pending->paths) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    g_app_info_launch_default_for_uri(
        file_uri(folder.empty() ? std::filesystem::path(path) : folder).c_str(), nullptr, nullptr);
  }
  pending->responder->resolve("null");
  delete pending;
}

void GtkApp::reveal_items(std::vector<std::string> paths, std::shared_ptr<Responder> responder) {
  auto* pending = new RevealPending{std::move(paths), std::move(responder)};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    reveal_by_opening_folders(pending);
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& path : pending->paths) g_variant_builder_add(&uris, "s", file_uri(path).c_str());
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<RevealPending*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          g_error_free(error);
          reveal_by_opening_folders(pending);
          return;
        }
        g_variant_unref(reply);
        pending->responder->resolve("null");
        delete pending;
      },
      pending);
  g_object_unref(bus);
}

void GtkApp::serve_scheme_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(context_.assets, path ? path : "", context_.config.csp);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* content = new std::string(std::move(served->content));
  GBytes* bytes = g_bytes_new_with_free_func(
      content->data(), content->size(),
      [](gpointer data) { delete static_cast<std::string*>(data); }, content);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->csp)
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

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

// The page's alert, confirm and prompt as the program's own dialogs, modal to the main
// window. The page waits for the answer while the main loop goes on.
gboolean GtkApp::show_script_dialog(WebKitScriptDialog* dialog) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // Leaving the page is never asked: the page does not navigate.
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  const char* message = webkit_script_dialog_get_message(dialog);
  GtkWidget* box = gtk_message_dialog_new(
      window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      GTK_BUTTONS_NONE, "%s", message ? message : "");
  gtk_window_set_title(GTK_WINDOW(box), context_.config.product_name.c_str());
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
    gtk_dialog_add_button(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    const char* text = webkit_script_dialog_prompt_get_default_text(dialog);
    gtk_entry_set_text(GTK_ENTRY(entry), text ? text : "");
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))),
                      entry);
  }
  struct Pending {
    WebKitScriptDialog* dialog;
    GtkWidget* entry;
    bool answered = false;
    // Answers the page once: OK confirms (and gives the prompt its text); anything else,
    // the dialog closed or destroyed with the window included, declines.
    void answer(bool ok) {
      if (answered) return;
      answered = true;
      const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
      if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(dialog, ok);
      }
      if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && ok) {
        webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
      }
      webkit_script_dialog_close(dialog);
    }
  };
  auto* pending = new Pending{webkit_script_dialog_ref(dialog), entry};
  g_signal_connect(box, "response", as_callback([](GtkDialog* box, int response, gpointer data) {
                     static_cast<Pending*>(data)->answer(response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(box));
                   }),
                   pending);
  g_signal_connect_data(
      box, "destroy",
      as_callback([](GtkWidget*, gpointer data) { static_cast<Pending*>(data)->answer(false); }),
      pending,
      [](gpointer data, GClosure*) {
        auto* pending = static_cast<Pending*>(data);
        webkit_script_dialog_unref(pending->dialog);
        delete pending;
      },
      GConnectFlags(0));
  gtk_widget_show_all(box);
  return TRUE;
}

bool GtkApp::is_file_drag(GdkDragContext* context) const {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // a drag inside the page
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    char* name = gdk_atom_name(GDK_POINTER_TO_ATOM(target->data));
    const bool uris = name && std::string_view(name) == "text/uri-list";
    g_free(name);
    if (uris) return true;
  }
  return false;
}

gboolean GtkApp::on_drag_motion(GdkDragContext* context, int x, int y, guint time) {
  if (!is_file_drag(context)) return FALSE;
  drag_x_ = x, drag_y_ = y;
  if (!drag_active_) {
    drag_active_ = true;
    drag_entered_ = false;
    drop_pending_ = false;
    gtk_drag_get_data(GTK_WIDGET(webview_), context, gdk_atom_intern_static_string("text/uri-list"),
                      time);
  } else if (drag_entered_) {
    (void)emit("drag://over", Json{{"position", {{"x", x}, {"y", y}}}});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean GtkApp::on_drag_drop(GdkDragContext* context, int x, int y, guint time) {
  if (!is_file_drag(context)) return FALSE;
  drag_x_ = x, drag_y_ = y;
  drop_pending_ = true;
  gtk_drag_get_data(GTK_WIDGET(webview_), context, gdk_atom_intern_static_string("text/uri-list"),
                    time);
  return TRUE;
}

void GtkApp::on_drag_leave(GdkDragContext* context) {
  if (!drag_active_ || !is_file_drag(context)) return;
  g_signal_stop_emission_by_name(webview_, "drag-leave");
  // GTK sends a leave before every drop too; only a leave with no drop after it counts.
  g_idle_add(
      [](gpointer self) -> gboolean {
        auto* app = static_cast<GtkApp*>(self);
        if (app->drag_active_ && !app->drop_pending_) {
          if (app->drag_entered_) (void)app->emit("drag://leave", Json());
          app->drag_active_ = app->drag_entered_ = false;
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApp::on_drag_data(GdkDragContext* context, GtkSelectionData* data, guint time) {
  if (!drag_active_) return;  // not ours: the web view handles it
  g_signal_stop_emission_by_name(webview_, "drag-data-received");
  Json paths = Json::array();
  if (char** uris = gtk_selection_data_get_uris(data)) {
    for (char** uri = uris; *uri; ++uri) {
      if (char* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.push_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  const Json position{{"x", drag_x_}, {"y", drag_y_}};
  if (drop_pending_) {
    (void)emit("drag://drop", Json{{"paths", paths}, {"position", position}});
    gtk_drag_finish(context, TRUE, FALSE, time);
    drag_active_ = drag_entered_ = drop_pending_ = false;
  } else if (!drag_entered_) {
    drag_entered_ = true;
    (void)emit("drag://enter", Json{{"paths", paths}, {"position", position}});
  }
}

class GtkRunnable final : public RunnableApp {
 public:
  GtkRunnable(std::shared_ptr<GtkApp> app, bool handed_over)
      : app_(std::move(app)), handed_over_(handed_over) {}
  bool handed_over() const override { return handed_over_; }
  int run() override { return handed_over_ ? 0 : app_->run_loop(); }

 private:
  std::shared_ptr<GtkApp> app_;
  bool handed_over_;
};

}  // namespace

support::Result<std::unique_ptr<RunnableApp>> build_desktop_app(
    Builder builder, config::AppContext context, std::vector<std::string> arguments) {
  auto app = std::make_shared<GtkApp>(std::move(context), std::move(arguments));
  bool handed_over = false;
  if (auto initialised = app->initialise(builder, handed_over); !initialised) {
    return fail(initialised.error());
  }
  return std::unique_ptr<RunnableApp>(new GtkRunnable(app, handed_over));
}

}  // namespace quillbrook::shell::gtk
