/*
 * Turns each JSON command message from the page into a call answered through its Responder.
 * handle_message parses and checks the message, then route_command, from the permissions and the
 * caller, refuses it, sends it to a shell command, or sends it to the program's handler. Shell
 * commands are looked up by exact name in a fixed table whose entries can depend on services the
 * backend installed. Unmatched "window|" commands go to the backend's window handler. The bridge
 * also keeps the page's event listeners: listen and unlisten edit them, and event_header reads
 * them to address an event.
 */
#include "shell/page_bridge.hpp"

#include <algorithm>
#include <array>

#include "support/json_reader.hpp"

namespace quillbrook::shell {

namespace {

// Returns the string at key only when object is an object holding a string there; a missing key,
// another type or a non-object all give nullopt.
std::optional<std::string> string_arg(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
  return object[key].get<std::string>();
}

// The system reads a path only up to its first NUL: such a path would name another file.
bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace

// Serialises compactly with no indent and non-ASCII left unescaped. Invalid UTF-8 is replaced by
// U+FFFD instead of making dump throw.
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void PageBridge::handle_message(const AppHandle& app, std::string_view text, const Caller& caller,
                                const std::shared_ptr<Responder>& responder) {
  const Json message = support::json::parse_bounded(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    responder->reject("the command message is not valid");
    return;
  }
  const std::string name = message["cmd"].get<std::string>();
  // Only a literal boolean true sets bytes; a string "true" or a number counts as false.
  const bool bytes =
      message.contains("bytes") && message["bytes"].is_boolean() && message["bytes"].get<bool>();
  // Arguments that are absent or not an object become an empty object.
  Json args =
      message.contains("args") && message["args"].is_object() ? message["args"] : Json::object();

  switch (route_command(context_.permissions, name, caller)) {
    case CommandRoute::Refused:
      responder->reject(acl_refusal(name));
      return;
    case CommandRoute::Shell:
      handle_shell_command(app, name, args, responder);
      return;
    case CommandRoute::Program:
      break;
  }
  // The program's commands answer only the page served from the embedded assets.
  if (!caller.local_origin || !handler_) {
    responder->reject(not_found(name));
    return;
  }
  // When bytes is set, the call carries no parsed arguments, only the name and the responder.
  CommandCall call{name, bytes ? std::nullopt : std::optional<Json>(std::move(args)), responder};
  bool claimed = false;
  // A handler returning false has not claimed the command, and the page is told it was not found.
  guard_fatal([&] { claimed = handler_(app, call); });
  if (!claimed) responder->reject(not_found(name));
}

std::optional<std::string> PageBridge::event_header(std::string_view event) const {
  // Builds the header by hand. For listeners 7 (handler 3) and 9 (handler 5) on event "x", it
  // gives {"event":"x","targets":[[3,7],[5,9]]}, in listeners_ iteration order.
  std::string targets;
  for (const auto& [id, listener] : listeners_) {
    if (listener.event != event) continue;
    targets += targets.empty() ? "[" : ",";
    targets += "[" + std::to_string(listener.handler) + "," + std::to_string(id) + "]";
  }
  // An event that no listener wants yields nullopt, and no header is built.
  if (targets.empty()) return std::nullopt;
  return "{\"event\":" + json_text(Json(std::string(event))) + ",\"targets\":" + targets + "]}";
}

// A shell command's call as its handler sees it.
struct PageBridge::ShellCall {
  PageBridge& bridge;
  const AppHandle& app;
  // The command's key without "plugin:": namespace + "|" + command.
  std::string_view command;
  const Json& args;
  // args["options"] when it is an object, else an empty object.
  const Json& options;
  const std::shared_ptr<Responder>& responder;

