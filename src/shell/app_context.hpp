#pragma once
// What the shell is started with: the fixed configuration, the page's assets, the
// window icon, the package identity and the permission set, gathered in one value.

#include <cstdint>
#include <span>

#include "config/app_config.hpp"
#include "config/permissions.hpp"
#include "shell/assets.hpp"

namespace quillbrook::shell {

struct AppContext {
  config::AppConfig config;
  EmbeddedAssets assets;
  std::span<const std::uint8_t> default_window_icon;
  config::PackageIdentity package;
  config::PermissionSet permissions;
};

// Gathers the configuration, the permission set and `assets` into one context. A
// fixed URL or version text that does not parse throws std::logic_error (the build
// cannot fail in practice).
AppContext build_app_context(EmbeddedAssets assets);
// The body of the context-creation thread.
AppContext app_context_thread_entry(EmbeddedAssets assets);

}  // namespace quillbrook::shell
