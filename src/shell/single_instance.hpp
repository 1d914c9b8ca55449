#pragma once
// One running instance per data folder. The first launch holds an exclusive lock on the
// marker file "<identifier>-sim" in the data folder, listens on a Unix stream socket
// "<identifier>-sic-…" in its runtime folder and records the socket's path in the
// marker. A later launch finds the lock held, reads the path from the marker (so two
// launches that disagree on the runtime folder still meet), sends its working
// directory and arguments, and waits, for a limited time, for the one-byte answer that
// the first sends after handling them. A peer of another user is refused on both sides.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quillbrook::shell {

inline constexpr std::uint32_t kHandoverTag = 1542;
// A hand-over larger than this is refused; the system limits a launch's arguments to a
// few MiB.
inline constexpr std::uint32_t kMaxHandoverBytes = 16u << 20;

struct InstanceHandover {
  std::string working_directory;
  // The sender's arguments, its program path first.
  std::vector<std::string> arguments;
  friend bool operator==(const InstanceHandover&, const InstanceHandover&) = default;
};

// The working directory, then each argument, each followed by one NUL. The texts go
// byte for byte: a Linux file name may hold "|" and bytes that are not UTF-8, but never
// a NUL.
std::string encode_handover(std::string_view working_directory,
                            const std::vector<std::string>& arguments);
// The reverse of encode_handover; nullopt for another tag or data that does not end
// with a NUL.
std::optional<InstanceHandover> decode_handover(std::uint32_t tag, std::string_view data);

// The working directory as the system gives it; empty when it cannot be read.
std::string current_directory();

struct InstanceNames {
  // In the data folder: the one place every launch on that folder agrees on.
  std::filesystem::path marker;
  // In the runtime folder, named after the data folder, so that instances of other
  // data folders sharing the runtime folder keep their own sockets.
  std::filesystem::path socket;
};
InstanceNames instance_names(const std::filesystem::path& data_folder,
                             const std::filesystem::path& runtime_dir, std::string_view identifier);
// The length of the socket's name in the runtime folder, the same for every data folder.
std::size_t socket_name_size(std::string_view identifier);

// What a first instance allows each connection of a later launch.
struct ReceiveLimits {
  // The whole message must arrive within this from the connection's acceptance: a
  // hand-over is a few KiB, and its sender writes it at once.
  std::chrono::milliseconds read{std::chrono::seconds(5)};
  // Connections whose message is still arriving. One more is closed at once; its
  // sender tries again for as long as it looks for a receiver.
  std::size_t unfinished = 32;
};

// The receiving side of one connection: collects the framed message, then answers.
class HandoverConnection {
 public:
  using Clock = std::chrono::steady_clock;
  explicit HandoverConnection(int fd, Clock::time_point deadline = Clock::time_point::max())
      : fd_(fd), deadline_(deadline) {}
  ~HandoverConnection();
  HandoverConnection(const HandoverConnection&) = delete;
  HandoverConnection& operator=(const HandoverConnection&) = delete;

  int fd() const { return fd_; }
  // When the message must be whole; a backend wakes the connection then at the latest.
  Clock::time_point deadline() const { return deadline_; }
  enum class Progress { NeedMore, Complete, Failed };
  // Reads what is available (the socket is non-blocking). The data grows with the
  // bytes that arrive, whatever length the header announces. Failed once the deadline
  // has passed without the whole message; Complete again after it was whole.
  Progress on_readable();
  std::uint32_t tag() const { return tag_; }
  const std::string& data() const { return data_; }
  // Sends the one-byte acknowledgement.
  void acknowledge();

 private:
  friend class InstanceReceiver;
  Progress finish(Progress progress);

  int fd_;
  Clock::time_point deadline_;
  std::string header_;
  std::uint32_t tag_ = 0;
  std::uint32_t length_ = 0;
  bool have_header_ = false;
  bool complete_ = false;
  std::string data_;
  // The receiver's count of unfinished connections, while this one is among them.
  std::shared_ptr<std::atomic<std::size_t>> unfinished_;
};

// The lock on the marker file. Closing it frees the data folder for another instance;
// a program keeps it for its whole life (keep_until_exit), so that the next instance
// starts only once everything of this one, its engine included, has stopped.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Leaves the descriptor open until the process ends, when the system drops the lock.
  void keep_until_exit() { fd_ = -1; }

 private:
  int fd_;
};

// The first instance's listening socket; closing it removes the socket file.
class InstanceReceiver {
 public:
  InstanceReceiver(int listen_fd, std::filesystem::path socket_path, ReceiveLimits limits = {})
      : listen_fd_(listen_fd), socket_path_(std::move(socket_path)), limits_(limits) {}
  ~InstanceReceiver();
  InstanceReceiver(const InstanceReceiver&) = delete;
  InstanceReceiver& operator=(const InstanceReceiver&) = delete;

  int listen_fd() const { return listen_fd_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }
  // Accepts the next waiting connection from a process of our own user and reads what
  // it has sent, which is mostly the whole message; nullptr when none is waiting. A
  // peer of another user, a message that fails, and one that is not whole while
  // `unfinished` others are not either, are closed on the way.
  std::unique_ptr<HandoverConnection> accept_connection();

 private:
  int listen_fd_;
  std::filesystem::path socket_path_;
  ReceiveLimits limits_;
  std::shared_ptr<std::atomic<std::size_t>> unfinished_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

// The peer's uid of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd);

struct SettleLimits {
  // How long a launch that finds the marker held keeps looking for a receiver that
  // answers (the first instance may still be starting, or be ending) before it gives
  // up; it never runs as a second instance on the same data folder.
  std::chrono::milliseconds find_receiver{std::chrono::seconds(10)};
  // How long a sender waits for the answer to a hand-over it sent. The first instance
  // answers only once its setup hook has run, which starts the engine.
  std::chrono::milliseconds answer{std::chrono::seconds(60)};
  // The receiver's, when this launch becomes the first instance.
  ReceiveLimits receive;
};

class SingleInstance {
 public:
  enum class Role {
    // This launch holds the marker and receives hand-overs.
    Primary,
    // Another instance took the hand-over: exit with code 0.
    HandedOver,
  };
  struct Outcome {
    Role role = Role::HandedOver;
    // Primary only.
    std::unique_ptr<InstanceLock> lock;
    std::unique_ptr<InstanceReceiver> receiver;
  };

  // Settles which instance this is; on a held marker sends `handover_data` (already
  // encoded) and waits for the answer. Every error names the path it concerns.
  static support::Result<Outcome> settle(const std::filesystem::path& data_folder,
                                         const std::filesystem::path& runtime_dir,
                                         std::string_view identifier,
                                         std::string_view handover_data, SettleLimits limits = {});

  enum class Sent {
    Acknowledged,
    // No receiver there, or it went away or refused us without an answer.
    Unreachable,
    // The receiver took the connection but did not answer in time.
    TimedOut,
  };
  // The sending side alone.
  static Sent send_handover(const std::filesystem::path& socket_path, std::uint32_t tag,
                            std::string_view data, std::chrono::milliseconds answer_limit);
};

}  // namespace quillbrook::shell
