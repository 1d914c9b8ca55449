// Shows files in the file manager, or opens their folders where it offers no service.
#include <gio/gio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/gtk/gtk_app.hpp"

namespace quillbrook::shell::gtk {

namespace {

// Holds the paths and the page's responder across the asynchronous D-Bus call. Whichever branch
// ends the request resolves the responder and deletes this, once per call.
struct RevealPending {
  std::vector<std::string> paths;
  std::shared_ptr<Responder> responder;
};

std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string text = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return text;
}

// Without the file manager's service, the containing folders are opened instead.
void reveal_by_opening_folders(RevealPending* pending) {
  for (const auto& path : pending->paths) {
    // A bare name such as "notes.txt" has an empty parent_path, so the path itself is opened
    // instead.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    g_app_info_launch_default_for_uri(
        file_uri(folder.empty() ? std::filesystem::path(path) : folder).c_str(), nullptr, nullptr);
  }
  // The page gets null whether or not any folder opened, because launch errors are not collected.
  pending->responder->resolve("null");
  delete pending;
}

}  // namespace

void GtkApp::reveal_items(std::vector<std::string> paths, std::shared_ptr<Responder> responder) {
  auto* pending = new RevealPending{std::move(paths), std::move(responder)};
  // Looks up the session bus synchronously. With no bus, the folders are opened at once and the
  // request ends here.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    reveal_by_opening_folders(pending);
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  // ShowItems takes URIs rather than paths, so each path is converted; the second argument, the
  // startup id, is left empty.
  for (const auto& path : pending->paths) g_variant_builder_add(&uris, "s", file_uri(path).c_str());
  // Times out after 5000 ms. Any error, including a timeout or no file manager owning the name,
  // makes the callback fall back to opening folders.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<RevealPending*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          g_error_free(error);
          reveal_by_opening_folders(pending);
          return;
        }
        g_variant_unref(reply);
        pending->responder->resolve("null");
        delete pending;
      },
      pending);
  // Releases the reference g_bus_get_sync returned; the reply arrives later through the callback's
  // source object.
  g_object_unref(bus);
}

}  // namespace quillbrook::shell::gtk
