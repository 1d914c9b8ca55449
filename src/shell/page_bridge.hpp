#pragma once
// The native end of the page bridge, shared by the backends: reads the page's
// messages, applies the permission gate, answers the shell's own commands (events,
// app identity, deep links, autostart, opener, notifications) and hands the program's
// commands to its handler. A backend supplies only its transport and the services
// that need its toolkit (dialogs, the window, revealing files). Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/autostart.hpp"
#include "shell/permission_gate.hpp"
#include "shell/shell.hpp"

namespace quillbrook::shell {

// JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string json_text(const Json& value);

// Calls a program hook; a broken invariant inside it ends the process (exit code 101).
template <class F>
void guard_fatal(F&& call) {
  try {
    call();
  } catch (const support::FatalError& error) {
    support::die(error.message());
  }
}

struct PageServices {
  // Each empty when its feature is not installed.
  std::function<void(bool save, const Json& options, std::shared_ptr<Responder>)> dialog;
  std::function<void(std::vector<std::string> paths, std::shared_ptr<Responder>)> reveal;
  // A window command ("window|…"); false when the backend does not know it.
  std::function<bool(std::string_view command, const Json& args, const std::shared_ptr<Responder>&)>
      window;
  bool notification = false;
  bool opener = false;
  std::optional<AutostartEntry> autostart;
};

class PageBridge {
 public:
  PageBridge(const AppContext& context, CommandHandler handler, PageServices services)
      : context_(context), handler_(std::move(handler)), services_(std::move(services)) {}

  // One message text from the page: {"cmd", "args", "bytes"}.
  void handle_message(const AppHandle& app, std::string_view text, const Caller& caller,
                      const std::shared_ptr<Responder>& responder);

  // The header that goes with an event's payload text to the page's script
  // (page_ipc.js `__deliver`): {"event":name,"targets":[[handler,event id],...]}, the
  // page's listeners of the event in the order they were registered; nullopt when the
  // page does not listen to it.
  std::optional<std::string> event_header(std::string_view event) const;
  // A new document has no listeners.
  void reset_listeners() { listeners_.clear(); }

 private:
  void handle_shell_command(const AppHandle& app, const std::string& name, const Json& args,
                            const std::shared_ptr<Responder>& responder);
  struct ShellCall;
  friend struct ShellCommands;

  struct Listener {
    std::string event;
    std::int64_t handler = 0;
  };
  const AppContext& context_;
  CommandHandler handler_;
  PageServices services_;
  std::map<std::int64_t, Listener> listeners_;
  std::int64_t next_event_id_ = 1;
};

}  // namespace quillbrook::shell