  // Names the command without its namespace: for "dialog|open" and expected "x", the text is
  // "invalid args for command open: expected x".
  void reject_args(std::string_view expected) const {
    const auto bar = command.find('|');
    responder->reject("invalid args for command " + std::string(command.substr(bar + 1)) +
                      ": expected " + std::string(expected));
  }
};

// The shell's commands, one handler each, offered only where the backend installed the
// feature they need.
struct ShellCommands {
  using Call = PageBridge::ShellCall;
  using Handler = void (*)(const Call&);
  using Offered = bool (*)(const PageServices&);

  struct Command {
    std::string_view name;
    Handler handler;
    // Null: always offered.
    Offered offered;
  };

  static void listen(const Call& call) {
    const Json& args = call.args;
    const auto event = string_arg(args, "event");
    if (!event || !args.contains("handler") || !args["handler"].is_number_integer()) {
      call.reject_args("event and handler");
      return;
    }
    // Ids come from next_event_id_, which only ever increments here.
    const std::int64_t id = call.bridge.next_event_id_++;
    call.bridge.listeners_[id] = PageBridge::Listener{*event, args["handler"].get<std::int64_t>()};
    call.responder->resolve(std::to_string(id));
    call.app->page_listens(*event);
  }
  static void unlisten(const Call& call) {
    // An unknown or malformed eventId is ignored and still answered null.
    if (call.args.contains("eventId") && call.args["eventId"].is_number_integer()) {
      call.bridge.listeners_.erase(call.args["eventId"].get<std::int64_t>());
    }
    call.responder->resolve("null");
  }
  static void emit(const Call& call) {
    const auto event = string_arg(call.args, "event");
    if (!event) {
      call.reject_args("event");
      return;
    }
    (void)call.app->emit(*event, call.args.contains("payload") ? call.args["payload"] : Json());
    call.responder->resolve("null");
  }
  static void app_name(const Call& call) {
    call.responder->resolve(json_text(Json(call.bridge.context_.config.product_name)));
  }
  static void app_version(const Call& call) {
    call.responder->resolve(json_text(Json(call.bridge.context_.config.version)));
  }
  static void app_identifier(const Call& call) {
    call.responder->resolve(json_text(Json(call.bridge.context_.config.identifier)));
  }
  static void deep_link_current(const Call& call) {
    auto current = call.app->deep_link_current();
    if (!current) {
      call.responder->reject(current.error().to_string());
    } else {
      // An error rejects, an empty optional resolves null, and a link resolves as a JSON string.
      call.responder->resolve(*current ? json_text(Json(**current)) : "null");
    }
  }
  static void file_dialog(const Call& call) {
    // A missing defaultPath counts as empty and passes; only an embedded NUL is refused.
    if (holds_nul(string_arg(call.options, "defaultPath").value_or(""))) {
      call.reject_args("a defaultPath without NUL characters");
      return;
    }
    // Only the exact key "dialog|save" asks for a save dialog; "dialog|open" passes false.
    call.bridge.services_.dialog(call.command == "dialog|save", call.options, call.responder);
  }
  static void notify(const Call& call) {
    // Title and body come from options when that is a non-empty object, else from args. Missing
    // ones become empty strings, and the page gets null whatever notify returns.
    const Json& source = call.options.empty() ? call.args : call.options;
    (void)call.app->notify(string_arg(source, "title").value_or(""),
                           string_arg(source, "body").value_or(""));
    call.responder->resolve("null");
  }
  // Reports permission as granted without asking the system.
  static void permission_granted(const Call& call) { call.responder->resolve("true"); }
  static void permission_state(const Call& call) { call.responder->resolve("\"granted\""); }
  static void reveal(const Call& call) {
    std::vector<std::string> paths;
    // An array under paths takes precedence over a single path string. Non-string entries are
    // skipped, so ["a", 1] yields just "a".
    if (call.args.contains("paths") && call.args["paths"].is_array()) {
      for (const auto& path : call.args["paths"]) {
        if (path.is_string()) paths.push_back(path.get<std::string>());
      }
    } else if (auto path = string_arg(call.args, "path")) {
      paths.push_back(*path);
    }
    // An array holding no strings ends up empty and is refused like missing arguments.
    if (paths.empty()) {
      call.reject_args("paths");
      return;
    }
    if (std::ranges::any_of(paths, holds_nul)) {
      call.reject_args("paths without NUL characters");
      return;
    }
    call.bridge.services_.reveal(std::move(paths), call.responder);
  }
  static void open_path(const Call& call) {
    // The grant carries no path scope, so no path may be opened.
    call.responder->reject("Not allowed to open path " +
                           string_arg(call.args, "path").value_or(""));
  }
  // Success resolves null; a failure rejects with the error's text.
  static void answer_autostart(const Call& call, const support::Result<void>& done) {
    if (done) {
      call.responder->resolve("null");
    } else {
      call.responder->reject(done.error().to_string());
    }
  }
  static void enable_autostart(const Call& call) {
    answer_autostart(call, shell::enable_autostart(*call.bridge.services_.autostart));
  }
  static void disable_autostart(const Call& call) {
    answer_autostart(call, shell::disable_autostart(*call.bridge.services_.autostart));
  }
  static void autostart_is_enabled(const Call& call) {
    call.responder->resolve(autostart_enabled(*call.bridge.services_.autostart) ? "true" : "false");
  }

