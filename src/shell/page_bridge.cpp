#include "shell/page_bridge.hpp"

#include <algorithm>

#include "support/json_reader.hpp"

namespace quillbrook::shell {

namespace {

std::optional<std::string> string_arg(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
  return object[key].get<std::string>();
}

// The system reads a path only up to its first NUL: such a path would name another file.
bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace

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
  const bool bytes =
      message.contains("bytes") && message["bytes"].is_boolean() && message["bytes"].get<bool>();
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
  CommandCall call{name, bytes ? std::nullopt : std::optional<Json>(std::move(args)), responder};
  bool claimed = false;
  guard_fatal([&] { claimed = handler_(app, call); });
  if (!claimed) responder->reject(not_found(name));
}

std::optional<std::string> PageBridge::event_header(std::string_view event) const {
  std::string targets;
  for (const auto& [id, listener] : listeners_) {
    if (listener.event != event) continue;
    targets += targets.empty() ? "[" : ",";
    targets += "[" + std::to_string(listener.handler) + "," + std::to_string(id) + "]";
  }
  if (targets.empty()) return std::nullopt;
  return "{\"event\":" + json_text(Json(std::string(event))) + ",\"targets\":" + targets + "]}";
}

void PageBridge::handle_shell_command(const AppHandle& app, const std::string& name,
                                      const Json& args,
                                      const std::shared_ptr<Responder>& responder) {
  const std::string_view command =
      std::string_view(name).substr(std::string_view("plugin:").size());
  const Json options =
      args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
  const auto reject_args = [&](std::string_view expected) {
    const auto bar = command.find('|');
    responder->reject("invalid args for command " + std::string(command.substr(bar + 1)) +
                      ": expected " + std::string(expected));
  };

  if (command == "event|listen") {
    const auto event = string_arg(args, "event");
    if (!event || !args.contains("handler") || !args["handler"].is_number_integer()) {
      reject_args("event and handler");
      return;
    }
    const std::int64_t id = next_event_id_++;
    listeners_[id] = Listener{*event, args["handler"].get<std::int64_t>()};
    responder->resolve(std::to_string(id));
    app->page_listens(*event);
  } else if (command == "event|unlisten") {
    if (args.contains("eventId") && args["eventId"].is_number_integer()) {
      listeners_.erase(args["eventId"].get<std::int64_t>());
    }
    responder->resolve("null");
  } else if (command == "event|emit" || command == "event|emit_to") {
    const auto event = string_arg(args, "event");
    if (!event) {
      reject_args("event");
      return;
    }
    (void)app->emit(*event, args.contains("payload") ? args["payload"] : Json());
    responder->resolve("null");
  } else if (command == "app|name") {
    responder->resolve(json_text(Json(context_.config.product_name)));
  } else if (command == "app|version" || command == "app|shell_version") {
    responder->resolve(json_text(Json(context_.config.version)));
  } else if (command == "app|identifier") {
    responder->resolve(json_text(Json(context_.config.identifier)));
  } else if (command == "deep-link|get_current") {
    auto current = app->deep_link_current();
    if (!current) {
      responder->reject(current.error().to_string());
    } else {
      responder->resolve(*current ? json_text(Json(**current)) : "null");
    }
  } else if ((command == "dialog|open" || command == "dialog|save") && services_.dialog) {
    if (holds_nul(string_arg(options, "defaultPath").value_or(""))) {
      reject_args("a defaultPath without NUL characters");
      return;
    }
    services_.dialog(command == "dialog|save", options, responder);
  } else if (command == "notification|notify" && services_.notification) {
    const Json& source = options.empty() ? args : options;
    (void)app->notify(string_arg(source, "title").value_or(""),
                      string_arg(source, "body").value_or(""));
    responder->resolve("null");
  } else if (command == "notification|is_permission_granted" && services_.notification) {
    responder->resolve("true");
  } else if ((command == "notification|request_permission" ||
              command == "notification|permission_state") &&
             services_.notification) {
    responder->resolve("\"granted\"");
  } else if (command == "opener|reveal_item_in_dir" && services_.opener && services_.reveal) {
    std::vector<std::string> paths;
    if (args.contains("paths") && args["paths"].is_array()) {
      for (const auto& path : args["paths"]) {
        if (path.is_string()) paths.push_back(path.get<std::string>());
      }
    } else if (auto path = string_arg(args, "path")) {
      paths.push_back(*path);
    }
    if (paths.empty()) {
      reject_args("paths");
      return;
    }
    if (std::ranges::any_of(paths, holds_nul)) {
      reject_args("paths without NUL characters");
      return;
    }
    services_.reveal(std::move(paths), responder);
  } else if (command == "opener|open_path" && services_.opener) {
    // The grant carries no path scope, so no path may be opened.
    responder->reject("Not allowed to open path " + string_arg(args, "path").value_or(""));
  } else if (command.starts_with("autostart|") && services_.autostart) {
    const AutostartEntry& entry = *services_.autostart;
    support::Result<void> done;
    if (command == "autostart|enable") {
      done = enable_autostart(entry);
    } else if (command == "autostart|disable") {
      done = disable_autostart(entry);
    } else if (command == "autostart|is_enabled") {
      responder->resolve(autostart_enabled(entry) ? "true" : "false");
      return;
    } else {
      responder->reject(not_found(name));
      return;
    }
    if (done) {
      responder->resolve("null");
    } else {
      responder->reject(done.error().to_string());
    }
  } else if (command.starts_with("window|") && services_.window &&
             services_.window(command, args, responder)) {
    return;
  } else {
    responder->reject(not_found(name));
  }
}

}  // namespace quillbrook::shell
