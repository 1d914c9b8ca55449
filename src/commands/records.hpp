#pragma once
// The small record written back for the default client's status. The records the
// page sends with its commands belong to the ports that take them
// (engine/torrent_engine.hpp, torrent_creator/torrent_creator.hpp); reading them from
// JSON lives in record_reading.

#include <optional>
#include <string>

namespace quillbrook::commands {

struct DefaultClientStatus {
  bool supported = false;
  bool is_default = false;
  std::optional<std::string> current_handler;
};

}  // namespace quillbrook::commands
