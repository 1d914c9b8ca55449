// The test host: the whole native half of the program (the open-source queue,
// the setup hook, the command dispatcher, the snapshot publisher, the engine
// and its media server) on the shell's test backend, so that a browser drives
// the real page against it. Its folders come from the environment (HOME,
// XDG_*), as in the product. It prints the page's address on one line when it
// is ready, and serves until it is ended.
//
// The engine runs without DHT, local discovery and uTP, so that a test host
// sends nothing beyond the machine.

#include <cstdio>
#include <string>
#include <vector>

#include "app/setup_app.hpp"
#include "commands/dispatcher.hpp"
#include "config/app_config.hpp"
#include "open_sources/open_sources.hpp"
#include "shell/app_context.hpp"
#include "shell/builder.hpp"
#include "shell/single_instance.hpp"
#include "shell/test_backend/test_backend.hpp"
#include "support/descriptor_limit.hpp"
#include "support/paths.hpp"
#include "support/signals.hpp"

namespace qb = quillbrook;

int main(int argc, char** argv) {
  qb::support::ignore_sigpipe();
  qb::support::raise_descriptor_limit();
  const std::vector<std::string> arguments(argv, argv + argc);

  // One instance per data folder, as in the desktop shell: a later launch hands over
  // its arguments and ends with exit code 0.
  auto data_folder = qb::support::app_data_dir();
  if (!data_folder)
    qb::support::die("failed to run Quillbrook Client: " + data_folder.error().to_string());
  auto runtime_dir = qb::support::runtime_dir(qb::shell::socket_name_size(qb::config::kIdentifier));
  if (!runtime_dir)
    qb::support::die("failed to run Quillbrook Client: " + runtime_dir.error().to_string());
  auto instance = qb::shell::SingleInstance::settle(
      *data_folder, *runtime_dir, qb::config::kIdentifier,
      qb::shell::encode_handover(qb::shell::current_directory(), arguments));
  if (!instance)
    qb::support::die("failed to run Quillbrook Client: " + instance.error().to_string());
  if (instance->role == qb::shell::SingleInstance::Role::HandedOver) return 0;
  instance->lock->keep_until_exit();

  qb::shell::test_backend::Options options;
  options.context = qb::shell::build_app_context(qb::shell::embedded_assets());
  options.handler = qb::commands::dispatch_command;
  options.arguments = arguments;
  auto backend = qb::shell::test_backend::TestBackend::create(std::move(options));
  if (!backend) qb::support::die("failed to run Quillbrook Client: " + backend.error().to_string());
  (*backend)->state().manage(std::make_shared<qb::open_sources::OpenSourceState>());
  qb::app::SetupEnvironment environment = qb::app::product_environment(arguments);
  environment.start_engine = qb::app::engine_starter(/*offline=*/true);

  try {
    if (auto setup = qb::app::setup_app(*backend, environment); !setup) {
      qb::support::die(qb::shell::setup_failure_message(setup.error()));
    }
  } catch (const qb::support::FatalError& fatal) {
    qb::support::die(fatal.message());
  }
  (*backend)->receive_second_instances(std::move(instance->receiver),
                                       qb::open_sources::on_second_instance);
  std::printf("%s\n", (*backend)->page_url().c_str());
  std::fflush(stdout);
  (*backend)->run();
  return 0;
}
