/*
 * Builds the rejection texts that commands send back and finds one argument's raw JSON value.
 */
#include "commands/arguments.hpp"

namespace quillbrook::commands {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return text;
}

std::string missing_state(std::string_view command) {
  std::string text = "state not managed for field `state` on command `";
  text.append(command).append("`. You must call `.manage()` before using this command");
  return text;
}

Argument<const shell::Json*> argument_value(const shell::CommandCall& call, std::string_view key) {
  const std::string& command = call.name;
  // A bytes payload has no JSON to search, so it is rejected with its own detail.
  if (!call.args) {
    std::string detail = "command ";
    detail.append(command)
        .append(" expected a value for key ")
        .append(key)
        .append(" but the IPC call used a bytes payload");
    return std::unexpected(invalid_args(key, command, detail));
  }
  const shell::Json& args = *call.args;
  // A payload that is JSON but not an object falls through to the missing-key text, the same as an
  // absent key.
  if (args.is_object()) {
    // The pointer refers into *call.args, so it is valid only while the call's arguments live.
    if (const auto found = args.find(std::string(key)); found != args.end()) return &*found;
  }
  std::string detail = "command ";
  detail.append(command).append(" missing required key ").append(key);
  return std::unexpected(invalid_args(key, command, detail));
}

}  // namespace quillbrook::commands
