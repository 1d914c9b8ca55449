#pragma once
// The DHT's routing state, kept across runs in the engine's own per-user cache folder
// (never in the session folder), so the DHT need not bootstrap from nothing each start.

#include <filesystem>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <optional>

#include "engine/session_options.hpp"

namespace quillbrook::engine {

// The folder for the options: their own, else user_cache_dir()/com.quillbrook.client/dht.
std::optional<std::filesystem::path> dht_state_folder(const EngineSessionOptions& options);

// Session parameters holding the saved DHT state; empty ones when there is none.
lt::session_params load_dht_state(const std::filesystem::path& folder);
// Saves the session's DHT state; failures are ignored (the state is only a head start).
void save_dht_state(const lt::session& session, const std::filesystem::path& folder);

}  // namespace quillbrook::engine
