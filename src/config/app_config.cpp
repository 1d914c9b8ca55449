/*
 * Builds the compiled-in application configuration from constants: the window description, the
 * content-security policy joined from a fixed directive table, an icon bitmap computed at compile
 * time, the deep-link schemes and the package identity. app_config() assembles an AppConfig whose
 * deep_link_schemes() reads back the plugin_config entry that app_config() itself writes.
 * package_identity() depends on parse_semantic_version accepting kVersion. The only state shared
 * between calls is the constant icon, which default_window_icon() returns by reference.
 */
#include "config/app_config.hpp"

#include <charconv>
#include <stdexcept>
#include <utility>

namespace quillbrook::config {

namespace {

// content_security_policy joins these in this order; connect-src spells out the same origin as
// kCommandChannelOrigin as a literal.
constexpr std::array<std::string_view, 6> kPolicyDirectives = {
    "default-src 'self' customprotocol: asset:",
    "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:*",
    "media-src 'self' blob: http://127.0.0.1:*",
    "img-src 'self' asset: data:",
    "style-src 'self' 'unsafe-inline'",
    "font-src 'self' data:",
};

// The window icon: a rounded ink-blue square with a white downward arrow over a bar.
constexpr IconPixels make_icon() {
  IconPixels pixels{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Byte offset of the pixel in row-major order at four bytes a pixel; for example, x=3, y=2
      // gives (2*32+3)*4 = 268.
      const std::size_t at = static_cast<std::size_t>((y * kIconSize + x) * 4);
      // Rounded corners of radius 6 inside a 1-pixel margin.
      const int left = 1, right = kIconSize - 2, top = 1, bottom = kIconSize - 2, r = 6;
      bool inside = x >= left && x <= right && y >= top && y <= bottom;
      // cx and cy clamp the pixel into the rectangle shrunk by r. A pixel that moved lies in a
      // corner square and stays inside only within r of that corner's centre: at x=1, y=1 the
      // centre is (7,7), and 36+36 > 36 puts it outside.
      const int cx = x < left + r ? left + r : (x > right - r ? right - r : x);
      const int cy = y < top + r ? top + r : (y > bottom - r ? bottom - r : y);
      if (inside && (cx != x || cy != y)) {
        const int dx = x - cx, dy = y - cy;
        inside = dx * dx + dy * dy <= r * r;
      }
      if (!inside) continue;
      // At row 14 the head spans columns 8 to 23 and loses one column on each side per row, so row
      // 21 spans 15 to 16 and row 22 spans none.
      const bool shaft = x >= 14 && x <= 17 && y >= 6 && y <= 17;
      const int head_row = y - 14;  // the arrow head widens downwards to row 22
      const bool head = head_row >= 0 && y <= 22 && x >= 8 + head_row && x <= 23 - head_row;
      const bool bar = y >= 24 && y <= 26 && x >= 8 && x <= 23;
      if (shaft || head || bar) {
        // Arrow and bar pixels are white and other inside pixels are ink blue. Both are fully
        // opaque, while pixels skipped above keep the zero bytes from value-initialisation and
        // stay transparent.
        pixels[at] = 0xff, pixels[at + 1] = 0xff, pixels[at + 2] = 0xff;
      } else {
        pixels[at] = 0x23, pixels[at + 1] = 0x4e, pixels[at + 2] = 0x8c;
      }
      pixels[at + 3] = 0xff;
    }
  }
  return pixels;
}

// Computed during compilation, so make_icon must stay usable in a constant expression.
constexpr IconPixels kDefaultIcon = make_icon();

// Fields not set here keep the MainWindowConfig defaults, such as resizable and visible.
MainWindowConfig main_window() {
  MainWindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 1040;
  window.height = 720;
  window.min_width = 760;
  window.min_height = 560;
  window.center = true;
  window.title_bar_style = "overlay";
  window.hidden_title = true;
  return window;
}

}  // namespace

std::string content_security_policy() {
  std::string text;
  for (const auto directive : kPolicyDirectives) {
    // The separator goes only between directives, giving "a; b; …" with no trailing one.
    if (!text.empty()) text += "; ";
    text += directive;
  }
  return text;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const auto piece = text.substr(0, end);
    // No sign, no leading zeros beyond a lone "0".
    if (piece.empty() || (piece.size() > 1 && piece.front() == '0')) return std::nullopt;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    // The first two pieces are dropped with their dot, and the last piece leaves text empty;
    // "0.1.7" yields {0, 1, 7}.
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return version;
}

const IconPixels& default_window_icon() { return kDefaultIcon; }

// Walks plugin_config["deep-link"]["desktop"]["schemes"]; a missing level or a non-array list
// gives an empty result, and non-string entries are skipped.
std::vector<std::string> AppConfig::deep_link_schemes() const {
  std::vector<std::string> schemes;
  const auto it = plugin_config.find("deep-link");
  if (it == plugin_config.end()) return schemes;
  const auto desktop = it->find("desktop");
  if (desktop == it->end()) return schemes;
  const auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const auto& scheme : *list) {
    if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
  }
  return schemes;
}

AppConfig app_config() {
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.windows.push_back(main_window());
  config.csp = content_security_policy();
  // The parsed address is used only for dev_url.
  auto dev_url = support::Url::parse("http://localhost:5173");
  if (!dev_url) throw std::logic_error("the development server's address does not parse");
  config.dev_url = std::move(*dev_url);
  config.frontend_dir = "../dist";
  config.bundle_icons = {"icons/hicolor/32x32/apps/com.quillbrook.client.png",
                         "icons/hicolor/128x128/apps/com.quillbrook.client.png",
                         "icons/hicolor/128x128@2/apps/com.quillbrook.client.png",
                         "icons/hicolor/scalable/apps/com.quillbrook.client.svg"};
  // deep_link_schemes reads this back as ["magnet"].
  config.plugin_config["deep-link"] = {{"desktop", {{"schemes", {"magnet"}}}}};
  return config;
}

PackageIdentity package_identity() {
  const auto version = parse_semantic_version(kVersion);
  if (!version) throw std::logic_error("the package version does not parse");
  return PackageIdentity{std::string(kProductName), *version, "Quillbrook",
                         "A minimal, native BitTorrent client from Quillbrook",
                         "quillbrook-client"};
}

}  // namespace quillbrook::config
