/*
 * Queues each title and body under a mutex and hands them to one detached worker thread. That
 * thread is started by the first send, sets up the service, and then shows the notifications one
 * by one in arrival order. The thread holds its own shared_ptr to the shared state, so the state
 * outlives the sender when the destructor runs mid-show. The destructor only sets the stop flag
 * and wakes the thread.
 */
#include "shell/notification_sender.hpp"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace quillbrook::shell {

std::string escape_markup(std::string_view text) {
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

struct NotificationSender::Shared {
  std::unique_ptr<NotificationService> service;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<std::string, std::string>> waiting;
  bool stopping = false;
  bool running = false;

  static void run(std::shared_ptr<Shared> self) {
    self->service->start();
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->wake.wait(lock, [&] { return self->stopping || !self->waiting.empty(); });
      // Stopping takes precedence over the queue: anything still waiting when the destructor runs
      // is dropped unshown.
      if (self->stopping) return;
      auto [title, body] = std::move(self->waiting.front());
      self->waiting.pop_front();
      // The lock is released while escaping and showing, so send() never waits on the notification
      // server.
      lock.unlock();
      if (self->service->reads_body_markup()) body = escape_markup(body);
      self->service->show(title, body);
      lock.lock();
    }
  }
};

NotificationSender::NotificationSender(std::unique_ptr<NotificationService> service)
    : shared_(std::make_shared<Shared>()) {
  shared_->service = std::move(service);
}

NotificationSender::~NotificationSender() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
}

void NotificationSender::send(std::string title, std::string body) {
  std::lock_guard lock(shared_->mutex);
  shared_->waiting.emplace_back(std::move(title), std::move(body));
  // The thread, and with it the service's set-up, comes with the first notification.
  if (!std::exchange(shared_->running, true)) std::thread(Shared::run, shared_).detach();
  shared_->wake.notify_one();
}

}  // namespace quillbrook::shell
