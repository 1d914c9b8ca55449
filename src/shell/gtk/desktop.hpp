#pragma once
// The desktop backend: GTK 3 and WebKitGTK 4.1. Only this folder sees their headers.

#include <memory>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/builder.hpp"

namespace quillbrook::shell::gtk {

// Initialises GTK and the features in the builder's order. The single-instance
// feature settles first, before the display is opened: a launch that handed over
// returns an application whose handed_over() is true. `arguments` are the process's,
// program path first.
support::Result<std::unique_ptr<RunnableApp>> build_desktop_app(Builder builder, AppContext context,
                                                                std::vector<std::string> arguments);

}  // namespace quillbrook::shell::gtk
