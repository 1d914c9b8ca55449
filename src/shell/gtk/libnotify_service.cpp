/*
 * Sends desktop notifications through libnotify behind the NotificationService interface: start
 * initialises the library with the application name, reads_body_markup asks the server for its
 * capabilities, and show builds, shows and releases one notification with the stored icon name.
 * Instances are made only through make_libnotify_service.
 */
#include "shell/gtk/libnotify_service.hpp"

#include <libnotify/notify.h>

#include <string_view>

namespace quillbrook::shell::gtk {

namespace {

class LibnotifyService final : public NotificationService {
 public:
  LibnotifyService(std::string app_name, std::string icon)
      : app_name_(std::move(app_name)), icon_(std::move(icon)) {}

  void start() override { notify_init(app_name_.c_str()); }

  // Walks every capability string. The list and its strings are freed with g_free before the
  // answer is returned.
  bool reads_body_markup() override {
    bool markup = false;
    GList* caps = notify_get_server_caps();
    for (GList* cap = caps; cap; cap = cap->next) {
      if (std::string_view(static_cast<const char*>(cap->data)) == "body-markup") markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
  }

  void show(const std::string& title, const std::string& body) override {
    NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), icon_.c_str());
    GError* error = nullptr;
    // A failed show is dropped: the error is freed and nothing is reported.
    if (!notify_notification_show(note, &error) && error) g_error_free(error);
    g_object_unref(note);
  }

 private:
  std::string app_name_;
  std::string icon_;
};

}  // namespace

std::unique_ptr<NotificationService> make_libnotify_service(std::string app_name,
                                                            std::string icon) {
  return std::make_unique<LibnotifyService>(std::move(app_name), std::move(icon));
}

}  // namespace quillbrook::shell::gtk