  static bool dialogs(const PageServices& services) { return bool(services.dialog); }
  // Each predicate tells whether the backend installed the feature an entry needs.
  static bool notifications(const PageServices& services) { return services.notification; }
  static bool opener(const PageServices& services) { return services.opener; }
  // Reveal needs both an opener and a reveal function.
  static bool revealer(const PageServices& services) {
    return services.opener && bool(services.reveal);
  }
  static bool autostart(const PageServices& services) { return services.autostart.has_value(); }

  // Several names share one handler. For example, app|shell_version answers with the program's
  // version, and three notification permission queries answer granted.
  static constexpr std::array<Command, 20> kTable = {{
      {"event|listen", listen, nullptr},
      {"event|unlisten", unlisten, nullptr},
      {"event|emit", emit, nullptr},
      {"event|emit_to", emit, nullptr},
      {"app|name", app_name, nullptr},
      {"app|version", app_version, nullptr},
      {"app|shell_version", app_version, nullptr},
      {"app|identifier", app_identifier, nullptr},
      {"deep-link|get_current", deep_link_current, nullptr},
      {"dialog|open", file_dialog, dialogs},
      {"dialog|save", file_dialog, dialogs},
      {"notification|notify", notify, notifications},
      {"notification|is_permission_granted", permission_granted, notifications},
      {"notification|request_permission", permission_state, notifications},
      {"notification|permission_state", permission_state, notifications},
      {"opener|reveal_item_in_dir", reveal, revealer},
      {"opener|open_path", open_path, opener},
      {"autostart|enable", enable_autostart, autostart},
      {"autostart|disable", disable_autostart, autostart},
      {"autostart|is_enabled", autostart_is_enabled, autostart},
  }};
};

void PageBridge::handle_shell_command(const AppHandle& app, const std::string& name,
                                      const Json& args,
                                      const std::shared_ptr<Responder>& responder) {
  // Drops the first seven characters, the length of "plugin:", so "plugin:event|listen" becomes
  // "event|listen".
  const std::string_view command =
      std::string_view(name).substr(std::string_view("plugin:").size());
  // options is a local copy so that ShellCall can reference it for the handler's whole run.
  const Json options =
      args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
  const auto entry =
      std::ranges::find(ShellCommands::kTable, command, &ShellCommands::Command::name);
  // An entry whose feature is not offered is treated as unknown and falls through to the checks
  // below.
  if (entry != ShellCommands::kTable.end() && (!entry->offered || entry->offered(services_))) {
    entry->handler(ShellCall{*this, app, command, args, options, responder});
    return;
  }
  // The backend knows its own window commands.
  if (command.starts_with("window|") && services_.window &&
      services_.window(command, args, responder)) {
    return;
  }
  responder->reject(not_found(name));
}

}  // namespace quillbrook::shell
