// The yardstick of the desktop bench: a GTK window of the program's size holding one
// WebKitGTK view with every setting at its default, showing an empty page. Whatever
// the program costs beyond this is its own.
//
//   bare_webview [WIDTH HEIGHT]     (default 1040 × 720, the main window's size)

#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const int width = argc > 2 ? atoi(argv[1]) : 1040;
  const int height = argc > 2 ? atoi(argv[2]) : 720;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                            "<title>blank</title></head><body></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
