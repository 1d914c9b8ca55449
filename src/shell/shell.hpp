#pragma once
// The desktop application shell as the program uses it: the state registry, events
// to the page and to native listeners, the main window, notifications, the
// application-data folder, deep links and the command bridge. Backends (GTK, and the
// test backend that serves the page to a browser) implement the virtual parts; every
// operation may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "support/error.hpp"
#include "support/runtime.hpp"

namespace quillbrook::shell {

using Json = nlohmann::json;
using support::Result;

// Answers one command call exactly once, from any thread; the backend carries the
// answer to the main thread and on to the page.
class Responder {
 public:
  virtual ~Responder() = default;
  // Success: the answer as JSON text.
  virtual void resolve(std::string json_text) = 0;
  // Failure: the page's promise rejects with this text as a JSON string.
  virtual void reject(std::string message) = 0;
};

// One command call from the page, after the permission gate.
struct CommandCall {
  std::string name;
  // The arguments object; nullopt when the page sent a raw bytes payload.
  std::optional<Json> args;
  std::shared_ptr<Responder> responder;
};

// One value per type, shared by all threads until exit.
class StateRegistry {
 public:
  // Registers the value; false when a value of that type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The value; a missing one is a fatal error (exit code 101), since every state the
  // program reads from a handle is registered before the event loop runs.
  template <class T>
  std::shared_ptr<T> get() const {
    auto value = try_get<T>();
    if (!value) {
      support::die(std::string("state() called before manage() for ") + typeid(T).name());
    }
    return value;
  }
  // The value, or null when none is registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
};

using ListenerId = std::uint64_t;
using EventHandler = std::function<void(const std::string& payload_json)>;

// The application handle: shared, usable from any thread.
class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;

  StateRegistry& state() { return state_; }

  // Delivers the event to every native listener and to the page. Native listeners
  // run on the calling thread.
  Result<void> emit(std::string_view event, const Json& payload);
  // The same for a payload already written as JSON text.
  Result<void> emit_text(std::string_view event, const std::string& payload_json);
  // For news that comes before the page can listen (a fault found at start): kept
  // until the page's next listener of the event registers, then delivered to the page.
  void emit_when_page_listens(std::string_view event, const Json& payload);
  // Called by the page bridge when the page starts listening to `event`.
  void page_listens(std::string_view event);
  ListenerId listen(std::string event, EventHandler handler);
  void unlisten(ListenerId id);

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
  // The roaming application-data folder joined with the identifier.
  virtual Result<std::filesystem::path> app_data_folder() = 0;
  // The deep-link URLs present at launch (nullopt: none).
  virtual Result<std::optional<std::vector<std::string>>> deep_link_current() = 0;
  // The deep-link feature's look at a second launch's arguments (program path
  // first): a lone URL argument of a configured scheme becomes the current deep link
  // and is announced with "deep-link://new-url".
  virtual void deep_link_handle_arguments(const std::vector<std::string>& arguments) = 0;

  support::Runtime& runtime() { return support::Runtime::shared(); }

 protected:
  virtual Result<void> emit_to_page(std::string_view event, const std::string& payload_json) = 0;

 private:
  StateRegistry state_;
  std::mutex listeners_mutex_;
  ListenerId next_listener_ = 1;
  std::vector<std::tuple<ListenerId, std::string, std::shared_ptr<EventHandler>>> listeners_;
  // Event name and payload text, in the order they were kept (listeners_mutex_).
  std::vector<std::pair<std::string, std::string>> kept_for_page_;
};

using AppHandle = std::shared_ptr<App>;

// The program's command handler: claims the names it knows (true) and then answers
// through the call's responder; declines others (false), which the shell rejects
// with "Command {name} not found".
using CommandHandler = std::function<bool(const AppHandle&, CommandCall&)>;
// The setup hook, run once on the main thread when the event loop is ready.
using SetupHook = std::function<Result<void>(const AppHandle&)>;
// Called on the main thread with a second launch's arguments and working directory.
using SecondInstanceCallback =
    std::function<void(const AppHandle&, std::vector<std::string>, std::string)>;

}  // namespace quillbrook::shell
