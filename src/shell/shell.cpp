/*
 * Delivers events to native listeners and the page, and holds early events until the page listens.
 * Listener entries and held payloads share listeners_mutex_. Handlers and page delivery run after
 * the lock is released.
 */
#include "shell/shell.hpp"

namespace quillbrook::shell {

Result<void> App::emit(std::string_view event, const Json& payload) {
  return emit_text(event, payload.dump());
}

Result<void> App::emit_text(std::string_view event, const std::string& text) {
  std::vector<std::shared_ptr<EventHandler>> matching;
  {
    std::lock_guard lock(listeners_mutex_);
    // Handlers are copied out as shared pointers and run outside the lock. A handler can therefore
    // call listen or unlisten without deadlocking, and a handler removed meanwhile stays alive
    // until its call ends.
    for (const auto& [id, name, handler] : listeners_) {
      if (name == event) matching.push_back(handler);
    }
  }
  for (const auto& handler : matching) (*handler)(text);
  return emit_to_page(event, text);
}

void App::emit_when_page_listens(std::string_view event, const Json& payload) {
  std::lock_guard lock(listeners_mutex_);
  kept_for_page_.emplace_back(std::string(event), payload.dump());
}

void App::page_listens(std::string_view event) {
  std::vector<std::string> payloads;
  {
    std::lock_guard lock(listeners_mutex_);
    // Every held payload of this event is taken in the order it was kept and removed, so each
    // reaches the page once.
    std::erase_if(kept_for_page_, [&](auto& kept) {
      if (kept.first != event) return false;
      payloads.push_back(std::move(kept.second));
      return true;
    });
  }
  for (const auto& payload : payloads) (void)emit_to_page(event, payload);
}

ListenerId App::listen(std::string event, EventHandler handler) {
  std::lock_guard lock(listeners_mutex_);
  const ListenerId id = next_listener_++;
  listeners_.emplace_back(id, std::move(event), std::make_shared<EventHandler>(std::move(handler)));
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return std::get<0>(entry) == id; });
}

}  // namespace quillbrook::shell

#include "shell/builder.hpp"

namespace quillbrook::shell {

std::string setup_failure_message(const support::Error& error) {
  return "Failed to setup app: error encountered during setup hook: " + error.outermost();
}

}  // namespace quillbrook::shell
