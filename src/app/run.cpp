/*
 * Builds and runs the desktop application. A shell builder is set up first: it manages the
 * open-source queue, adds the shell features, and registers a setup hook made from the product
 * environment of the arguments plus the command dispatcher. The application context is then built
 * on a separate thread with a larger stack, and the builder, context and arguments go to the GTK
 * desktop builder. The second-instance feature calls on_second_instance, which passes the
 * arguments and working directory to the open-source queue.
 */
#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/setup_app.hpp"
#include "commands/command_state.hpp"
#include "commands/dispatcher.hpp"
#include "open_sources/open_source_state.hpp"
#include "open_sources/open_sources.hpp"
#include "shell/app_context.hpp"
#include "shell/builder.hpp"
#include "shell/gtk/desktop.hpp"

namespace quillbrook::app {

namespace {

// The start-up order asks for the context to be built on a thread of 8 MiB.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The second-instance callback. With QB_TEST_REPORT_SECOND_INSTANCE=1 (the window
// test) it first writes the hand-over as received to standard error, since the queue
// keeps only the torrent sources among the arguments, and whether the setup hook had
// run by then.
void on_second_instance(const shell::AppHandle& app, std::vector<std::string> arguments,
                        std::string working_directory) {
  if (const char* report = std::getenv("QB_TEST_REPORT_SECOND_INSTANCE");
      report && std::string_view(report) == "1") {
    std::string line = "second-instance";
    // CommandState being present in the managed state is the sign that setup has run.
    line += app->state().try_get<commands::CommandState>() ? " (after setup)" : " (before setup)";
    line += " cwd=" + working_directory;
    for (const auto& argument : arguments) line += " arg=" + argument;
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  open_sources::on_second_instance(app, std::move(arguments), std::move(working_directory));
}

// Shared between the caller and the context thread; an empty context after the join means creation
// failed.
struct ContextThread {
  shell::EmbeddedAssets assets;
  std::optional<shell::AppContext> context;
};

void* context_thread_main(void* data) {
  auto* work = static_cast<ContextThread*>(data);
  try {
    work->context = shell::app_context_thread_entry(std::move(work->assets));
  } catch (...) {
    work->context.reset();
  }
  return nullptr;
}

// Builds the context on that thread and waits for it.
shell::AppContext build_context_on_thread() {
  ContextThread work{shell::embedded_assets(), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  // Passing the address of the caller's local is valid because the join below waits until the
  // thread is done with it.
  const int error = pthread_create(&thread, &attributes, context_thread_main, &work);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    support::die("unable to create thread with 8MiB stack: " +
                 support::Error::from_errno(error).to_string());
  }
  pthread_join(thread, nullptr);
  if (!work.context) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::exit(support::kFatalExitCode);
  }
  return std::move(*work.context);
}

}  // namespace

int run(int argc, char** argv) {
  shell::Builder builder;
  builder.manage(std::make_shared<open_sources::OpenSourceState>());
  shell::WindowStateFeature window_state;
  window_state.state_flags = shell::kStateAll;
  window_state.file_name = ".window-state.json";
  shell::OpenerFeature opener;
  opener.open_links = true;
  builder.plugin(shell::SingleInstanceFeature{on_second_instance})
      .plugin(std::move(window_state))
      .plugin(shell::DialogFeature{})
      .plugin(shell::NotificationFeature{})
      .plugin(opener)
      .plugin(shell::DeepLinkFeature{})
      .plugin(shell::AutostartFeature{});
  // The arguments are used twice: they derive the setup hook's environment and are later moved
  // into the desktop app.
  std::vector<std::string> arguments(argv, argv + argc);
  builder.setup(make_setup_hook(product_environment(arguments)))
      .invoke_handler(commands::dispatch_command);

  shell::AppContext context = build_context_on_thread();

  auto app =
      shell::gtk::build_desktop_app(std::move(builder), std::move(context), std::move(arguments));
  if (!app) support::die("failed to run Quillbrook Client: " + app.error().to_string());
  // If the app reports handed_over(), this process exits with 0 without entering the app's run
  // loop.
  if ((*app)->handed_over()) return 0;
  return (*app)->run();
}

}  // namespace quillbrook::app
