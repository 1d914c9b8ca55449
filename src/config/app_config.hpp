#pragma once
// The fixed configuration that hosts the page and names the application: identity,
// the one window, the content-security policy, icons, the deep-link feature's
// configuration, the package identity and the default window icon. All of it is
// compiled in; nothing here reads a file, the environment or a setting. The shell
// bundles it with the page's assets (shell/app_context.hpp).

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/permissions.hpp"
#include "support/url.hpp"

namespace quillbrook::config {

inline constexpr std::string_view kProductName = "Quillbrook Client";
inline constexpr std::string_view kVersion = "0.1.7";
inline constexpr std::string_view kIdentifier = "com.quillbrook.client";
// The pseudo-host of the shell's command channel over plain HTTP, named in the policy.
inline constexpr std::string_view kCommandChannelOrigin = "http://ipc.localhost";

struct MainWindowConfig {
  std::string label;
  // A path inside the embedded assets.
  std::filesystem::path url;
  std::string title;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t min_width = 0;
  std::uint32_t min_height = 0;
  bool center = false;
  std::string title_bar_style;
  bool hidden_title = false;
  // Shell defaults the program relies on.
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool fullscreen = false;
  bool maximized = false;
  bool drag_drop_enabled = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<MainWindowConfig> windows;
  std::string csp;
  // Only the development server's address (`npm run dev` in ui/); the program always
  // serves the embedded page and has no development mode.
  support::Url dev_url;
  std::filesystem::path frontend_dir;
  // The program's icons in the hicolor theme, relative to the installed data folder
  // (/usr/share): the 32 and 128 pixel images, the 128 one for doubled resolution and
  // the scalable one.
  std::vector<std::string> bundle_icons;
  // Feature name → its configuration object.
  nlohmann::ordered_json plugin_config;

  // The configured URL schemes of the deep-link feature.
  std::vector<std::string> deep_link_schemes() const;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

inline constexpr int kIconSize = 32;
// 32 × 32 pixels, four bytes a pixel: red, green, blue, alpha.
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

// The content-security policy: six directives joined by "; ".
std::string content_security_policy();
// Parses "major.minor.patch" (digits only); fails on anything else.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
const IconPixels& default_window_icon();

// The fixed configuration. A fixed URL that does not parse throws std::logic_error
// (the build cannot fail in practice).
AppConfig app_config();
// The package's identity. A version text that does not parse throws std::logic_error
// (the build cannot fail in practice).
PackageIdentity package_identity();

}  // namespace quillbrook::config
