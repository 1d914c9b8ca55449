#pragma once
// The libtorrent settings for EngineSessionOptions. Every setting not named here stays
// at the engine's default.

#include <cstdint>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include "engine/session_options.hpp"

namespace quillbrook::engine {

// Listening on 0.0.0.0 at exactly `port` (0: any); the caller walks the range.
lt::settings_pack make_settings_pack(const EngineSessionOptions& options, std::uint16_t port);
std::string listen_interfaces_for(std::uint16_t port);

// A TCP port that is free on 0.0.0.0 now, chosen by the system; 0 when none can be
// had. Listening at port 0 would let the system choose one port per local address.
std::uint16_t system_chosen_port();

// Session parameters with the settings, the POSIX disk back-end and the saved DHT state.
lt::session_params make_session_params(const EngineSessionOptions& options, std::uint16_t port);

}  // namespace quillbrook::engine
