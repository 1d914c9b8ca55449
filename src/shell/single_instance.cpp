#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/assets.hpp"

namespace quillbrook::shell {

namespace {

using support::Error;
using support::fail;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string frame_header(std::uint32_t tag, std::uint32_t length) {
  std::string header(8, '\0');
  std::memcpy(header.data(), &tag, 4);
  std::memcpy(header.data() + 4, &length, 4);
  return header;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

}  // namespace

std::string encode_handover(std::string_view working_directory,
                            const std::vector<std::string>& arguments) {
  std::string data(working_directory);
  data += '|';
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i) data += '|';
    data += arguments[i];
  }
  data += '\0';
  return data;
}

std::optional<InstanceHandover> decode_handover(std::uint32_t tag, std::string_view data) {
  if (tag != kHandoverTag) return std::nullopt;
  if (const auto nul = data.find('\0'); nul != std::string_view::npos) data = data.substr(0, nul);
  const std::string text = utf8_lossy(data);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto bar = text.find('|', start);
    pieces.push_back(
        text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  InstanceHandover handover;
  handover.working_directory = std::move(pieces.front());
  handover.arguments.assign(std::make_move_iterator(pieces.begin() + 1),
                            std::make_move_iterator(pieces.end()));
  return handover;
}

std::string current_directory_text() {
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return utf8_lossy(buffer) == buffer ? buffer : std::string();
}

InstanceNames instance_names(const std::filesystem::path& runtime_dir,
                             std::string_view identifier) {
  return {runtime_dir / (std::string(identifier) + "-sim"),
          runtime_dir / (std::string(identifier) + "-sic")};
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

HandoverConnection::~HandoverConnection() {
  if (fd_ >= 0) ::close(fd_);
}

HandoverConnection::Progress HandoverConnection::on_readable() {
  char buffer[4096];
  while (true) {
    const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::NeedMore;
      return Progress::Failed;
    }
    if (got == 0) return Progress::Failed;  // closed before the message was whole
    std::string_view bytes(buffer, static_cast<std::size_t>(got));
    if (!have_header_) {
      const std::size_t take = std::min<std::size_t>(8 - header_.size(), bytes.size());
      header_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (header_.size() < 8) continue;
      std::memcpy(&tag_, header_.data(), 4);
      std::memcpy(&length_, header_.data() + 4, 4);
      if (length_ > kMaxHandoverBytes) return Progress::Failed;
      have_header_ = true;
      data_.reserve(length_);
    }
    data_.append(bytes.substr(0, std::min<std::size_t>(length_ - data_.size(), bytes.size())));
    if (data_.size() == length_) return Progress::Complete;
  }
}

void HandoverConnection::acknowledge() { write_all(fd_, std::string_view("\1", 1)); }

InstanceReceiver::~InstanceReceiver() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::unique_ptr<HandoverConnection> InstanceReceiver::accept_connection() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  const auto uid = peer_uid(fd);
  if (!uid || *uid != ::getuid()) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<HandoverConnection>(fd);
}

bool SingleInstance::send_handover(const std::filesystem::path& socket_path, std::uint32_t tag,
                                   std::string_view data) {
  const auto address = socket_address(socket_path);
  if (!address) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool acknowledged = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
    // Only a receiver of our own user gets our arguments.
    const auto uid = peer_uid(fd);
    if (uid && *uid == ::getuid() && data.size() <= kMaxHandoverBytes &&
        write_all(fd, frame_header(tag, static_cast<std::uint32_t>(data.size()))) &&
        write_all(fd, data)) {
      char answer = 0;
      ssize_t got;
      do {
        got = ::recv(fd, &answer, 1, 0);
      } while (got < 0 && errno == EINTR);
      acknowledged = got == 1;
    }
  }
  ::close(fd);
  return acknowledged;
}

support::Result<SingleInstance::Outcome> SingleInstance::settle(
    const std::filesystem::path& runtime_dir, std::string_view identifier,
    std::string_view handover_data) {
  const InstanceNames names = instance_names(runtime_dir, identifier);
  const int lock_fd = ::open(names.marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail(Error::from_errno(errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lock_fd);
    if (error != EWOULDBLOCK) return fail(Error::from_errno(error));
    Outcome outcome;
    outcome.role = send_handover(names.socket, kHandoverTag, handover_data) ? Role::HandedOver
                                                                            : Role::Independent;
    return outcome;
  }

  const auto address = socket_address(names.socket);
  if (!address) {
    ::close(lock_fd);
    return fail("the runtime folder's path is too long for a socket");
  }
  // We hold the marker, so a socket file left there belongs to an instance that ended.
  ::unlink(names.socket.c_str());
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) {
    const int error = errno;
    ::close(lock_fd);
    return fail(Error::from_errno(error));
  }
  const mode_t previous = ::umask(0077);
  const int bound =
      ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  ::umask(previous);
  if (bound != 0 || ::listen(listen_fd, 16) != 0) {
    const int error = errno;
    ::close(listen_fd);
    ::close(lock_fd);
    return fail(Error::from_errno(error));
  }
  Outcome outcome;
  outcome.role = Role::Primary;
  outcome.receiver.reset(new InstanceReceiver(lock_fd, listen_fd, names.socket));
  return outcome;
}

}  // namespace quillbrook::shell
