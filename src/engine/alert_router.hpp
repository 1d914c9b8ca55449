#pragma once
// One loop on its own thread that takes the engine's alerts and routes each through
// one switch to a handler. The engine's notify callback runs on the engine's thread and
// only wakes this loop. The loop also ticks for the timed work of its handlers, only
// when they have some due: an idle engine leaves it asleep.

#include <boost/shared_array.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <libtorrent/client_data.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/units.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace quillbrook::engine {

class AlertHandlers {
 public:
  virtual ~AlertHandlers() = default;
  // TCP listen results only.
  virtual void on_listen_result(bool succeeded, int port, lt::error_code error) = 0;
  virtual void on_state_update(std::vector<lt::torrent_status> statuses) = 0;
  virtual void on_metadata_received(const lt::torrent_handle& handle) = 0;
  virtual void on_peer_connected(const lt::torrent_handle& handle,
                                 const lt::tcp::endpoint& endpoint) = 0;
  virtual void on_torrent_checked(const lt::torrent_handle& handle) = 0;
  virtual void on_piece_finished(const lt::torrent_handle& handle, lt::piece_index_t piece) = 0;
  // The answer to torrent_handle::read_piece: the piece's bytes, or why they could not be read.
  virtual void on_piece_read(const lt::torrent_handle& handle, lt::piece_index_t piece,
                             boost::shared_array<char> bytes, int size, lt::error_code error) = 0;
  virtual void on_torrent_finished(const lt::torrent_handle& handle) = 0;
  virtual void on_torrent_paused(const lt::torrent_handle& handle) = 0;
  // A file of the torrent could not be read or written.
  virtual void on_file_error(const lt::torrent_handle& handle, lt::error_code error) = 0;
  virtual void on_torrent_removed(const lt::info_hash_t& hashes) = 0;
  // The answer to an asynchronous add: the torrent, or why it was not added, with the
  // add's own data.
  virtual void on_torrent_added(const lt::torrent_handle& handle, lt::client_data_t userdata,
                                lt::error_code error) = 0;
  // `error` is empty when the files were deleted.
  virtual void on_files_deleted(const lt::info_hash_t& hashes, lt::error_code error) = 0;
  // Called after every batch of alerts and at the time it last answered: does the
  // work that is due and answers when it next has some (time_point::max() for none).
  virtual std::chrono::steady_clock::time_point on_tick(
      std::chrono::steady_clock::time_point now) = 0;
};

class AlertRouter {
 public:
  AlertRouter(lt::session& session, AlertHandlers& handlers);
  ~AlertRouter();
  AlertRouter(const AlertRouter&) = delete;
  AlertRouter& operator=(const AlertRouter&) = delete;

  void start();
  // Stops the loop and waits for it; handlers are not called afterwards.
  void stop();
  // Runs a round of the loop soon, so that on_tick is asked again (for work that
  // became timed meanwhile).
  void wake();

 private:
  void run();
  void route(lt::alert* alert);

  lt::session& session_;
  AlertHandlers& handlers_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool woken_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quillbrook::engine
