/*
 * Derives the listening port range and its text form.
 */
#include "engine/session_options.hpp"

#include <algorithm>

namespace quillbrook::engine {

PortRange listening_port_range(std::uint16_t listening_port) {
  // The sum is taken in unsigned so it cannot wrap: 65530 + 19 clamps to 65535.
  const unsigned last = std::min<unsigned>(listening_port + 19u, 65535u);
  return {listening_port, static_cast<std::uint16_t>(last)};
}

std::string PortRange::text() const { return std::to_string(first) + "-" + std::to_string(last); }

}  // namespace quillbrook::engine
