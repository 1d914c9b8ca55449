/*
 * Keeps one running instance per data folder. settle opens a marker file in the data folder and
 * tries a non-blocking exclusive flock on it. The winner binds a Unix socket in the runtime
 * directory, records its path in the marker and becomes the primary. A loser reads the recorded
 * path, sends its working directory and arguments as one framed message, and waits for a one-byte
 * acknowledgement. The primary's InstanceReceiver accepts same-user connections, and each
 * HandoverConnection assembles the 8-byte header and payload across reads, sharing a counter of
 * unfinished connections.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support/paths.hpp"

namespace quillbrook::shell {

namespace {

using support::fail;
using Clock = std::chrono::steady_clock;

// "{path}: {the system's text}", the form of every failure here.
std::string path_error(const std::filesystem::path& path, int error) {
  return path.string() + ": " + std::strerror(error);
}

// Waits until the socket is ready for `events` or the deadline passes; false on the
// deadline.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The remaining time is rounded down to whole milliseconds, so under one millisecond left
    // counts as passed.
    if (left <= 0) return false;
    pollfd ready{fd, events, 0};
    // The timeout is capped at 2^30 ms so that it fits poll's int argument.
    const int got = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (got > 0) return true;
    // EINTR and a poll timeout both loop, recomputing the remaining time; a timeout then ends at
    // the deadline check.
    if (got < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

enum class Written { Done, Failed, TimedOut };

// Writes everything to a non-blocking socket before the deadline.
Written write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE. After a partial
    // send only the unsent rest is tried again.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Written::Failed;
    if (!wait_ready(fd, POLLOUT, deadline)) return Written::TimedOut;
  }
  return Written::Done;
}

std::string duration_text(std::chrono::milliseconds duration) {
  // For example, 2000 ms gives "2 s" and 1500 ms gives "1500 ms".
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// Between the identifier and the data folder's digest in the socket's name.
constexpr const char* kSocketInfix = "-sic-";
constexpr std::size_t kFolderDigestSize = 16;

// 64-bit FNV-1a: a short, stable name for a data folder, kFolderDigestSize digits.
std::string folder_digest(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  // 16 hex digits plus the terminating NUL. %016llx zero-pads, so every digest has exactly
  // kFolderDigestSize characters, as socket_name_size assumes.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return digits;
}

// The socket path the marker's holder recorded: its bytes followed by a line feed, so
// that a record still being written is not taken.
std::optional<std::filesystem::path> recorded_socket(int marker_fd) {
  char buffer[4096];
  const ssize_t got = ::pread(marker_fd, buffer, sizeof buffer, 0);
  // Fewer than 2 bytes cannot hold a path and its line feed. pread at offset 0 leaves the
  // descriptor's file offset untouched.
  if (got < 2 || buffer[got - 1] != '\n') return std::nullopt;
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(got) - 1));
}

std::string frame_header(std::uint32_t tag, std::uint32_t length) {
  std::string header(8, '\0');
  // Tag and length go in host byte order, and on_readable decodes them the same way; both ends are
  // on one machine.
  std::memcpy(header.data(), &tag, 4);
  std::memcpy(header.data() + 4, &length, 4);
  return header;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // sun_path must hold the path and its NUL, so a path of sizeof(sun_path) bytes or more is
  // rejected rather than truncated.
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

}  // namespace

std::string encode_handover(std::string_view working_directory,
                            const std::vector<std::string>& arguments) {
  // The working directory comes first, then each argument, each followed by a NUL. For example,
  // "/home" with arguments {"app","x"} gives "/home\0app\0x\0", 12 bytes.
  std::size_t size = working_directory.size() + 1;
  for (const auto& argument : arguments) size += argument.size() + 1;
  std::string data;
  data.reserve(size);
  data.append(working_directory).push_back('\0');
  for (const auto& argument : arguments) data.append(argument).push_back('\0');
  return data;
}

std::optional<InstanceHandover> decode_handover(std::uint32_t tag, std::string_view data) {
  // The trailing-NUL check ensures that every find below succeeds, so nul is never npos. Even an
  // empty working directory encodes as one NUL, so empty data is never valid.
  if (tag != kHandoverTag || data.empty() || data.back() != '\0') return std::nullopt;
  InstanceHandover handover;
  bool first = true;
  while (!data.empty()) {
    const std::size_t nul = data.find('\0');
    std::string piece(data.substr(0, nul));
    if (first) {
      handover.working_directory = std::move(piece);
      first = false;
    } else {
      handover.arguments.push_back(std::move(piece));
    }
    data.remove_prefix(nul + 1);
  }
  return handover;
}

std::string current_directory() {
  std::string buffer(4096, '\0');
  // getcwd reports ERANGE when the buffer is too small. The buffer doubles from 4096, with 2 MiB
  // as the last size tried; after that, or on any other error, an empty string is returned.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  // Trims the buffer to the text getcwd wrote, dropping the unused NUL padding.
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

InstanceNames instance_names(const std::filesystem::path& data_folder,
                             const std::filesystem::path& runtime_dir,
                             std::string_view identifier) {
  std::error_code ignored;
  // The resolved folder is hashed, so different spellings of one folder share a socket. When
  // resolution fails, the path is hashed as given.
  auto folder = std::filesystem::weakly_canonical(data_folder, ignored);
  if (folder.empty()) folder = data_folder;
  // The marker lives inside the data folder. The socket lives in the runtime directory, named by
  // the identifier, "-sic-" and the 16-digit digest.
  return {data_folder / (std::string(identifier) + "-sim"),
          runtime_dir / (std::string(identifier) + kSocketInfix + folder_digest(folder.native()))};
}

std::size_t socket_name_size(std::string_view identifier) {
  // The length of the socket's file name alone; for example, identifier "app" gives 3 + 5 + 16 =
  // 24.
  return identifier.size() + std::strlen(kSocketInfix) + kFolderDigestSize;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  // SO_PEERCRED reports the credentials of the process at the other end of the Unix socket.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

HandoverConnection::~HandoverConnection() {
  // A connection still counted as unfinished gives back its slot here when it is destroyed before
  // reaching a final result.
  if (unfinished_) unfinished_->fetch_sub(1);
  if (fd_ >= 0) ::close(fd_);
}

HandoverConnection::Progress HandoverConnection::finish(Progress progress) {
  if (progress == Progress::Complete) complete_ = true;
  // Complete or Failed gives back the slot once; resetting the pointer keeps the destructor from
  // giving it back again. NeedMore keeps the slot.
  if (progress != Progress::NeedMore && unfinished_) {
    unfinished_->fetch_sub(1);
    unfinished_.reset();
  }
  return progress;
}

HandoverConnection::Progress HandoverConnection::on_readable() {
  if (complete_) return Progress::Complete;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return finish(Progress::Failed);
      // When no more data is available yet, the connection fails once its read deadline has
      // passed; otherwise the caller waits for the next readable event.
      return finish(Clock::now() >= deadline_ ? Progress::Failed : Progress::NeedMore);
    }
    if (got == 0) return finish(Progress::Failed);  // closed before the message was whole
    std::string_view bytes(buffer, static_cast<std::size_t>(got));
    if (!have_header_) {
      // The 8-byte header may arrive split across reads, so it is gathered in header_ before tag
      // and length are decoded.
      const std::size_t take = std::min<std::size_t>(8 - header_.size(), bytes.size());
      header_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (header_.size() < 8) continue;
      std::memcpy(&tag_, header_.data(), 4);
      std::memcpy(&length_, header_.data() + 4, 4);
      // An oversized length fails before any payload is buffered, which bounds the memory each
      // connection can use.
      if (length_ > kMaxHandoverBytes) return finish(Progress::Failed);
      have_header_ = true;
    }
    // Bytes beyond the announced length are dropped. For example, with length 12 and 20 payload
    // bytes in one read, 12 are kept and the message is complete.
    data_.append(bytes.substr(0, std::min<std::size_t>(length_ - data_.size(), bytes.size())));
    if (data_.size() == length_) return finish(Progress::Complete);
  }
}

// The sender waits for this one byte. The write is bounded to one second and its result is
// ignored.
void HandoverConnection::acknowledge() {
  (void)write_all(fd_, std::string_view("\1", 1), Clock::now() + std::chrono::seconds(1));
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceReceiver::~InstanceReceiver() {
  // Only a receiver holding a listening socket unlinks its path.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
}

std::unique_ptr<HandoverConnection> InstanceReceiver::accept_connection() {
  // Connections closed on the way are bounded per call, so that a flood of them cannot
  // hold the caller's loop; what is left waits for the next call.
  for (int closed = 0; closed < 64; ++closed) {
    // Accepted sockets are non-blocking, so on_readable can return NeedMore instead of stalling.
    // When no connection waits, accept4 fails and the call returns null.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    const auto uid = peer_uid(fd);
    // Connections from other users are closed unread.
    if (!uid || *uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_unique<HandoverConnection>(fd, Clock::now() + limits_.read);
    // A first read is tried at once: a message that is already whole is returned without taking an
    // unfinished slot.
    switch (connection->on_readable()) {
      case HandoverConnection::Progress::Complete:
        return connection;
      case HandoverConnection::Progress::Failed:
        continue;
      case HandoverConnection::Progress::NeedMore:
        break;
    }
    // fetch_add returns the previous count. With a limit of 8, previous counts 0 to 7 are
    // admitted, and a ninth unfinished connection is undone and dropped.
    if (unfinished_->fetch_add(1) >= limits_.unfinished) {
      unfinished_->fetch_sub(1);
      continue;
    }
    // The connection now owns one slot and gives it back through finish() or its destructor.
    connection->unfinished_ = unfinished_;
    return connection;
  }
  return nullptr;
}

SingleInstance::Sent SingleInstance::send_handover(const std::filesystem::path& socket_path,
                                                   std::uint32_t tag, std::string_view data,
                                                   std::chrono::milliseconds answer_limit) {
  const auto address = socket_address(socket_path);
  // Oversized payloads are never sent, which matches the limit the receiver enforces.
  if (!address || data.size() > kMaxHandoverBytes) return Sent::Unreachable;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Sent::Unreachable;
  Sent sent = Sent::Unreachable;
  // A full backlog refuses a non-blocking connect at once (EAGAIN): another try follows.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
    // One deadline covers writing the frame and waiting for the acknowledgement.
    const auto deadline = Clock::now() + answer_limit;
    // Only a receiver of our own user gets our arguments.
    const auto uid = peer_uid(fd);
    Written written = Written::Failed;
    if (uid && *uid == ::getuid()) {
      written = write_all(fd, frame_header(tag, static_cast<std::uint32_t>(data.size())), deadline);
      if (written == Written::Done) written = write_all(fd, data, deadline);
    }
    // A failed send, a peer of another user, or a close before the answer byte all leave
    // Unreachable, so settle tries again. Only a timed-out write or wait gives TimedOut.
    if (written == Written::TimedOut) sent = Sent::TimedOut;
    if (written == Written::Done) {
      char answer = 0;
      for (;;) {
        if (!wait_ready(fd, POLLIN, deadline)) {
          sent = Sent::TimedOut;
          break;
        }
        const ssize_t got = ::recv(fd, &answer, 1, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got == 1) sent = Sent::Acknowledged;
        break;
      }
    }
  }
  ::close(fd);
  return sent;
}

namespace {

// Becomes the receiver: binds the socket, then records its path in the marker.
support::Result<SingleInstance::Outcome> become_primary(const InstanceNames& names,
                                                        std::unique_ptr<InstanceLock> lock,
                                                        int marker_fd, ReceiveLimits limits) {
  const auto address = socket_address(names.socket);
  if (!address) return fail(names.socket.string() + ": the path is too long for a socket");
  // We hold the marker, and the name is this data folder's: a socket file left there
  // belongs to an instance that ended.
  ::unlink(names.socket.c_str());
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) return fail(path_error(names.socket, errno));
  // While binding, umask 0077 makes the socket file accessible only to its owner. The previous
  // mask is restored before the result is checked.
  const mode_t previous = ::umask(0077);
  const int bound =
      ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  ::umask(previous);
  if (bound != 0 || ::listen(listen_fd, 64) != 0) {
    const int error = errno;
    ::close(listen_fd);
    return fail(path_error(names.socket, error));
  }
  auto receiver = std::make_unique<InstanceReceiver>(listen_fd, names.socket, limits);
  // The path is recorded only after listen succeeds, so a complete record always names a socket
  // that is accepting. ftruncate first removes a longer record left by an ended instance.
  const std::string record = names.socket.native() + "\n";
  if (::ftruncate(marker_fd, 0) != 0 ||
      ::pwrite(marker_fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
    // On this failure the receiver's destructor closes and unlinks the socket, and the lock closes
    // the marker.
    return fail(path_error(names.marker, errno));
  }
  SingleInstance::Outcome outcome;
  outcome.role = SingleInstance::Role::Primary;
  outcome.lock = std::move(lock);
  outcome.receiver = std::move(receiver);
  return outcome;
}

}  // namespace

support::Result<SingleInstance::Outcome> SingleInstance::settle(
    const std::filesystem::path& data_folder, const std::filesystem::path& runtime_dir,
    std::string_view identifier, std::string_view handover_data, SettleLimits limits) {
  if (auto created = support::create_private_folder(data_folder); !created)
    return fail(data_folder.string() + ": " + created.error().to_string());
  const InstanceNames names = instance_names(data_folder, runtime_dir, identifier);
  // From here on the InstanceLock owns the marker descriptor, so every return below closes it
  // unless the lock moves into the outcome.
  const int marker_fd = ::open(names.marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (marker_fd < 0) return fail(path_error(names.marker, errno));
  auto lock = std::make_unique<InstanceLock>(marker_fd);
  // The size is checked before contacting anyone, because send_handover would only report
  // Unreachable until give_up.
  if (handover_data.size() > kMaxHandoverBytes) {
    return fail("the arguments are too large to hand over (" +
                std::to_string(handover_data.size()) + " bytes)");
  }

  const auto give_up = Clock::now() + limits.find_receiver;
  std::optional<std::filesystem::path> receiver;
  for (;;) {
    // The flock lasts as long as the marker descriptor stays open, which is as long as the primary
    // keeps its InstanceLock.
    if (::flock(marker_fd, LOCK_EX | LOCK_NB) == 0) {
      return become_primary(names, std::move(lock), marker_fd, limits.receive);
    }
    // EWOULDBLOCK means another process holds the lock; any other error ends the attempt.
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(path_error(names.marker, errno));
    // receiver keeps the last recorded path across rounds for the final failure message.
    if (auto recorded = recorded_socket(marker_fd)) {
      receiver = std::move(recorded);
      switch (send_handover(*receiver, kHandoverTag, handover_data, limits.answer)) {
        case Sent::Acknowledged:
          // A default Outcome, carrying no lock or receiver: the running instance took the
          // arguments.
          return Outcome{};
        // A receiver that accepted the connection but did not answer in time is not tried again.
        case Sent::TimedOut:
          return fail("the running instance did not answer at " + receiver->string() + " within " +
                      duration_text(limits.answer));
        case Sent::Unreachable:
          break;
      }
    }
    // With find_receiver at 2 s, at most about forty rounds of 50 ms sleeps pass before this
    // failure.
    if (Clock::now() >= give_up) {
      return fail("another instance holds " + names.marker.string() + " but does not answer" +
                  (receiver ? " at " + receiver->string() : std::string()));
    }
    // The holder is starting (its socket is not recorded yet) or ending (its socket is
    // gone, its lock not yet).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace quillbrook::shell
