/*
 * Decides which side answers a command from the page. A key counts as a shell command only when it
 * starts with "plugin:" and the part before its first "|" is one of the configured shell
 * namespaces. Such a key is refused when any denial grant matches the caller, and otherwise served
 * only when an allow grant matches. A grant matches when its origin condition holds and any of its
 * window patterns glob-matches the caller's window label; every other key goes to the program.
 */
#include "shell/permission_gate.hpp"

#include <algorithm>

namespace quillbrook::shell {

namespace {

bool is_shell_key(std::string_view key) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!key.starts_with(kPrefix)) return false;
  key.remove_prefix(kPrefix.size());
  const auto bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  const auto name = key.substr(0, bar);
  const auto& names = config::shell_namespaces();
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool grant_matches(const config::CommandGrant& grant, const Caller& caller) {
  if (grant.origin == config::GrantOrigin::Local && !caller.local_origin) return false;
  return std::any_of(grant.windows.begin(), grant.windows.end(), [&](const std::string& pattern) {
    return label_matches(pattern, caller.window_label);
  });
}

bool any_match(const std::map<std::string, std::vector<config::CommandGrant>, std::less<>>& map,
               std::string_view key, const Caller& caller) {
  const auto it = map.find(key);
  if (it == map.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const config::CommandGrant& grant) {
    return grant_matches(grant, caller);
  });
}

}  // namespace

// After a mismatch that follows a "*", the match is retried one label character further on. For
// pattern "a*c" and label "abbc": 'a' matches, '*' sets star=1 and resume=1, 'c' fails against 'b'
// twice (l becomes 2, then 3), then matches at l=3. Trailing stars match an empty rest.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point for the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p, ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++, resume = l;
    } else if (star != std::string_view::npos) {
      p = star + 1, l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

CommandRoute route_command(const config::PermissionSet& permissions, std::string_view key,
                           const Caller& caller) {
  if (!is_shell_key(key)) return CommandRoute::Program;
  // Denial is checked first, so a denial beats an allow grant for the same caller.
  if (any_match(permissions.denied, key, caller)) return CommandRoute::Refused;
  return any_match(permissions.allowed, key, caller) ? CommandRoute::Shell : CommandRoute::Refused;
}

std::string acl_refusal(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

std::string not_found(std::string_view key) { return "Command " + std::string(key) + " not found"; }

}  // namespace quillbrook::shell
