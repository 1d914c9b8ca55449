/*
 * Opens a native GTK file chooser for a page's open or save request and answers it once the user
 * responds. The JSON options choose the mode (save, folder or multiple), the title, the filters
 * and the starting location, and extension filters become case-insensitive glob patterns. The
 * responder and the multiple flag travel as the response signal's user data and are freed with the
 * closure. The answer is null, a single path, or an array of paths.
 */
#include <cctype>
#include <filesystem>
#include <string>

#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace quillbrook::shell::gtk {

void GtkApp::open_dialog(bool save, const Json& options, std::shared_ptr<Responder> responder) {
  const bool directory = options.value("directory", false);
  // Multiple selection is never offered in save mode, even when it is requested.
  const bool multiple = !save && options.value("multiple", false);
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  // A missing or non-string title gives an empty string, which is passed as nullptr.
  const std::string title = options.contains("title") && options["title"].is_string()
                                ? options["title"].get<std::string>()
                                : std::string();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), window_, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (options.contains("filters") && options["filters"].is_array()) {
    for (const auto& filter : options["filters"]) {
      if (!filter.is_object()) continue;
      GtkFileFilter* file_filter = gtk_file_filter_new();
      if (filter.contains("name") && filter["name"].is_string()) {
        gtk_file_filter_set_name(file_filter, filter["name"].get<std::string>().c_str());
      }
      if (filter.contains("extensions") && filter["extensions"].is_array()) {
        for (const auto& extension : filter["extensions"]) {
          if (!extension.is_string()) continue;
          // Example: extension "Md" gives *.[mM][dD]; digits and other characters pass through as
          // they are.
          std::string pattern = "*.";
          for (const char c : extension.get<std::string>()) {
            // Each letter matches in either case.
            if (std::isalpha(static_cast<unsigned char>(c))) {
              pattern += '[';
              pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
              pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              pattern += ']';
            } else {
              pattern += c;
            }
          }
          gtk_file_filter_add_pattern(file_filter, pattern.c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, file_filter);
    }
  }
  if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
    const std::filesystem::path path = options["defaultPath"].get<std::string>();
    std::error_code ec;
    // Cases in order: an existing folder opens there. A save takes the folder and suggested name
    // from the path even if it does not exist. An open preselects an existing file, and otherwise
    // opens the path's parent folder.
    if (std::filesystem::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      if (path.has_parent_path())
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (std::filesystem::exists(path, ec)) {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    } else if (path.has_parent_path()) {
      gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    }
  }
  struct Pending {
    std::shared_ptr<Responder> responder;
    bool multiple;
  };
  g_signal_connect_data(
      dialog, "response", as_callback([](GtkNativeDialog* native, int response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        // A cancel or close resolves with null.
        Json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
          Json paths = Json::array();
          for (GSList* item = files; item; item = item->next) {
            paths.push_back(static_cast<char*>(item->data));
          }
          g_slist_free_full(files, g_free);
          // With multiple, the answer is the array, which may be empty; otherwise it is the first
          // path, or null when none came back.
          if (pending->multiple) {
            answer = paths;
          } else if (!paths.empty()) {
            answer = paths.front();
          }
        }
        pending->responder->resolve(json_text(answer));
        // This drops the reference from gtk_file_chooser_native_new. Finalising the dialog
        // destroys the closure, whose notify deletes the Pending.
        g_object_unref(native);
      }),
      new Pending{std::move(responder), multiple},
      [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  // The dialog is modal to window_, its parent.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace quillbrook::shell::gtk
