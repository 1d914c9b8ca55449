#pragma once
// The freedesktop notification server reached through libnotify.

#include <memory>
#include <string>

#include "shell/notification_sender.hpp"

namespace quillbrook::shell::gtk {

// Notifications from `app_name` with the named icon; for one NotificationSender.
std::unique_ptr<NotificationService> make_libnotify_service(std::string app_name, std::string icon);

}  // namespace quillbrook::shell::gtk
