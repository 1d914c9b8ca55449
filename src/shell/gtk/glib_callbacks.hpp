#pragma once
// Small bridges from C++ to GLib's callbacks and its main loop.

#include <glib-object.h>

#include <functional>
#include <utility>

namespace quillbrook::shell::gtk {

// A capture-less lambda as a GLib signal callback.
template <class F>
GCallback as_callback(F function) {
  return reinterpret_cast<GCallback>(+function);
}

// Runs `work` on the main loop's thread (at once when already there).
inline void run_on_main(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quillbrook::shell::gtk
