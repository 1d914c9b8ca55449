#include "shell/gtk/event_delivery.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace quillbrook::shell::gtk {

using support::fail;

namespace {

// The user message that carries an event to the web process's extension
// (web_process/page_events.cpp).
constexpr const char* kEventMessage = "quillbrook-event";
// Payloads from this size on travel in a memory file rather than in the message.
constexpr std::size_t kFilePayloadFrom = 16 * 1024;

// A memory file holding the text, sealed against any change, or -1.
int sealed_file_of(std::string_view text) {
  const int fd = ::memfd_create("quillbrook-event", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ::close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(count);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::filesystem::path> page_extension_folder() {
  auto program = current_executable();
  if (!program) return fail(program.error().context("cannot find the page's event extension"));
  const auto folder = (program->parent_path() / QB_PAGE_EXTENSION_FROM_PROGRAMS).lexically_normal();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(folder / QB_PAGE_EXTENSION_FILE, ec)) {
    return fail("the page's event extension " + (folder / QB_PAGE_EXTENSION_FILE).string() +
                " is missing");
  }
  return folder;
}

PagePayload::PagePayload(std::string_view text)
    : file_(text.size() >= kFilePayloadFrom ? sealed_file_of(text) : -1),
      bytes_(file_ >= 0 ? nullptr : g_bytes_new(text.data(), text.size())) {}

PagePayload::~PagePayload() {
  if (file_ >= 0) ::close(file_);
  if (bytes_) g_bytes_unref(bytes_);
}

WebKitUserMessage* PagePayload::message(const std::string& header) const {
  if (file_ < 0) {
    return webkit_user_message_new(
        kEventMessage,
        g_variant_new("(s@ay)", header.c_str(),
                      g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes_, TRUE)));
  }
  GUnixFDList* files = g_unix_fd_list_new();
  // The list holds a duplicate, so the payload may go to another page too. With no
  // descriptor left for it, the payload goes inside the message after all.
  if (g_unix_fd_list_append(files, file_, nullptr) < 0) {
    g_object_unref(files);
    return inline_message(header);
  }
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      kEventMessage,
      g_variant_new("(s@ay)", header.c_str(),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1)),
      files);
  g_object_unref(files);
  return message;
}

WebKitUserMessage* PagePayload::inline_message(const std::string& header) const {
  struct stat status {};
  if (::fstat(file_, &status) != 0 || status.st_size <= 0) return nullptr;
  const auto size = static_cast<std::size_t>(status.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file_, 0);
  if (data == MAP_FAILED) return nullptr;
  GBytes* bytes = g_bytes_new(data, size);
  ::munmap(data, size);
  WebKitUserMessage* message = webkit_user_message_new(
      kEventMessage,
      g_variant_new("(s@ay)", header.c_str(),
                    g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE)));
  g_bytes_unref(bytes);
  return message;
}

Result<void> GtkApp::emit_to_page(std::string_view event, const std::string& payload_json) {
  auto self = std::static_pointer_cast<GtkApp>(shared_from_this());
  run_on_main([self, event = std::string(event),
               payload = std::make_shared<const PagePayload>(payload_json)] {
    self->deliver_to_page(event, *payload);
  });
  return {};
}

// One message per event, whatever the number of the page's listeners of it.
void GtkApp::deliver_to_page(const std::string& event, const PagePayload& payload) {
  if (!webview_ || !bridge_) return;
  const auto header = bridge_->event_header(event);
  if (!header) return;
  if (WebKitUserMessage* message = payload.message(*header)) {
    webkit_web_view_send_message_to_page(webview_, message, nullptr, nullptr, nullptr);
  }
}

}  // namespace quillbrook::shell::gtk
