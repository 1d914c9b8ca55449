/*
 * Tests how serve_asset maps request paths onto a compressed asset table. It percent-decodes the
 * path, tries the exact file, the path plus ".html" and the folder's index.html, then falls back
 * to /index.html, and treats entries that fail to decompress as absent. HTML answers carry the
 * policy, extended with any hash sources recorded for that page, while other files carry none.
 * AssetTable builds small tables by hand for the fallback, truncation and hash cases.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "test_support/asset_table.hpp"

namespace quillbrook::shell {
namespace {

using testing::AssetTable;

const std::string kCsp = config::content_security_policy();

TEST(Assets, RequestPathsOfTheBuiltPage) {
  const EmbeddedAssets assets = embedded_assets();
  struct Case {
    const char* request;
    const char* served;
  };
  // Anything that is not a stored file, including an unknown script path, is answered with the
  // page, so in-app routes such as /settings load it.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/settings", "/index.html"},
      {"/index%2Ehtml", "/index.html"},
      {"/index.html", "/index.html"},
      {"/favicon.svg", "/favicon.svg"},
      {"/no/such/file.js", "/index.html"},
  };
  for (const Case& c : cases) {
    const auto served = serve_asset(assets, c.request, kCsp);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->csp.has_value(), std::string_view(c.served).ends_with(".html")) << c.request;
  }
  const auto page = serve_asset(assets, "/", kCsp);
  EXPECT_EQ(page->mime_type, "text/html");
  // No inline script is placed in the page, so the policy goes out as configured.
  EXPECT_EQ(page->csp, kCsp);
  EXPECT_NE(page->content.find("<div id=\"root\">"), std::string::npos);
}

TEST(Assets, ScriptBundleIsServedAsScriptWithoutPolicy) {
  const EmbeddedAssets assets = embedded_assets();
  int scripts = 0;
  for (const AssetEntry& entry : asset_entries(assets)) {
    // Only script files under /assets/ are checked.
    if (!entry.path.starts_with("/assets/") || !entry.path.ends_with(".js")) continue;
    ++scripts;
    const auto served = serve_asset(assets, entry.path, kCsp);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->path, entry.path);
    EXPECT_EQ(served->mime_type, "text/javascript");
    EXPECT_FALSE(served->csp);
    // The page names the bundle it was built with.
    EXPECT_NE(asset_content(assets, "/index.html")->find(std::string(entry.path)),
              std::string::npos);
  }
  // Exactly one script bundle must exist, so the loop ran its checks once rather than passing with
  // none.
  EXPECT_EQ(scripts, 1);
}

TEST(Assets, FallbacksInOrderAndCorruptEntriesCountAsMissing) {
  AssetTable table;
  table.add("/index.html", "<p>page</p>");
  table.add("/about.html", "<p>about</p>");
  table.add("/docs/index.html", "<p>docs</p>");
  table.add("/docs.js", "x");
  // add_raw stores the bytes as the entry's compressed data unchanged, so these entries do not
  // decompress.
  table.add_raw("/broken.html", {0x1b, 0xff, 0x00, 0x42, 0x13});
  table.add_raw("/broken/index.html", {});
  struct Case {
    const char* request;
    const char* served;
  };
  // "/about" and "/docs" are found as "/about.html" and "/docs/index.html"; "/broken" finds both
  // of its candidates corrupt and so falls back to the page.
  const Case cases[] = {
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs.js", "/docs.js"},
      // Only one trailing "/" goes.
      {"/about//", "/index.html"},
      {"about", "/about.html"},
      {"/%61bout", "/about.html"},
      {"/broken", "/index.html"},
      {"/broken.html", "/index.html"},
  };
  for (const Case& c : cases) {
    const auto served = serve_asset(table.assets, c.request, kCsp);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
  }
  EXPECT_FALSE(asset_content(table.assets, "/broken.html"));
  EXPECT_FALSE(asset_content(table.assets, "/broken/index.html"));
  EXPECT_FALSE(asset_content(table.assets, "/missing"));
}

TEST(Assets, NothingToServeWithoutAPage) {
  AssetTable table;
  table.add("/a.js", "x");
  EXPECT_FALSE(serve_asset(table.assets, "/b", kCsp));
}

TEST(Assets, LargeContentDecompressesAcrossPieces) {
  std::string big;
  // Appends i * 7919 % 10007 and a comma until the text reaches 200000 bytes; for example i = 2
  // adds 15838 % 10007, written as "5831,".
  for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  AssetTable table;
  table.add("/big.js", big);
  EXPECT_EQ(asset_content(table.assets, "/big.js"), big);
  // A truncated stream is broken, not short.
  auto truncated = std::vector<std::uint8_t>(table.assets.entries[0].compressed.begin(),
                                             table.assets.entries[0].compressed.end() - 10);
  // Holds the compressed bytes of /big.js minus the last ten, added unchanged as a second entry.
  table.add_raw("/cut.js", truncated);
  EXPECT_FALSE(asset_content(table.assets, "/cut.js"));
}

TEST(Assets, PercentDecodingReplacesInvalidUtf8) {
  struct Case {
    const char* input;
    const char* decoded;
  };
  const Case cases[] = {
      {"/a%20b", "/a b"},
      {"/%E2%82%AC", "/\xE2\x82\xAC"},
      {"/%FF", "/\xEF\xBF\xBD"},
      {"/%E2%82", "/\xEF\xBF\xBD"},
      {"/%E2%82x", "/\xEF\xBF\xBDx"},
      {"/%zz%4", "/%zz%4"},
      {"/100%", "/100%"},
      {"/%C0%AF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // Invalid or incomplete UTF-8 after decoding becomes U+FFFD (EF BF BD), one per rejected part,
  // as "%C0%AF" shows with two; escapes that are not two hex digits, and a trailing "%", stay as
  // written.
  for (const Case& c : cases) EXPECT_EQ(percent_decode_lossy(c.input), c.decoded) << c.input;
}

TEST(Assets, HashSourcesAreMergedIntoThePolicy) {
  const HashSource empty = hash_source_of(HashKind::Script, "");
  // The quoted base64 SHA-256 source: 1 quote + 7 for "sha256-" + 44 base64 characters + 1 quote =
  // 53.
  EXPECT_EQ(empty.text, "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(empty.text.size(), 53u);

  AssetTable table;
  table.add("/index.html", "<p></p>");
  table.assets.global_script_hashes.push_back(empty);
  table.assets.page_script_hashes.push_back(
      {"/index.html", {HashSource{HashKind::Style, "'sha256-style'"}}});
  // A page's hashes are the global ones followed by those listed for it; any other page gets only
  // the global ones.
  EXPECT_EQ(page_hashes(table.assets, "/index.html"),
            (std::vector<HashSource>{empty, HashSource{HashKind::Style, "'sha256-style'"}}));
  EXPECT_EQ(page_hashes(table.assets, "/other.html"), std::vector<HashSource>{empty});

  // The style-kind hash joins the existing style-src even though it was listed among the page's
  // script hashes.
  const auto served = serve_asset(table.assets, "/", "default-src 'self' asset:; style-src 'self'");
  // The missing script directive starts from default-src, so same-origin scripts stay allowed.
  EXPECT_EQ(
      served->csp,
      "default-src 'self' asset:; style-src 'self' 'sha256-style'; script-src 'self' asset: " +
          empty.text);
}

}  // namespace
}  // namespace quillbrook::shell
