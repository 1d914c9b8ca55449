// The window's size, position, maximised and full-screen states: tracked while it is
// open, restored when it opens and saved when the program ends.
#include <algorithm>
#include <cstdint>

#include "shell/gtk/gtk_app.hpp"

namespace quillbrook::shell::gtk {

void GtkApp::restore_window_state() {
  const config::MainWindowConfig& config = context_.config.windows.front();
  const auto& denied = window_state_->denylist;
  if (std::find(denied.begin(), denied.end(), config.label) != denied.end()) return;
  const WindowStates states = load_window_states(window_state_path());
  const auto it = states.find(config.label);
  if (it == states.end() || !is_sane(it->second, config.min_width, config.min_height)) return;
  const WindowState& state = it->second;
  const std::uint32_t flags = window_state_->state_flags;
  if (flags & kStateSize) {
    gtk_window_set_default_size(window_, static_cast<int>(state.width),
                                static_cast<int>(state.height));
    // A window that reopens maximised keeps its saved size for the next save.
    normal_width_ = static_cast<int>(state.width), normal_height_ = static_cast<int>(state.height);
    normal_x_ = state.prev_x, normal_y_ = state.prev_y;
  }
  if (flags & kStatePosition) {
    // Only a position that keeps part of the window on a monitor of this display.
    GdkDisplay* display = gdk_display_get_default();
    const int monitors = display ? gdk_display_get_n_monitors(display) : 0;
    GdkRectangle window_rect{state.x, state.y, static_cast<int>(state.width),
                             static_cast<int>(state.height)};
    for (int i = 0; i < monitors; ++i) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
      if (gdk_rectangle_intersect(&window_rect, &area, nullptr)) {
        gtk_window_set_position(window_, GTK_WIN_POS_NONE);
        gtk_window_move(window_, state.x, state.y);
        break;
      }
    }
  }
  if (flags & kStateDecorations) gtk_window_set_decorated(window_, state.decorated);
  // Maximised and full screen are applied once the window is shown.
  WindowState pending{};
  pending.maximized = (flags & kStateMaximized) && state.maximized;
  pending.fullscreen = (flags & kStateFullscreen) && state.fullscreen;
  if (pending.maximized || pending.fullscreen) pending_restore_ = pending;
}

void GtkApp::track_configure(const GdkEventConfigure& event) {
  if (!window_) return;
  // This runs before the window takes the new size in, so the size is the event's.
  const int width = event.width, height = event.height;
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  if (!maximized_ && !fullscreen_) {
    normal_width_ = width, normal_height_ = height, normal_x_ = x, normal_y_ = y;
  }
  if (width != last_width_ || height != last_height_) {
    last_width_ = width, last_height_ = height;
    (void)emit("window://resize", Json{{"width", width}, {"height", height}});
  }
}

void GtkApp::capture_window_state() {
  if (!window_ || !window_state_) return;
  WindowState state;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window_, &width, &height);
  gtk_window_get_position(window_, &x, &y);
  if (maximized_ || fullscreen_) {
    if (normal_width_ > 0) width = normal_width_, height = normal_height_;
  }
  state.width = static_cast<std::uint32_t>(std::max(width, 0));
  state.height = static_cast<std::uint32_t>(std::max(height, 0));
  state.x = x;
  state.y = y;
  state.prev_x = maximized_ || fullscreen_ ? normal_x_ : x;
  state.prev_y = maximized_ || fullscreen_ ? normal_y_ : y;
  state.maximized = maximized_;
  state.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  state.decorated = gtk_window_get_decorated(window_);
  state.fullscreen = fullscreen_;
  captured_state_ = state;
}

void GtkApp::save_window_state() {
  const auto path = window_state_path();
  if (path.empty()) return;
  // Other windows' records in the file are kept as they are.
  WindowStates states = load_window_states(path);
  states[context_.config.windows.front().label] = *captured_state_;
  (void)save_window_states(path, states);
}

}  // namespace quillbrook::shell::gtk
