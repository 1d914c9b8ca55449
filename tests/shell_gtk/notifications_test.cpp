// Desktop notifications through the real GTK backend and libnotify. The window test
// runs this twice on its own display and session bus (QB_NOTIFICATION_TESTS): once
// with a real notification server there (dunst, which reads bodies as markup and keeps
// what it showed in its history), once with no server at all. Skipped otherwise.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/app_context.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell_gtk/main_loop.hpp"
#include "test_support/asset_table.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::shell {
namespace {

using namespace std::chrono_literals;

bool enabled(std::string_view mode) {
  const char* value = std::getenv("QB_NOTIFICATION_TESTS");
  return std::getenv("DISPLAY") && value && std::string_view(value) == mode;
}

std::string output_of(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      text.append(buffer, got);
    }
    ::pclose(pipe);
  }
  return text;
}

// Runs a GTK application whose setup hook sends `bodies` as notifications in that
// order, until `done` holds (checked off the main loop) or a minute has passed.
void send_from_the_app(const std::vector<std::string>& bodies, std::function<bool()> done) {
  static testing::AssetTable table;  // outlives the web view
  table.add("/index.html", "<!doctype html><title>notifications</title>");
  const auto home = testing::make_temp_dir("qb-notify");
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  Builder builder;
  builder.plugin(NotificationFeature{});
  builder.setup([&](const AppHandle& app) -> support::Result<void> {
    for (const auto& body : bodies) EXPECT_TRUE(app->notify("Download complete", body));
    std::thread([done] {
      testing::wait_for(done, 30s);
      testing::quit_main_loop();
    }).detach();
    return {};
  });
  auto app = gtk::build_desktop_app(std::move(builder), build_app_context(table.assets), {"/qb"});
  ASSERT_TRUE(app) << app.error().to_string();
  testing::quit_main_loop(60);
  EXPECT_EQ((*app)->run(), 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

// dunst's history: each notification's id and what it showed, oldest first.
std::vector<std::pair<int, std::string>> shown() {
  const auto history = nlohmann::json::parse(output_of("dunstctl history"), nullptr, false);
  std::vector<std::pair<int, std::string>> entries;
  if (history.is_discarded() || !history.contains("data")) return entries;
  for (const auto& entry : history["data"][0]) {
    entries.emplace_back(entry["id"]["data"].get<int>(),
                         entry["message"]["data"].get<std::string>());
  }
  std::ranges::sort(entries);
  return entries;
}

TEST(GtkNotifications, ReachTheServerInOrderAndShowTheirTextAsItIs) {
  if (!enabled("server")) GTEST_SKIP() << "runs under the window test (QB_NOTIFICATION_TESTS)";
  const std::vector<std::string> bodies = {"Tom & Jerry <b>2024.mkv", "one",   "a < b > c", "two",
                                           "it's \"quoted\"",         "three", "four",      "five"};
  send_from_the_app(bodies, [&] { return shown().size() >= bodies.size(); });

  const auto entries = shown();
  ASSERT_EQ(entries.size(), bodies.size()) << output_of("dunstctl history");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(bodies[i]);
    // The server renders title and body as markup ("<b>%s</b>\n%b"); what the reader
    // sees is the text as given.
    char* text = nullptr;
    GError* error = nullptr;
    const bool parsed =
        pango_parse_markup(entries[i].second.c_str(), -1, 0, nullptr, &text, nullptr, &error);
    EXPECT_TRUE(parsed) << entries[i].second << ": " << (error ? error->message : "");
    if (parsed) {
      EXPECT_EQ(std::string(text), "Download complete\n" + bodies[i]);
    }
    g_free(text);
    if (error) g_error_free(error);
  }
}

std::atomic<int> g_criticals{0};

TEST(GtkNotifications, WithoutAServerTheyAreDroppedWithoutAComplaint) {
  if (!enabled("none")) GTEST_SKIP() << "runs under the window test (QB_NOTIFICATION_TESTS)";
  g_log_set_default_handler(
      [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
        if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) {
          ++g_criticals;
          std::fprintf(stderr, "%s: %s\n", domain ? domain : "", message);
        }
      },
      nullptr);
  const std::vector<std::string> bodies(12, "nobody listens");
  // Nothing tells when a dropped notification is done with; give them the time.
  const auto until = std::chrono::steady_clock::now() + 3s;
  send_from_the_app(bodies, [&] { return std::chrono::steady_clock::now() >= until; });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(g_criticals.load(), 0);
}

}  // namespace
}  // namespace quillbrook::shell
