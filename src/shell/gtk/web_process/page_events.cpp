// The web process's end of the event delivery: a WebKit web process extension that
// takes each event the shell sends as a user message and hands its header and payload
// texts to the page's script (page_ipc.js `__deliver`), which parses them. The payload
// comes either inside the message or, when large, in a sealed memory file that the
// shell wrote once and that is only mapped here, so that a snapshot crosses between
// the processes as one copy and is never a script to compile.
//
// Message "quillbrook-event": parameters (header text, payload bytes); with a file
// descriptor, the payload bytes are empty and the file holds them.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <string_view>

namespace {

constexpr const char* kEventMessage = "quillbrook-event";
// Where a page keeps the script context of its current document.
constexpr const char* kContextKey = "quillbrook-main-context";

// The payload in the message's memory file, mapped for as long as the bytes live.
GBytes* mapped_payload(WebKitUserMessage* message) {
  GUnixFDList* files = webkit_user_message_get_fd_list(message);
  if (!files || g_unix_fd_list_get_length(files) < 1) return nullptr;
  const int fd = g_unix_fd_list_get(files, 0, nullptr);
  if (fd < 0) return nullptr;
  struct stat status {};
  void* data = MAP_FAILED;
  if (::fstat(fd, &status) == 0 && status.st_size > 0) {
    data = ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (data == MAP_FAILED) return nullptr;
  struct Mapping {
    void* data;
    size_t size;
  };
  auto* mapping = new Mapping{data, static_cast<size_t>(status.st_size)};
  return g_bytes_new_with_free_func(
      data, mapping->size,
      [](gpointer held) {
        auto* mapping = static_cast<Mapping*>(held);
        ::munmap(mapping->data, mapping->size);
        delete mapping;
      },
      mapping);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != kEventMessage) return FALSE;
  auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kContextKey));
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!context || !parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(say)"))) {
    return TRUE;
  }
  JSCValue* ipc = jsc_context_get_value(context, "__QUILLBROOK_IPC__");
  if (!jsc_value_is_object(ipc)) {
    // A document without the shell's script: nothing listens.
    g_object_unref(ipc);
    return TRUE;
  }
  const char* header_text = nullptr;
  GVariant* inline_payload = nullptr;
  g_variant_get(parameters, "(&s@ay)", &header_text, &inline_payload);
  GBytes* payload_bytes = mapped_payload(message);
  if (!payload_bytes) payload_bytes = g_variant_get_data_as_bytes(inline_payload);
  JSCValue* header = jsc_value_new_string(context, header_text);
  JSCValue* payload = jsc_value_new_string_from_bytes(context, payload_bytes);
  g_bytes_unref(payload_bytes);
  g_variant_unref(inline_payload);
  JSCValue* result = jsc_value_object_invoke_method(ipc, "__deliver", JSC_TYPE_VALUE, header,
                                                    JSC_TYPE_VALUE, payload, G_TYPE_NONE);
  // The page's script reports its listeners' failures itself.
  jsc_context_clear_exception(context);
  if (result) g_object_unref(result);
  g_object_unref(payload);
  g_object_unref(header);
  g_object_unref(ipc);
  return TRUE;
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data_full(G_OBJECT(page), kContextKey, webkit_frame_get_js_context(frame),
                         g_object_unref);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
