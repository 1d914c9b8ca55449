/*
 * Runs a dedicated thread that sleeps until the session's notify callback or wake() sets woken_,
 * or until the time the handlers' on_tick last returned. It then drains the session's alert queue
 * and dispatches each alert by type to AlertHandlers. start() installs the callback before
 * launching the thread, and stop() silences the callback, sets stopping_ under the mutex and
 * joins. The mutex guards only woken_ and stopping_, so handlers run on the loop thread without
 * holding it.
 */
#include "engine/alert_router.hpp"

#include <libtorrent/alert_types.hpp>

namespace quillbrook::engine {

AlertRouter::AlertRouter(lt::session& session, AlertHandlers& handlers)
    : session_(session), handlers_(handlers) {}

// Safe to reach without start(), because stop() returns at once when no thread runs.
AlertRouter::~AlertRouter() { stop(); }

void AlertRouter::start() {
  // Runs on the engine's thread and only sets a flag; alerts are popped on the loop thread.
  session_.set_alert_notify([this] { wake(); });
  thread_ = std::thread([this] { run(); });
}

void AlertRouter::stop() {
  if (!thread_.joinable()) return;
  // Replaced first, so the engine's thread stops calling wake() on this router before the loop is
  // joined and the router can be destroyed.
  session_.set_alert_notify([] {});
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wakeup_.notify_all();
  thread_.join();
}

void AlertRouter::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wakeup_.notify_one();
}

void AlertRouter::run() {
  // The first deadline is now, so the first round runs at once, routing pending alerts and asking
  // on_tick for its first deadline.
  auto next_tick = std::chrono::steady_clock::now();
  std::vector<lt::alert*> alerts;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      const auto woken = [this] { return woken_ || stopping_; };
      // max() means the handlers have no timed work, so the loop waits with no deadline.
      if (next_tick == std::chrono::steady_clock::time_point::max()) {
        wakeup_.wait(lock, woken);
      } else {
        wakeup_.wait_until(lock, next_tick, woken);
      }
      // Checked before popping, so alerts still queued when stop() is called are never routed.
      if (stopping_) return;
      // Cleared under the lock before popping; a notify arriving while alerts are routed sets it
      // again, so the next wait returns at once.
      woken_ = false;
    }
    // The alert objects stay valid only until the next pop_alerts call, so route passes their
    // fields to handlers rather than the pointers.
    session_.pop_alerts(&alerts);
    for (lt::alert* alert : alerts) route(alert);
    // Asked after every round, including rounds woken by the deadline with no alerts.
    next_tick = handlers_.on_tick(std::chrono::steady_clock::now());
  }
}

void AlertRouter::route(lt::alert* alert) {
  switch (alert->type()) {
    case lt::listen_succeeded_alert::alert_type: {
      auto* a = lt::alert_cast<lt::listen_succeeded_alert>(alert);
      // Non-TCP listen alerts are dropped; success passes an empty error.
      if (a->socket_type == lt::socket_type_t::tcp) handlers_.on_listen_result(true, a->port, {});
      break;
    }
    case lt::listen_failed_alert::alert_type: {
      auto* a = lt::alert_cast<lt::listen_failed_alert>(alert);
      if (a->socket_type == lt::socket_type_t::tcp)
        handlers_.on_listen_result(false, a->port, a->error);
      break;
    }
    case lt::state_update_alert::alert_type:
      // Moves the status vector out of the alert, which is not read again.
      handlers_.on_state_update(std::move(lt::alert_cast<lt::state_update_alert>(alert)->status));
      break;
    case lt::metadata_received_alert::alert_type:
      handlers_.on_metadata_received(lt::alert_cast<lt::metadata_received_alert>(alert)->handle);
      break;
    case lt::peer_connect_alert::alert_type: {
      auto* a = lt::alert_cast<lt::peer_connect_alert>(alert);
      handlers_.on_peer_connected(a->handle, a->endpoint);
      break;
    }
    case lt::torrent_checked_alert::alert_type:
      handlers_.on_torrent_checked(lt::alert_cast<lt::torrent_checked_alert>(alert)->handle);
      break;
    case lt::piece_finished_alert::alert_type: {
      auto* a = lt::alert_cast<lt::piece_finished_alert>(alert);
      handlers_.on_piece_finished(a->handle, a->piece_index);
      break;
    }
    case lt::read_piece_alert::alert_type: {
      auto* a = lt::alert_cast<lt::read_piece_alert>(alert);
      handlers_.on_piece_read(a->handle, a->piece, a->buffer, a->size, a->error);
      break;
    }
    case lt::torrent_finished_alert::alert_type:
      handlers_.on_torrent_finished(lt::alert_cast<lt::torrent_finished_alert>(alert)->handle);
      break;
    case lt::torrent_paused_alert::alert_type:
      handlers_.on_torrent_paused(lt::alert_cast<lt::torrent_paused_alert>(alert)->handle);
      break;
    case lt::file_error_alert::alert_type: {
      auto* a = lt::alert_cast<lt::file_error_alert>(alert);
      handlers_.on_file_error(a->handle, a->error);
      break;
    }
    case lt::add_torrent_alert::alert_type: {
      auto* a = lt::alert_cast<lt::add_torrent_alert>(alert);
      // params.userdata returns the data given with the asynchronous add, so the handler can match
      // the answer to its request.
      handlers_.on_torrent_added(a->handle, a->params.userdata, a->error);
      break;
    }
    case lt::torrent_removed_alert::alert_type:
      handlers_.on_torrent_removed(lt::alert_cast<lt::torrent_removed_alert>(alert)->info_hashes);
      break;
    case lt::torrent_deleted_alert::alert_type:
      // Both outcomes of a delete reach on_files_deleted: success with an empty error, failure
      // with the alert's error.
      handlers_.on_files_deleted(lt::alert_cast<lt::torrent_deleted_alert>(alert)->info_hashes, {});
      break;
    case lt::torrent_delete_failed_alert::alert_type: {
      auto* a = lt::alert_cast<lt::torrent_delete_failed_alert>(alert);
      handlers_.on_files_deleted(a->info_hashes, a->error);
      break;
    }
    // Alert types without a handler are ignored.
    default:
      break;
  }
}

}  // namespace quillbrook::engine
