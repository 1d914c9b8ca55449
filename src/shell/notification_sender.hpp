#pragma once
// Desktop notifications go out from one thread of their own, one at a time in the order
// they were asked for. The notification server is reached over the session bus and
// waited for, which must never hold the main loop or a task of the run time, and the
// library that reaches it is not safe to use from several threads at once.

#include <memory>
#include <string>
#include <string_view>

namespace quillbrook::shell {

// The way to the notification server, used from the sender's thread only.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Called once, before anything else.
  virtual void start() = 0;
  // Whether the server reads bodies as markup (it advertises "body-markup").
  virtual bool reads_body_markup() = 0;
  // Shows one notification; a failure is ignored.
  virtual void show(const std::string& title, const std::string& body) = 0;
};

// The text with "&", "<", ">", '"', "'" and control characters written as entities
// (GLib's markup escaping), so that a server that reads markup shows it as it is.
std::string escape_markup(std::string_view text);

class NotificationSender {
 public:
  explicit NotificationSender(std::unique_ptr<NotificationService> service);
  // Takes no more notifications; the thread ends after the one it is showing, without
  // being waited for (the server may take its time to answer).
  ~NotificationSender();
  NotificationSender(const NotificationSender&) = delete;
  NotificationSender& operator=(const NotificationSender&) = delete;

  // From any thread; returns at once. The body is escaped for a server that reads
  // markup. The title is left as it is: servers show it as plain text.
  void send(std::string title, std::string body);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillbrook::shell
