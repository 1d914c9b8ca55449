#pragma once
// Reading one command argument or the managed state, with the rejection texts the
// page sees: "invalid args `{key}` for command `{command}`: {detail}" and the
// missing-state text.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "shell/shell.hpp"
#include "support/error.hpp"

namespace quillbrook::commands {

// A rejection text, ready for the responder.
template <class T>
using Argument = std::expected<T, std::string>;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_state(std::string_view command);

// The raw JSON value under `key`, or the rejection for a bytes payload or an absent key.
Argument<const shell::Json*> argument_value(const shell::CommandCall& call, std::string_view key);

// The argument read by `read` (a function from a JSON value to Result<T>), its
// failure text given the invalid-args prefix.
template <class Read>
auto read_argument(const shell::CommandCall& call, std::string_view key, Read&& read)
    -> Argument<typename std::invoke_result_t<Read, const shell::Json&>::value_type> {
  auto value = argument_value(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  auto read_value = std::forward<Read>(read)(**value);
  if (!read_value)
    return std::unexpected(invalid_args(key, call.name, read_value.error().to_string()));
  return std::move(*read_value);
}

// The managed state of type S, looked up under the argument key "state".
template <class S>
Argument<std::shared_ptr<S>> managed_state(const shell::AppHandle& app,
                                           const shell::CommandCall& call) {
  auto state = app->state().try_get<S>();
  if (!state) return std::unexpected(missing_state(call.name));
  return state;
}

}  // namespace quillbrook::commands
