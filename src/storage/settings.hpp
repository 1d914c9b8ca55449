#pragma once
// The user's settings: one record of 13 keys, its defaults, the two JSON texts written
// from it (pretty for "settings.json", compact for `get_settings`) and reading it back
// from the file's text or from a command's parsed argument.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quillbrook::storage {

// The colour theme; JSON "system", "light", "dark".
enum class Appearance { System, Light, Dark };

// Keys in declaration order, which is the order of every JSON text and of the array
// form. The member defaults are the defaults of the record, except
// `download_location`, which `default_settings` fills.
struct Settings {
  std::string download_location;  // "downloadLocation"
  bool ask_where_to_save = true;
  bool launch_at_login = false;
  bool continue_in_background = true;
  bool completion_notifications = true;
  bool default_client_prompt_dismissed = false;  // may be absent when read
  bool confirm_remove = true;
  bool confirm_delete_files = true;
  std::uint64_t download_limit_kbps = 0;
  std::uint64_t upload_limit_kbps = 0;
  std::uint16_t listening_port = 4240;
  bool incoming_connections = true;
  Appearance appearance = Appearance::System;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The defaults, with `downloadLocation` the user's Downloads folder, else "/tmp".
Settings default_settings();

// Pretty form: two-space indentation, LF line ends, no line feed after the brace.
std::string write_settings_pretty_json(const Settings& settings);
// Compact form, the answer of `get_settings`.
std::string write_settings_json(const Settings& settings);

// From the bytes of "settings.json"; messages carry the reader's position.
support::Result<Settings> read_settings_json(std::string_view text);
// From a parsed command argument; messages carry no position.
support::Result<Settings> read_settings_value(const nlohmann::json& value);

}  // namespace quillbrook::storage
