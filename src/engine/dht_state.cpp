/*
 * Keeps the session's DHT state across runs in one file named "state", in a folder the options may
 * name or else under the user cache folder. load_dht_state turns the file into session_params, and
 * save_dht_state writes through a ".tmp" sibling with write_file_atomically. Both treat failure as
 * having no state: a missing, unreadable, empty or unparsable file loads as default params, and
 * save errors are dropped.
 */
#include "engine/dht_state.hpp"

#include <libtorrent/session_handle.hpp>
#include <system_error>

#include "support/atomic_file.hpp"
#include "support/paths.hpp"

namespace quillbrook::engine {

namespace fs = std::filesystem;

namespace {
constexpr const char* kStateFile = "state";
// The state is the node's id and a few hundred nodes: a few kilobytes.
constexpr std::uint64_t kMaxStateBytes = 4 << 20;
}

std::optional<fs::path> dht_state_folder(const EngineSessionOptions& options) {
  // The option wins; otherwise the path is <cache>/<app identifier>/dht, and there is no folder
  // when the cache folder is unknown.
  if (options.dht_state_folder) return options.dht_state_folder;
  auto cache = support::user_cache_dir();
  if (!cache) return std::nullopt;
  return *cache / std::string(support::kAppIdentifier) / "dht";
}

lt::session_params load_dht_state(const fs::path& folder) {
  auto bytes = support::read_whole_file(folder / kStateFile, kMaxStateBytes);
  if (!bytes || bytes->empty()) return {};
  try {
    return lt::read_session_params(
        lt::span<const char>(bytes->data(), static_cast<std::ptrdiff_t>(bytes->size())),
        lt::session_handle::save_dht_state);
  } catch (const std::exception&) {
    return {};
  }
}

void save_dht_state(const lt::session& session, const fs::path& folder) {
  try {
    const auto buffer =
        lt::write_session_params_buf(session.session_state(lt::session_handle::save_dht_state),
                                     lt::session_handle::save_dht_state);
    (void)support::create_private_folder(folder);
    const auto target = folder / kStateFile;
    (void)support::write_file_atomically(target, fs::path(target) += ".tmp",
                                         std::string_view(buffer.data(), buffer.size()),
                                         {.remove_temporary_on_failure = true});
  } catch (const std::exception&) {
  }
}

}  // namespace quillbrook::engine
