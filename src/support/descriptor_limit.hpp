#pragma once
// The process's limit on open descriptors. Desktop sessions start programs with a soft
// limit of 1,024 and a far higher hard one, which a program may raise itself to; the
// engine's peers and files, the media server's connections and the session store all
// draw on the same table.

#include <cstddef>

namespace quillbrook::support {

// The soft limit is never raised beyond this, however high the hard one: some system
// hard limits are a billion, and nothing here needs more.
inline constexpr std::size_t kDescriptorLimitCeiling = 65536;

// Raises the soft RLIMIT_NOFILE to the hard one, at most to `ceiling`; a soft limit
// already above that stays. The program's main calls it before anything opens.
void raise_descriptor_limit(std::size_t ceiling = kDescriptorLimitCeiling);

// The soft RLIMIT_NOFILE as it stands.
std::size_t descriptor_limit();

}  // namespace quillbrook::support
