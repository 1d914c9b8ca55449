#pragma once
// The saved size, position and states of each window, kept in ".window-state.json"
// in the application-data folder: read when a window is created, written at exit.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace quillbrook::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// Window label → state.
using WindowStates = std::map<std::string, WindowState>;

// Pretty JSON, two-space indentation, keys of each record in declaration order.
std::string window_states_to_json(const WindowStates& states);
// Records that do not have all ten keys with values of the right kind are skipped;
// text that is not a JSON object gives nothing.
WindowStates window_states_from_json(std::string_view text);

// Nothing when the file is missing or unreadable.
WindowStates load_window_states(const std::filesystem::path& file);
// Creates the folder if needed and replaces the file atomically.
support::Result<void> save_window_states(const std::filesystem::path& file,
                                         const WindowStates& states);

// A state worth restoring: a size between the minimum and a screen-sized bound and a
// position within reach of the coordinate space.
bool is_sane(const WindowState& state, std::uint32_t min_width, std::uint32_t min_height);

}  // namespace quillbrook::shell
