#pragma once
// One running instance per user: the first launch holds an exclusive lock on the
// marker file "<identifier>-sim" in the runtime folder and listens on the Unix stream
// socket "<identifier>-sic" there. A later launch sends its working directory and
// arguments over the socket and waits for the one-byte answer that the first sends
// after handling them. A peer of another user is refused on both sides.

#include <sys/types.h>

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
// A hand-over larger than this is refused (argument lists are far smaller).
inline constexpr std::uint32_t kMaxHandoverBytes = 16u << 20;

struct InstanceHandover {
  std::string working_directory;
  // The sender's arguments, its program path first.
  std::vector<std::string> arguments;
  friend bool operator==(const InstanceHandover&, const InstanceHandover&) = default;
};

// cwd + "|" + arguments joined by "|" + one NUL; no escaping.
std::string encode_handover(std::string_view working_directory,
                            const std::vector<std::string>& arguments);
// Ignores (nullopt) another tag; reads up to the first NUL, replaces invalid UTF-8 and
// splits at every "|": the first piece is the working directory.
std::optional<InstanceHandover> decode_handover(std::uint32_t tag, std::string_view data);

// The working directory as text; empty when it cannot be read or is not UTF-8.
std::string current_directory_text();

struct InstanceNames {
  std::filesystem::path marker;
  std::filesystem::path socket;
};
InstanceNames instance_names(const std::filesystem::path& runtime_dir, std::string_view identifier);

// The receiving side of one connection: collects the framed message, then answers.
class HandoverConnection {
 public:
  explicit HandoverConnection(int fd) : fd_(fd) {}
  ~HandoverConnection();
  HandoverConnection(const HandoverConnection&) = delete;
  HandoverConnection& operator=(const HandoverConnection&) = delete;

  int fd() const { return fd_; }
  enum class Progress { NeedMore, Complete, Failed };
  // Reads what is available (the socket is non-blocking).
  Progress on_readable();
  std::uint32_t tag() const { return tag_; }
  const std::string& data() const { return data_; }
  // Sends the one-byte acknowledgement.
  void acknowledge();

 private:
  int fd_;
  std::string header_;
  std::uint32_t tag_ = 0;
  std::uint32_t length_ = 0;
  bool have_header_ = false;
  std::string data_;
};

// The first instance: holds the marker lock and the listening socket.
class InstanceReceiver {
 public:
  ~InstanceReceiver();
  InstanceReceiver(const InstanceReceiver&) = delete;
  InstanceReceiver& operator=(const InstanceReceiver&) = delete;

  int listen_fd() const { return listen_fd_; }
  // Accepts one waiting connection from a process of our own user; nullptr when none
  // is waiting or the peer is refused.
  std::unique_ptr<HandoverConnection> accept_connection();

 private:
  friend class SingleInstance;
  InstanceReceiver(int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
};

// The peer's uid of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd);

class SingleInstance {
 public:
  enum class Role {
    // This launch holds the marker and receives hand-overs.
    Primary,
    // Another instance took the hand-over: exit with code 0.
    HandedOver,
    // The marker is held but no receiver answered: run on without a receiver.
    Independent,
  };
  struct Outcome {
    Role role = Role::Independent;
    std::unique_ptr<InstanceReceiver> receiver;  // Primary only
  };

  // Settles which instance this is; on a held marker sends `handover_data` (already
  // encoded) and waits for the answer.
  static support::Result<Outcome> settle(const std::filesystem::path& runtime_dir,
                                         std::string_view identifier,
                                         std::string_view handover_data);
  // The sending side alone: true when the receiver acknowledged.
  static bool send_handover(const std::filesystem::path& socket_path, std::uint32_t tag,
                            std::string_view data);
};

}  // namespace quillbrook::shell
