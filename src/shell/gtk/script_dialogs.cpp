#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace quillbrook::shell::gtk {

// The page's alert, confirm and prompt as the program's own dialogs, modal to the main
// window. The page waits for the answer while the main loop goes on.
gboolean GtkApp::show_script_dialog(WebKitScriptDialog* dialog) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // Leaving the page is never asked: the page does not navigate.
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  const char* message = webkit_script_dialog_get_message(dialog);
  GtkWidget* box = gtk_message_dialog_new(
      window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      GTK_BUTTONS_NONE, "%s", message ? message : "");
  gtk_window_set_title(GTK_WINDOW(box), context_.config.product_name.c_str());
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
    gtk_dialog_add_button(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    const char* text = webkit_script_dialog_prompt_get_default_text(dialog);
    gtk_entry_set_text(GTK_ENTRY(entry), text ? text : "");
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))),
                      entry);
  }
  struct Pending {
    WebKitScriptDialog* dialog;
    GtkWidget* entry;
    bool answered = false;
    // Answers the page once: OK confirms (and gives the prompt its text); anything else,
    // the dialog closed or destroyed with the window included, declines.
    void answer(bool ok) {
      if (answered) return;
      answered = true;
      const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
      if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(dialog, ok);
      }
      if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && ok) {
        webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
      }
      webkit_script_dialog_close(dialog);
    }
  };
  auto* pending = new Pending{webkit_script_dialog_ref(dialog), entry};
  g_signal_connect(box, "response", as_callback([](GtkDialog* box, int response, gpointer data) {
                     static_cast<Pending*>(data)->answer(response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(box));
                   }),
                   pending);
  g_signal_connect_data(
      box, "destroy",
      as_callback([](GtkWidget*, gpointer data) { static_cast<Pending*>(data)->answer(false); }),
      pending,
      [](gpointer data, GClosure*) {
        auto* pending = static_cast<Pending*>(data);
        webkit_script_dialog_unref(pending->dialog);
        delete pending;
      },
      GConnectFlags(0));
  gtk_widget_show_all(box);
  return TRUE;
}

}  // namespace quillbrook::shell::gtk
