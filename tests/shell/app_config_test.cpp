/*
 * Checks the configuration that build_app_context assembles from an empty EmbeddedAssets. It
 * covers the fixed product identity, the content security policy, the single main window, the
 * deep-link schemes and the icon list, as well as the default window icon's pixels, the staged
 * icon files that bundle_icons names, and which version strings parse_semantic_version accepts.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>

#include "shell/app_context.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::config {
namespace {

TEST(AppContext, HoldsTheFixedIdentityWindowAndPolicy) {
  const shell::AppContext context = shell::build_app_context(shell::EmbeddedAssets{});
  const AppConfig& config = context.config;
  EXPECT_EQ(config.product_name, "Quillbrook Client");
  EXPECT_EQ(config.version, "0.1.7");
  EXPECT_EQ(config.identifier, "com.quillbrook.client");
  EXPECT_EQ(config.csp,
            "default-src 'self' customprotocol: asset:; "
            "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:*; "
            "media-src 'self' blob: http://127.0.0.1:*; img-src 'self' asset: data:; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:");
  ASSERT_EQ(config.windows.size(), 1u);
  const MainWindowConfig& window = config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Quillbrook Client");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(std::tie(window.width, window.height), std::make_tuple(1040u, 720u));
  EXPECT_EQ(std::tie(window.min_width, window.min_height), std::make_tuple(760u, 560u));
  EXPECT_TRUE(window.center);
  EXPECT_EQ(config.deep_link_schemes(), std::vector<std::string>{"magnet"});
  EXPECT_EQ(config.bundle_icons.size(), 4u);
  EXPECT_EQ(config.frontend_dir, "../dist");
  EXPECT_EQ(config.dev_url.serialize(), "http://localhost:5173/");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 7}));
  EXPECT_EQ(context.package.package_name, "quillbrook-client");
  EXPECT_EQ(context.default_window_icon.size(), 4096u);
  EXPECT_EQ(context.permissions.allowed.size(), 119u);
}

TEST(AppContext, DefaultIconIsOpaqueInsideAndClearAtTheCorner) {
  const IconPixels& icon = default_window_icon();
  EXPECT_EQ(icon[3], 0) << "top-left corner is transparent";
  // Pixels are four bytes each, stored row by row, so this indexes row 16, column 4; offset 3
  // within a pixel is the byte the corner check reads as transparency.
  const std::size_t centre = (16 * kIconSize + 4) * 4;
  EXPECT_EQ(icon[centre + 3], 0xff);
}

// The build keeps the icons it renders in the installed layout (QB_STAGED_DATA_DIR), the
// tree that the install copies under /usr/share.
TEST(AppContext, BundleIconsAreTheInstalledIconsAtTheirSizes) {
  const shell::AppContext context = shell::build_app_context(shell::EmbeddedAssets{});
  const std::filesystem::path data = QB_STAGED_DATA_DIR;
  // The backreference \1 demands a square size such as 64x64, and an optional @2 marks a
  // double-density copy; groups 1 and 2 feed the expected pixel size below.
  const std::regex png_name(R"(icons/hicolor/(\d+)x\1(@2)?/apps/com\.quillbrook\.client\.png)");
  for (const std::string& icon : context.config.bundle_icons) {
    SCOPED_TRACE(icon);
    ASSERT_TRUE(std::filesystem::is_regular_file(data / icon));
    const std::string bytes = testing::read_file(data / icon);
    std::smatch size;
    if (icon.ends_with(".svg")) {
      EXPECT_EQ(icon, "icons/hicolor/scalable/apps/com.quillbrook.client.svg");
      EXPECT_NE(bytes.find("<svg"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(std::regex_match(icon, size, png_name));
    // A PNG: the signature, then the IHDR chunk with width and height, big-endian.
    ASSERT_GE(bytes.size(), 24u);
    ASSERT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Assembles the four bytes at `at`, most significant first; each byte goes through unsigned
    // char so values above 0x7f are not sign-extended into the result.
    const auto be32 = [&](std::size_t at) {
      std::uint32_t value = 0;
      for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
      return value;
    };
    // For example "icons/hicolor/32x32@2/apps/com.quillbrook.client.png" gives 32 * 2 = 64, while
    // "48x48" without @2 gives 48.
    const std::uint32_t pixels = std::stoul(size[1]) * (size[2].matched ? 2 : 1);
    // Offsets 16 and 20 follow the 8-byte signature, the 4-byte chunk length and the 4-byte IHDR
    // type: width first, then height.
    EXPECT_EQ(be32(16), pixels);
    EXPECT_EQ(be32(20), pixels);
  }
}

TEST(SemanticVersion, ParsesOnlyThreeNumbers) {
  EXPECT_EQ(parse_semantic_version("0.1.7"), (SemanticVersion{0, 1, 7}));
  EXPECT_EQ(parse_semantic_version("10.20.30"), (SemanticVersion{10, 20, 30}));
  // Each rejected text breaks one rule: too few or too many parts, a leading zero, letters, a
  // sign, an empty part or a suffix after the third number.
  for (const char* bad : {"", "0.1", "0.1.7.0", "01.1.7", "a.b.c", "0.1.-7", "0..7", "0.1.7-rc"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillbrook::config
