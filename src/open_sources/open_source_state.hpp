#pragma once
// PLACEHOLDER until the open-source queue lands: the managed state that run()
// registers first. The queue's own work (normalisation, intakes, the command that
// drains it) replaces this file.

#include <deque>
#include <mutex>
#include <string>

namespace quillbrook::open_sources {

struct OpenSourceState {
  std::mutex mutex;
  std::deque<std::string> queue;
};

}  // namespace quillbrook::open_sources
