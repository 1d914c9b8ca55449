/*
 * Checks that window states are saved to a JSON file and loaded back, and that bad input yields
 * nothing rather than an error. Saving writes a fixed layout of ten keys per window, creates
 * missing folders with owner-only modes, and leaves no temporary file behind. Loading returns an
 * empty map for missing, broken or hostile files. Parsing drops only the records whose keys are
 * missing or mistyped. is_sane decides which sizes and positions may be restored.
 */
#include "shell/window_state.hpp"

#include <gtest/gtest.h>

#include "test_support/hostile_files.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::shell {
namespace {

using WindowStateFile = testing::Sandbox;

TEST_F(WindowStateFile, RoundTripsWithTheTenKeysInOrder) {
  // The ten WindowState fields, in order, are width, height, x, y, prev_x, prev_y, maximized,
  // visible, decorated and fullscreen, as the expected text shows; the negative x must survive the
  // round trip.
  const WindowStates states = {
      {"main", WindowState{1040, 720, -5, 40, 100, 120, true, true, false, false}}};
  // The nested folder does not exist yet, so the save has to create it.
  const auto file = dir() / "nested" / ".window-state.json";
  ASSERT_TRUE(save_window_states(file, states));
  // The text must match byte for byte: two-space indents, keys in field order, and no newline
  // after the closing brace.
  EXPECT_EQ(testing::read_file(file),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1040,\n"
            "    \"height\": 720,\n"
            "    \"x\": -5,\n"
            "    \"y\": 40,\n"
            "    \"prev_x\": 100,\n"
            "    \"prev_y\": 120,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": true,\n"
            "    \"decorated\": false,\n"
            "    \"fullscreen\": false\n"
            "  }\n"
            "}");
  EXPECT_EQ(load_window_states(file), states);
  // The save goes through a .tmp file beside the target, and that file must be gone once the save
  // returns.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST_F(WindowStateFile, TheFileAndTheFolderItMakesAreTheUsersAlone) {
  // Under umask 022 the default modes would be 0644 and 0755, so the 0600 and 0700 checked below
  // must come from the save itself.
  const testing::ScopedUmask umask(022);
  const auto file = dir() / "nested" / ".window-state.json";
  ASSERT_TRUE(save_window_states(file, {{"main", WindowState{800, 600}}}));
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_EQ(testing::mode_of(file.parent_path()), 0700u);
}

TEST_F(WindowStateFile, MissingOrBrokenFilesGiveNothing) {
  EXPECT_TRUE(load_window_states(dir() / "absent.json").empty());
  // Truncated JSON and a top-level array are each refused as a whole, so nothing half-read comes
  // back.
  testing::write_file(dir() / "broken.json", "{\"main\": {\"width\": 10");
  EXPECT_TRUE(load_window_states(dir() / "broken.json").empty());
  testing::write_file(dir() / "array.json", "[]");
  EXPECT_TRUE(load_window_states(dir() / "array.json").empty());
  // Neither holds the start of the window.
  for (const auto& hostile : testing::kHostileFiles) {
    const auto file = dir() / hostile.name / ".window-state.json";
    hostile.make(file);
    // The map is seeded with one entry, so an empty result proves that the load replaced it.
    WindowStates states = {{"main", WindowState{}}};
    // ends_in_time fails the case if loading the hostile file does not return in time.
    EXPECT_TRUE(testing::ends_in_time([&] { states = load_window_states(file); }, file))
        << hostile.name;
    EXPECT_TRUE(states.empty()) << hostile.name;
  }
}

TEST(WindowStateJson, SkipsRecordsWithMissingOrWrongKeys) {
  const std::string good =
      R"({"width":800,"height":600,"x":1,"y":2,"prev_x":3,"prev_y":4,"maximized":false,)"
      R"("visible":true,"decorated":true,"fullscreen":false})";
  struct Case {
    const char* name;
    std::string record;
    bool kept;
  };
  // 4294967296 is 2^32, so x must fit in 32 bits. Flags must be JSON booleans, so a 0 for
  // maximized is refused.
  const Case cases[] = {
      {"complete", good, true},
      {"missing key",
       R"({"width":800,"height":600,"x":1,"y":2,"prev_x":3,"prev_y":4,"maximized":false,"visible":true,"decorated":true})",
       false},
      {"negative width",
       R"({"width":-1,"height":600,"x":1,"y":2,"prev_x":3,"prev_y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})",
       false},
      {"text for a number",
       R"({"width":"800","height":600,"x":1,"y":2,"prev_x":3,"prev_y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})",
       false},
      {"x beyond 32 bits",
       R"({"width":800,"height":600,"x":4294967296,"y":2,"prev_x":3,"prev_y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})",
       false},
      {"number for a flag",
       R"({"width":800,"height":600,"x":1,"y":2,"prev_x":3,"prev_y":4,"maximized":0,"visible":true,"decorated":true,"fullscreen":false})",
       false},
  };
  for (const Case& c : cases) {
    // Each bad record sits beside a good "other" record, which shows that a fault drops only that
    // window and not the whole document.
    const auto states =
        window_states_from_json(R"({"main":)" + c.record + R"(,"other":)" + good + "}");
    EXPECT_EQ(states.contains("main"), c.kept) << c.name;
    EXPECT_TRUE(states.contains("other")) << c.name;
  }
}

TEST(WindowStateJson, OnlySaneStatesAreRestored) {
  struct Case {
    const char* name;
    WindowState state;
    bool sane;
  };
  const Case cases[] = {
      {"usual", {1040, 720, 10, 20, 10, 20, false, true, true, false}, true},
      {"at the minimum", {760, 560, 0, 0, 0, 0, false, true, true, false}, true},
      {"negative position", {800, 600, -200, -100, 0, 0, false, true, true, false}, true},
      {"below the minimum width", {759, 600, 0, 0, 0, 0, false, true, true, false}, false},
      {"zero size", {0, 0, 0, 0, 0, 0, false, true, true, false}, false},
      {"huge", {100000, 600, 0, 0, 0, 0, false, true, true, false}, false},
      {"far away", {800, 600, 2000000, 0, 0, 0, false, true, true, false}, false},
  };
  // Traced with a minimum of 760 by 560: 760x560 passes, a width of 759 fails, zero size fails,
  // and a negative position passes. A width of 100000 or an x of 2000000 is refused.
  for (const Case& c : cases) EXPECT_EQ(is_sane(c.state, 760, 560), c.sane) << c.name;
}

}  // namespace
}  // namespace quillbrook::shell
