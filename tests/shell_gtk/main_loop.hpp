#pragma once
// Ending the GTK main loop of a test application, from any thread.

#include <gtk/gtk.h>

namespace quillbrook::testing {

// Ends the loop once it gets to it (after `seconds`, when given), so that a test whose
// application never finishes still ends.
inline void quit_main_loop(unsigned seconds = 0) {
  const auto quit = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  if (seconds == 0) {
    g_idle_add(quit, nullptr);
  } else {
    g_timeout_add_seconds(seconds, quit, nullptr);
  }
}

}  // namespace quillbrook::testing
