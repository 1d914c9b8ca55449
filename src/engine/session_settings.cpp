#include "engine/session_settings.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libtorrent/alert.hpp>
#include <libtorrent/posix_disk_io.hpp>

#include "engine/dht_state.hpp"

namespace quillbrook::engine {

std::string listen_interfaces_for(std::uint16_t port) { return "0.0.0.0:" + std::to_string(port); }

std::uint16_t system_chosen_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

lt::settings_pack make_settings_pack(const EngineSessionOptions& options, std::uint16_t port) {
  lt::settings_pack pack;
  pack.set_int(
      lt::settings_pack::alert_mask,
      static_cast<int>(static_cast<std::uint32_t>(
          lt::alert_category::status | lt::alert_category::error | lt::alert_category::storage |
          lt::alert_category::piece_progress | lt::alert_category::connect)));
  // Removals and reads wait for their alerts; a long queue keeps them from being dropped.
  pack.set_int(lt::settings_pack::alert_queue_size, 100000);
  pack.set_str(lt::settings_pack::listen_interfaces, listen_interfaces_for(port));
  // We walk the port range ourselves, one port at a time, so the engine must not
  // try ports of its own choosing after a failed bind.
  pack.set_int(lt::settings_pack::max_retry_port_bind, 0);
  pack.set_bool(lt::settings_pack::listen_system_port_fallback, false);
  pack.set_bool(lt::settings_pack::enable_dht, options.dht);
  if (options.dht_bootstrap_nodes)
    pack.set_str(lt::settings_pack::dht_bootstrap_nodes, *options.dht_bootstrap_nodes);
  pack.set_bool(lt::settings_pack::enable_lsd, options.local_discovery);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  if (!options.utp) {
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
  }
  return pack;
}

lt::session_params make_session_params(const EngineSessionOptions& options, std::uint16_t port) {
  lt::session_params params;
  if (options.dht) {
    if (auto folder = dht_state_folder(options)) params = load_dht_state(*folder);
  }
  params.settings = make_settings_pack(options, port);
  // The POSIX back-end (pread and pwrite) uses less CPU time for a download than the
  // default memory-mapped one, which also pays page faults to read pieces back through
  // the mapping for hashing. It keeps unchosen files' slices in its part file only for
  // priorities set after the add, which the session's add takes care of.
  params.disk_io_constructor = lt::posix_disk_io_constructor;
  return params;
}

}  // namespace quillbrook::engine
