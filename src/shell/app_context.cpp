/*
 * Builds the shell's start-up context from the config module's fixed configuration, package
 * identity, permission set and window icon, moving in the assets; the thread entry only forwards.
 */
#include "shell/app_context.hpp"

#include <utility>

namespace quillbrook::shell {

AppContext build_app_context(EmbeddedAssets assets) {
  AppContext context;
  context.config = config::app_config();
  context.package = config::package_identity();
  context.permissions = config::build_permission_set();
  context.default_window_icon = config::default_window_icon();
  context.assets = std::move(assets);
  return context;
}

AppContext app_context_thread_entry(EmbeddedAssets assets) {
  return build_app_context(std::move(assets));
}

}  // namespace quillbrook::shell
