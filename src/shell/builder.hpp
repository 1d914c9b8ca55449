#pragma once
// The application builder: state values, the shell's features in the order they are
// added (which is also the order in which a backend initialises them), the setup
// hook and the command handler. A backend turns a finished builder and the generated
// context into a running application.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_set>
#include <variant>
#include <vector>

#include "shell/shell.hpp"

namespace quillbrook::shell {

struct SingleInstanceFeature {
  SecondInstanceCallback on_second_instance;
};

enum WindowStateFlags : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

struct WindowStateFeature {
  std::uint32_t state_flags = kStateAll;
  // Labels whose state is not kept.
  std::vector<std::string> denylist;
  std::string file_name = ".window-state.json";
};

struct DialogFeature {};
struct NotificationFeature {};

struct OpenerFeature {
  // A primary click on a link that would open a new window, with a web, mailto or
  // tel scheme, goes to the system's URL opener.
  bool open_links = true;
};

// Its schemes come from the context's plug-in configuration.
struct DeepLinkFeature {};

struct AutostartFeature {
  // Extra arguments written after the executable's path.
  std::vector<std::string> arguments;
};

using Feature = std::variant<SingleInstanceFeature, WindowStateFeature, DialogFeature,
                             NotificationFeature, OpenerFeature, DeepLinkFeature, AutostartFeature>;

class Builder {
 public:
  // Registers a state value; a second value of the same type is a fatal error.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    if (!managed_types_.insert(std::type_index(typeid(T))).second) {
      support::die(std::string("state for type '") + typeid(T).name() + "' is already managed");
    }
    registrations_.push_back(
        [value = std::move(value)](StateRegistry& registry) { registry.manage<T>(value); });
    return *this;
  }
  template <class F>
  Builder& plugin(F feature) {
    features_.emplace_back(std::in_place_type<F>, std::move(feature));
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
  }

  // For the backend.
  void register_states(StateRegistry& registry) const {
    for (const auto& registration : registrations_) registration(registry);
  }
  const std::vector<Feature>& features() const { return features_; }
  const SetupHook& setup_hook() const { return setup_; }
  const CommandHandler& command_handler() const { return handler_; }

 private:
  std::unordered_set<std::type_index> managed_types_;
  std::vector<std::function<void(StateRegistry&)>> registrations_;
  std::vector<Feature> features_;
  SetupHook setup_;
  CommandHandler handler_;
};

// A built application, ready to run its event loop on the main thread.
class RunnableApp {
 public:
  virtual ~RunnableApp() = default;
  // True when this launch handed its arguments to a running instance and must end
  // with exit code 0 without running.
  virtual bool handed_over() const = 0;
  // Runs the event loop until the last window closes; the process's exit code.
  virtual int run() = 0;
};

// The text of a fatal setup failure: the outermost message of the hook's error.
std::string setup_failure_message(const support::Error& error);

}  // namespace quillbrook::shell
