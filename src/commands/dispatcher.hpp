#pragma once
// The program's command handler: the page's 14 commands, matched by exact name.
// Six are answered in place on the calling (main) thread; the other eight run as
// tasks on the shared run time and answer when their work ends.

#include "shell/shell.hpp"

namespace quillbrook::commands {

// Claims the call (true) when its name is one of the 14 and answers it now or later;
// declines every other name (false) without touching the arguments or responder.
bool dispatch_command(const shell::AppHandle& app, shell::CommandCall& call);

}  // namespace quillbrook::commands
