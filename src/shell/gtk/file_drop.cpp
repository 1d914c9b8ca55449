// Files dragged in from outside: the page hears "drag://enter" with their paths once
// they are known, "drag://over" as the pointer moves, and "drag://drop" or
// "drag://leave"; a drag inside the page stays the web view's own.
#include <string_view>

#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace quillbrook::shell::gtk {

// All four handlers get `this` with no destroy notify. They claim only file drags from outside and
// let every other drag reach the web view.
void GtkApp::connect_drop_signals() {
  GtkWidget* view = GTK_WIDGET(webview_);
  g_signal_connect(view, "drag-motion",
                   as_callback([](GtkWidget*, GdkDragContext* context, int x, int y, guint time,
                                  gpointer self) -> gboolean {
                     return static_cast<GtkApp*>(self)->on_drag_motion(context, x, y, time);
                   }),
                   this);
  g_signal_connect(view, "drag-drop",
                   as_callback([](GtkWidget*, GdkDragContext* context, int x, int y, guint time,
                                  gpointer self) -> gboolean {
                     return static_cast<GtkApp*>(self)->on_drag_drop(context, x, y, time);
                   }),
                   this);
  g_signal_connect(view, "drag-leave",
                   as_callback([](GtkWidget*, GdkDragContext* context, guint, gpointer self) {
                     static_cast<GtkApp*>(self)->on_drag_leave(context);
                   }),
                   this);
  g_signal_connect(view, "drag-data-received",
                   as_callback([](GtkWidget*, GdkDragContext* context, int, int,
                                  GtkSelectionData* data, guint, guint time, gpointer self) {
                     static_cast<GtkApp*>(self)->on_drag_data(context, data, time);
                   }),
                   this);
}

bool GtkApp::is_file_drag(GdkDragContext* context) const {
  // A source widget is returned only for drags started in this application, so those stay with the
  // web view.
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // a drag inside the page
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    char* name = gdk_atom_name(GDK_POINTER_TO_ATOM(target->data));
    const bool uris = name && std::string_view(name) == "text/uri-list";
    g_free(name);
    if (uris) return true;
  }
  return false;
}

gboolean GtkApp::on_drag_motion(GdkDragContext* context, int x, int y, guint time) {
  if (!is_file_drag(context)) return FALSE;
  // The latest pointer position is kept so that the enter, over and drop events can report it.
  drag_x_ = x, drag_y_ = y;
  if (!drag_active_) {
    drag_active_ = true;
    drag_entered_ = false;
    drop_pending_ = false;
    gtk_drag_get_data(GTK_WIDGET(webview_), context, gdk_atom_intern_static_string("text/uri-list"),
                      time);
  } else if (drag_entered_) {
    (void)emit("drag://over", Json{{"position", {{"x", x}, {"y", y}}}});
  }
  // A copy is always offered, so the drop is accepted.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean GtkApp::on_drag_drop(GdkDragContext* context, int x, int y, guint time) {
  if (!is_file_drag(context)) return FALSE;
  drag_x_ = x, drag_y_ = y;
  drop_pending_ = true;
  gtk_drag_get_data(GTK_WIDGET(webview_), context, gdk_atom_intern_static_string("text/uri-list"),
                    time);
  return TRUE;
}

void GtkApp::on_drag_leave(GdkDragContext* context) {
  if (!drag_active_ || !is_file_drag(context)) return;
  // Stopping the emission keeps the web view from seeing the leave of a drag it never handled.
  g_signal_stop_emission_by_name(webview_, "drag-leave");
  // GTK sends a leave before every drop too; only a leave with no drop after it counts.
  g_idle_add(
      [](gpointer self) -> gboolean {
        auto* app = static_cast<GtkApp*>(self);
        if (app->drag_active_ && !app->drop_pending_) {
          if (app->drag_entered_) (void)app->emit("drag://leave", Json());
          app->drag_active_ = app->drag_entered_ = false;
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApp::on_drag_data(GdkDragContext* context, GtkSelectionData* data, guint time) {
  // drag_active_ is false for any drag the motion handler did not claim.
  if (!drag_active_) return;  // not ours: the web view handles it
  g_signal_stop_emission_by_name(webview_, "drag-data-received");
  Json paths = Json::array();
  // URIs that are not local files are skipped, so the list of paths may be empty.
  if (char** uris = gtk_selection_data_get_uris(data)) {
    for (char** uri = uris; *uri; ++uri) {
      if (char* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.push_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  const Json position{{"x", drag_x_}, {"y", drag_y_}};
  if (drop_pending_) {
    (void)emit("drag://drop", Json{{"paths", paths}, {"position", position}});
    // The drop finishes as a success without deleting the source, then all flags are cleared for
    // the next drag.
    gtk_drag_finish(context, TRUE, FALSE, time);
    drag_active_ = drag_entered_ = drop_pending_ = false;
  } else if (!drag_entered_) {
    drag_entered_ = true;
    (void)emit("drag://enter", Json{{"paths", paths}, {"position", position}});
  }
}

}  // namespace quillbrook::shell::gtk
