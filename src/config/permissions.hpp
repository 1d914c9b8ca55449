#pragma once
// The shell commands the page may call: each granted key to the window "main" and
// only for the page served from the embedded assets. The set is fixed at build time.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillbrook::config {

enum class GrantOrigin { Local, Remote };

struct CommandGrant {
  GrantOrigin origin = GrantOrigin::Local;
  // Glob patterns of window labels ("*" and "?").
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct PermissionSet {
  // Command key ("plugin:" + namespace + "|" + command) → grants; ordered by key.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
};

// The shell's command namespaces: a "plugin:" key in one of these is a shell command
// and goes through the gate.
const std::vector<std::string_view>& shell_namespaces();

PermissionSet build_permission_set();

}  // namespace quillbrook::config
