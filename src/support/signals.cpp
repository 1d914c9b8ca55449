/*
 * Sets the process to ignore SIGPIPE for every program.
 */
#include "support/signals.hpp"

#include <csignal>

namespace quillbrook::support {

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace quillbrook::support
