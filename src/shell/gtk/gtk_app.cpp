// The desktop shell's start-up and lifetime: the features, the single instance and its
// hand-overs, the main loop and the window handle.
#include "shell/gtk/gtk_app.hpp"

#include <gio/gio.h>
#include <glib-unix.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "shell/gtk/desktop.hpp"
#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/libnotify_service.hpp"

namespace quillbrook::shell::gtk {

using support::fail;

// The work is posted to the main loop, and success is returned before it runs. The lambda holds
// its own copy of the app pointer. The window is looked up only when the work runs, since the
// destroy handler may have cleared it by then, and the work is then skipped.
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

// handed_over is reset first, so every early return leaves it false unless settle_instance set it.
// The steps run in a fixed order: states and hooks, the single instance, the display, the
// hand-over watch, the other features, and the page bridge last, since it copies the flags set
// just before it.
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
    // A hand-over ends start-up here with success: no display, no features and no bridge, and the
    // runnable made from it returns 0 without a loop.
    if (handed_over) return {};
  }
  // Windows without a title of their own (the file choosers among them) take this name.
  g_set_application_name(context_.config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  // receiver_ exists only in the process that became the first instance. The watch stays for the
  // loop's lifetime and calls accept_handovers each time the listening socket is readable.
  if (receiver_) {
    g_unix_fd_add(
        receiver_->listen_fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer self) -> gboolean {
          static_cast<GtkApp*>(self)->accept_handovers();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // Each other feature only stores a flag or a value here; a feature given twice leaves the later
  // one's value.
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
      // Either lookup failing stops the whole start-up, not just this feature.
      auto file = autostart_file(context_.config.identifier);
      if (!file) return fail(file.error().context("autostart"));
      auto executable = current_executable();
      if (!executable) return fail(executable.error().context("autostart"));
      autostart_ =
          AutostartEntry{*file, context_.config.product_name, *executable, autostart->arguments};
    }
  }
  // The dialog service is set only with the dialog feature; reveal and window commands are always
  // offered. The flags and the autostart entry are copied at their current values.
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

// SingleInstance::settle gets the working directory and the arguments encoded together, and picks
// this process's role. As the first instance, the process keeps the lock, takes the listening
// receiver and makes the dispatcher from the feature's on_second_instance handler.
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

// Accepts until accept_connection returns nothing, so one wake drains every waiting connection. A
// connection that is complete after its first read goes to the dispatcher at once. Any other
// connection gets an fd source of its own.
void GtkApp::accept_handovers() {
  while (auto connection = receiver_->accept_connection()) {
    if (connection->on_readable() == HandoverConnection::Progress::Complete) {
      handovers_->received(shared_from_this(), std::move(connection));
      continue;
    }
    // Owned by the source: the destroy notify deletes it, with the connection if it still holds
    // one, whenever the source is removed.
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
    // With a deadline 1.5 s away, left is 1,500,000 µs and the source fires then even with no
    // bytes; a deadline already past clamps to 0 and fires at once.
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
      // The connection is moved out here, so deleting Pending afterwards frees nothing more.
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

// on_ready is queued before the loop starts, so window creation and the setup hook run inside the
// loop, where fatal can end it. After the loop, the window state is written only when the run was
// not fatal, the feature is on and a state was captured.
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
      // Only the first configured window's entry is replaced; a failed save is ignored.
      states[context_.config.windows.front().label] = *captured_state_;
      (void)save_window_states(path, states);
    }
  }
  receiver_.reset();
  return exit_code_;
}

// Writes the message to stderr, sets the fatal exit code, marks the run fatal so that no window
// state is saved, and ends the loop.
void GtkApp::fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  exit_code_ = support::kFatalExitCode;
  fatal_ = true;
  gtk_main_quit();
}

// Runs once, from the idle source queued by run_loop. The dispatcher is opened only after the
// window exists and the setup hook has succeeded; either failure ends the run through fatal and
// leaves the dispatcher closed.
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

namespace {

// Holds the app through a shared pointer and keeps the outcome of initialise: a process that
// handed over runs no loop and exits with 0.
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
    Builder builder, AppContext context, std::vector<std::string> arguments) {
  // Made through make_shared because its handlers and window handles call shared_from_this.
  auto app = std::make_shared<GtkApp>(std::move(context), std::move(arguments));
  bool handed_over = false;
  if (auto initialised = app->initialise(builder, handed_over); !initialised) {
    return fail(initialised.error());
  }
  return std::unique_ptr<RunnableApp>(new GtkRunnable(app, handed_over));
}

}  // namespace quillbrook::shell::gtk
