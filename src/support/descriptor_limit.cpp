/*
 * Reads the soft open-descriptor limit and raises it toward the hard one, bounded by a ceiling.
 */
#include "support/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace quillbrook::support {

void raise_descriptor_limit(std::size_t ceiling) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Example: hard 1048576 with ceiling 65536 gives 65536; hard 4096 gives 4096.
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, ceiling);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::size_t descriptor_limit() {
  rlimit limit{};
  // An unreadable or unlimited soft limit is reported as the largest size_t.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace quillbrook::support
