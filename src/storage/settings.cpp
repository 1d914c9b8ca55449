/*
 * Binds the Settings record to its JSON keys through one support::json record description. Every
 * read and write function below goes through that description, so key names and order are defined
 * once. Only default_settings computes a value rather than taking a member default.
 */
#include "storage/settings.hpp"

#include "support/json_reader.hpp"
#include "support/paths.hpp"

namespace quillbrook::storage {

namespace json = support::json;

// The strings are listed in the same order as Appearance's enumerators: System, Light, Dark.
constexpr std::array<std::string_view, 3> json_variants(std::type_identity<Appearance>) {
  return {"system", "light", "dark"};
}

// Only defaultClientPromptDismissed is declared with optional_field, matching the header's note
// that it may be absent when read. Every other key uses field.
constexpr auto json_record(std::type_identity<Settings>) {
  return json::record<Settings>(
      "Settings", json::field<&Settings::download_location>("downloadLocation"),
      json::field<&Settings::ask_where_to_save>("askWhereToSave"),
      json::field<&Settings::launch_at_login>("launchAtLogin"),
      json::field<&Settings::continue_in_background>("continueInBackground"),
      json::field<&Settings::completion_notifications>("completionNotifications"),
      json::optional_field<&Settings::default_client_prompt_dismissed>(
          "defaultClientPromptDismissed"),
      json::field<&Settings::confirm_remove>("confirmRemove"),
      json::field<&Settings::confirm_delete_files>("confirmDeleteFiles"),
      json::field<&Settings::download_limit_kbps>("downloadLimitKbps"),
      json::field<&Settings::upload_limit_kbps>("uploadLimitKbps"),
      json::field<&Settings::listening_port>("listeningPort"),
      json::field<&Settings::incoming_connections>("incomingConnections"),
      json::field<&Settings::appearance>("appearance"));
}

Settings default_settings() {
  Settings settings;
  const auto downloads = support::user_downloads_dir();
  // A folder name that is not valid UTF-8 keeps its readable part; the bad bytes
  // become U+FFFD.
  settings.download_location = downloads ? json::to_valid_utf8(downloads->native()) : "/tmp";
  return settings;
}

std::string write_settings_pretty_json(const Settings& settings) {
  return json::write_pretty(json::to_json(settings));
}

std::string write_settings_json(const Settings& settings) {
  return json::write_compact(json::to_json(settings));
}

support::Result<Settings> read_settings_json(std::string_view text) {
  return json::read_text<Settings>(text);
}

// Takes an already parsed value, so unlike read_settings_json its errors carry no text position.
support::Result<Settings> read_settings_value(const nlohmann::json& value) {
  return json::read_value<Settings>(value);
}

}  // namespace quillbrook::storage
