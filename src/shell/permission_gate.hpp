#pragma once
// Which side answers a command from the page: the shell's own commands ("plugin:"
// keys of a shell namespace) only with a grant for the calling window and origin; all
// other names go to the program's command handler, which decides by name alone.

#include <string>
#include <string_view>

#include "config/permissions.hpp"

namespace quillbrook::shell {

enum class CommandRoute {
  // A shell command with a matching grant.
  Shell,
  // A shell command without one: rejected with acl_refusal().
  Refused,
  // Not a shell command: the program's handler decides.
  Program,
};

struct Caller {
  std::string_view window_label;
  // True when the calling page is the one served from the embedded assets.
  bool local_origin = false;
};

CommandRoute route_command(const config::PermissionSet& permissions, std::string_view key,
                           const Caller& caller);

// A glob match of a window label ("*" any run, "?" one character).
bool label_matches(std::string_view pattern, std::string_view label);

std::string acl_refusal(std::string_view key);
std::string not_found(std::string_view key);

}  // namespace quillbrook::shell
