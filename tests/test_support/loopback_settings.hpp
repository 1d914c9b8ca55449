#pragma once
// Settings of a quiet libtorrent session for tests: 127.0.0.1 on a port the system
// picks, no DHT, local discovery, UPnP or NAT-PMP, and TCP only, since uTP on loopback
// is an order of magnitude slower. Header-only: only tests that link libtorrent use it.

#include <libtorrent/settings_pack.hpp>

namespace quillbrook::testing {

inline lt::settings_pack quiet_loopback_settings() {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
  return pack;
}

}  // namespace quillbrook::testing
