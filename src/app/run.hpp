#pragma once

namespace quillbrook::app {

// Configures the shell, builds the application and runs its event loop until the
// process ends: 0 when the last window closes or a second launch handed over, 101
// on a fatal error.
int run(int argc, char** argv);

}  // namespace quillbrook::app
