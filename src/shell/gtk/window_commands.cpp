// The page's window commands, and window moves from the page's drag regions.
#include <string>
#include <string_view>

#include "shell/gtk/gtk_app.hpp"

namespace quillbrook::shell::gtk {

bool GtkApp::window_command(std::string_view command, const Json& args,
                            const std::shared_ptr<Responder>& responder) {
  if (!window_) return false;
  if (command == "window|start_dragging") {
    if (last_press_.button == 0) {
      responder->reject("no pointer press to start dragging from");
      return true;
    }
    // A press that has ended (a click, or the first click of a double click) moves
    // nothing. Otherwise the move waits for the pointer to travel: begun at once, it
    // would give the pointer to the window manager, and the next press, the second
    // click of a double click, would never reach the page.
    if (last_press_.held) {
      last_press_.move_requested = true;
      start_move_past_threshold(last_motion_x_, last_motion_y_, last_motion_time_);
    }
    responder->resolve("null");
  } else if (command == "window|toggle_maximize" || command == "window|internal_toggle_maximize") {
    if (maximized_) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
    responder->resolve("null");
  } else if (command == "window|is_fullscreen") {
    responder->resolve(fullscreen_ ? "true" : "false");
  } else if (command == "window|set_fullscreen") {
    if (!args.contains("value") || !args["value"].is_boolean()) {
      responder->reject("invalid args for command set_fullscreen: expected value");
      return true;
    }
    if (args["value"].get<bool>()) {
      gtk_window_fullscreen(window_);
    } else {
      gtk_window_unfullscreen(window_);
    }
    responder->resolve("null");
  } else if (command == "window|is_maximized") {
    responder->resolve(maximized_ ? "true" : "false");
  } else if (command == "window|is_visible") {
    responder->resolve(gtk_widget_get_visible(GTK_WIDGET(window_)) ? "true" : "false");
  } else if (command == "window|is_decorated") {
    responder->resolve(gtk_window_get_decorated(window_) ? "true" : "false");
  } else if (command == "window|title") {
    responder->resolve(
        json_text(Json(gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "")));
  } else if (command == "window|scale_factor") {
    responder->resolve(std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(window_))));
  } else if (command == "window|inner_size" || command == "window|outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    responder->resolve(json_text(Json{{"width", width}, {"height", height}}));
  } else {
    return false;
  }
  return true;
}

void GtkApp::on_press(const GdkEventButton& event) {
  // GTK follows the second press of a double click with a press of its own kind.
  if (event.type != GDK_BUTTON_PRESS) return;
  last_press_ = LastPress{.button = static_cast<int>(event.button),
                          .x_root = static_cast<int>(event.x_root),
                          .y_root = static_cast<int>(event.y_root),
                          .time = event.time,
                          .held = true};
  last_motion_x_ = last_press_.x_root, last_motion_y_ = last_press_.y_root;
  last_motion_time_ = event.time;
}

void GtkApp::on_release(const GdkEventButton& event) {
  if (static_cast<int>(event.button) != last_press_.button) return;
  last_press_.held = false;
  last_press_.move_requested = false;
}

void GtkApp::on_motion(const GdkEventMotion& event) {
  last_motion_x_ = static_cast<int>(event.x_root), last_motion_y_ = static_cast<int>(event.y_root);
  last_motion_time_ = event.time;
  start_move_past_threshold(last_motion_x_, last_motion_y_, event.time);
}

void GtkApp::start_move_past_threshold(int x_root, int y_root, guint32 time) {
  if (!window_ || !last_press_.held || !last_press_.move_requested) return;
  if (!gtk_drag_check_threshold(GTK_WIDGET(webview_), last_press_.x_root, last_press_.y_root,
                                x_root, y_root)) {
    return;
  }
  last_press_.move_requested = false;
  // From the point pressed, so that it stays under the pointer.
  gtk_window_begin_move_drag(window_, last_press_.button, last_press_.x_root, last_press_.y_root,
                             time);
}

}  // namespace quillbrook::shell::gtk
