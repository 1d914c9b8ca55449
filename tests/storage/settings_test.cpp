/*
 * Checks the settings record's two JSON writers and two readers against fixed texts and parsed
 * values. sample() gives a record whose fields all differ from the defaults, kSampleText and
 * kSampleArray are its object and array forms, and edited() derives each altered input from them
 * by one substitution. Each case pairs an input with either the record that must come back or the
 * exact error message. expect_read compares the whole record or the whole message, so a changed
 * position, wording or field order fails. Text reads report a line and column, and value reads
 * report none.
 */
#include "storage/settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillbrook::storage {
namespace {

using support::Result;

// A record whose every key differs from its default, so a key read into the wrong
// member shows.
Settings sample() {
  Settings settings;
  settings.download_location = "/home/u/Downloads";
  settings.ask_where_to_save = false;
  settings.launch_at_login = true;
  settings.continue_in_background = false;
  settings.completion_notifications = false;
  settings.default_client_prompt_dismissed = true;
  settings.confirm_remove = false;
  settings.confirm_delete_files = false;
  // The largest 64-bit unsigned value, so the writer must print all twenty digits as an integer.
  // The "limit beyond u64" case adds one, and the reader then sees a floating-point number.
  settings.download_limit_kbps = 18446744073709551615u;
  settings.upload_limit_kbps = 12;
  // The largest u16. 70000 is refused as out of range, while 0 is accepted.
  settings.listening_port = 65535;
  settings.incoming_connections = false;
  settings.appearance = Appearance::Light;
  return settings;
}

const std::string kSampleText = R"({
  "downloadLocation": "/home/u/Downloads",
  "askWhereToSave": false,
  "launchAtLogin": true,
  "continueInBackground": false,
  "completionNotifications": false,
  "defaultClientPromptDismissed": true,
  "confirmRemove": false,
  "confirmDeleteFiles": false,
  "downloadLimitKbps": 18446744073709551615,
  "uploadLimitKbps": 12,
  "listeningPort": 65535,
  "incomingConnections": false,
  "appearance": "light"
})";

// The same record as a positional array of thirteen values in declaration order, with appearance
// as a plain string.
const std::string kSampleArray =
    R"(["/home/u/Downloads",false,true,false,false,true,false,false,18446744073709551615,12,65535,false,"light"])";

// The sample text with `from` replaced by `to` (the first occurrence).
std::string edited(std::string_view from, std::string_view to, std::string text = kSampleText) {
  // Only the first match is replaced. The text defaults to kSampleText but can be another edit's
  // result, so edits nest. A `from` that is not found fails the test and leaves the text
  // unchanged, so a mistyped edit cannot silently test the untouched sample.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Builds the expected record for a case that differs from sample() in one member.
Settings with(void (*change)(Settings&)) {
  Settings settings = sample();
  change(settings);
  return settings;
}

// The whole record on success, the whole message on failure.
void expect_read(const Result<Settings>& read, const Result<Settings>& expected,
                 const std::string& name) {
  if (expected) {
    // ASSERT returns only from expect_read, so the loop still runs the remaining cases. *read is
    // never dereferenced after a failed read.
    ASSERT_TRUE(read) << name << ": " << read.error().to_string();
    EXPECT_EQ(*read, *expected) << name;
  } else {
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().to_string(), expected.error().to_string()) << name;
  }
}

TEST(SettingsTest, WritesBothFormsInDeclarationOrder) {
  EXPECT_EQ(write_settings_pretty_json(sample()), kSampleText);
  EXPECT_EQ(
      write_settings_json(sample()),
      R"({"downloadLocation":"/home/u/Downloads","askWhereToSave":false,"launchAtLogin":true,)"
      R"("continueInBackground":false,"completionNotifications":false,)"
      R"("defaultClientPromptDismissed":true,"confirmRemove":false,"confirmDeleteFiles":false,)"
      R"("downloadLimitKbps":18446744073709551615,"uploadLimitKbps":12,"listeningPort":65535,)"
      R"("incomingConnections":false,"appearance":"light"})");

  // The default download location depends on the environment, so only its form is checked. It is
  // then pinned to "/tmp" so that the rest of the default text, such as port 4240 and appearance
  // "system", can be compared exactly.
  Settings defaults = default_settings();
  EXPECT_TRUE(defaults.download_location == "/tmp" || defaults.download_location.starts_with("/"))
      << defaults.download_location;
  defaults.download_location = "/tmp";
  EXPECT_EQ(write_settings_pretty_json(defaults),
            "{\n"
            "  \"downloadLocation\": \"/tmp\",\n"
            "  \"askWhereToSave\": true,\n"
            "  \"launchAtLogin\": false,\n"
            "  \"continueInBackground\": true,\n"
            "  \"completionNotifications\": true,\n"
            "  \"defaultClientPromptDismissed\": false,\n"
            "  \"confirmRemove\": true,\n"
            "  \"confirmDeleteFiles\": true,\n"
            "  \"downloadLimitKbps\": 0,\n"
            "  \"uploadLimitKbps\": 0,\n"
            "  \"listeningPort\": 4240,\n"
            "  \"incomingConnections\": true,\n"
            "  \"appearance\": \"system\"\n"
            "}");
}

TEST(SettingsTest, EscapesOnlyQuotesBackslashesAndControlsAndRoundTripsRawUtf8) {
  Settings settings = sample();
  settings.download_location = "/home/jürgen/Téléchargements/下载 \"a\\b\"\b\t\n\f\r\x01\x1f";
  const std::string compact = write_settings_json(settings);
  EXPECT_NE(
      compact.find(
          R"("downloadLocation":"/home/jürgen/Téléchargements/下载 \"a\\b\"\b\t\n\f\r\u0001\u001f")"),
      std::string::npos)
      << compact;
  for (const auto& text : {compact, write_settings_pretty_json(settings)}) {
    auto read = read_settings_json(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, settings);
  }
}

// Key order and white space do not matter. Unknown keys are skipped but must still be well formed.
// Only defaultClientPromptDismissed may be missing, and it then reads as false. Integer fields
// refuse 4240.0 and 4e3. Appearance takes a lowercase name or a one-key object holding null. A
// byte-order mark, a comment, a trailing comma or trailing text is refused.
TEST(SettingsTest, ReadsFromTextByTheStrictRules) {
  const struct {
    std::string name;
    std::string text;
    Result<Settings> expected;
  } cases[] = {
      {"object", kSampleText, sample()},
      {"array", kSampleArray, sample()},
      {"keys in any order with white space around",
       " \r\n\t" +
           edited("  \"downloadLocation\": \"/home/u/Downloads\",\n", "",
                  edited("\"appearance\": \"light\"",
                         "\"appearance\": \"light\",\"downloadLocation\": \"/home/u/Downloads\"")) +
           "\n ",
       sample()},
      {"without defaultClientPromptDismissed",
       edited("  \"defaultClientPromptDismissed\": true,\n", ""),
       with([](Settings& s) { s.default_client_prompt_dismissed = false; })},
      {"unknown key dropped",
       edited("{\n", "{\n  \"later\": {\"a\": [1, 2.5, null, \"\\u00e9\"]},\n"), sample()},
      // Nothing inside a dropped value is read: its texts need not be UTF-8 nor its
      // escapes whole characters, and its numbers need not fit a double.
      {"unknown key with bytes that are not read",
       edited("{\n", "{\n  \"later\": [\"\xff\xfe\", {\"\xc3\": 1e400}, \"\\ud800\"],\n"),
       sample()},
      {"unknown key with a control character", edited("{\n", "{\n  \"later\": \"a\x01\",\n"),
       support::fail(
           "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 14")},
      {"unknown key with a bad escape", edited("{\n", "{\n  \"later\": \"\\x\",\n"),
       support::fail("invalid escape at line 2 column 14")},
      {"listeningPort 0", edited("65535", "0"), with([](Settings& s) { s.listening_port = 0; })},
      {"empty downloadLocation", edited("\"/home/u/Downloads\"", "\"\""),
       with([](Settings& s) { s.download_location.clear(); })},
      {"appearance as an object", edited("\"light\"", "{ \"dark\" : null }"),
       with([](Settings& s) { s.appearance = Appearance::Dark; })},
      {"missing keys reported in declaration order",
       edited("  \"confirmRemove\": false,\n", "", edited("  \"askWhereToSave\": false,\n", "")),
       support::fail("missing field `askWhereToSave` at line 13 column 1")},
      {"repeated key",
       edited("  \"confirmDeleteFiles\"", "  \"confirmRemove\": true,\n  \"confirmDeleteFiles\""),
       support::fail("duplicate field `confirmRemove` at line 9 column 17")},
      {"port beyond u16", edited("65535", "70000"),
       support::fail("invalid value: integer `70000`, expected u16 at line 12 column 24")},
      {"port with a zero fraction", edited("65535", "4240.0"),
       support::fail("invalid type: floating point `4240.0`, expected u16 at line 12 column 25")},
      {"port with an exponent", edited("65535", "4e3"),
       support::fail("invalid type: floating point `4000.0`, expected u16 at line 12 column 22")},
      {"negative port", edited("65535", "-1"),
       support::fail("invalid value: integer `-1`, expected u16 at line 12 column 21")},
      {"limit beyond u64", edited("18446744073709551615", "18446744073709551616"),
       support::fail(
           "invalid type: floating point `18446744073709552000.0`, expected u64 at line 10 "
           "column 43")},
      {"boolean as a string", edited("\"launchAtLogin\": true", "\"launchAtLogin\": \"true\""),
       support::fail("invalid type: string \"true\", expected a boolean at line 4 column 25")},
      {"path as a number", edited("\"/home/u/Downloads\"", "5"),
       support::fail("invalid type: integer `5`, expected a string at line 2 column 23")},
      {"capitalised appearance", edited("\"light\"", "\"Dark\""),
       support::fail("unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 14 "
                     "column 22")},
      {"appearance object with a value", edited("\"light\"", "{\"dark\": true}"),
       support::fail("invalid type: boolean `true`, expected unit at line 14 column 29")},
      {"appearance object with two keys", edited("\"light\"", "{\"dark\": null, \"light\": null}"),
       support::fail("expected value at line 14 column 29")},
      {"appearance as a number", edited("\"light\"", "2"),
       support::fail("expected value at line 14 column 17")},
      {"13 elements with a trailing comma", edited("]", ",]", kSampleArray),
       support::fail("trailing comma at line 1 column 106")},
      {"14 elements", edited("]", ",true]", kSampleArray),
       support::fail("trailing characters at line 1 column 106")},
      {"5 elements", R"(["/d",true,false,true,true])",
       support::fail(
           "invalid length 6, expected struct Settings with 13 elements at line 1 column 27")},
      {"6 elements", R"(["/d",true,false,true,true,false])",
       support::fail(
           "invalid length 6, expected struct Settings with 13 elements at line 1 column 33")},
      {"4 elements", R"(["/d",true,false,true])",
       support::fail(
           "invalid length 4, expected struct Settings with 13 elements at line 1 column 22")},
      {"null", "null",
       support::fail("invalid type: null, expected struct Settings at line 1 column 4")},
      {"a string", "\"x\"",
       support::fail("invalid type: string \"x\", expected struct Settings at line 1 column 3")},
      {"empty text", "", support::fail("EOF while parsing a value at line 1 column 0")},
      {"byte-order mark", "\xef\xbb\xbf" + kSampleText,
       support::fail("expected value at line 1 column 1")},
      {"text after the object", kSampleText + "\n{}",
       support::fail("trailing characters at line 16 column 1")},
      {"comment", "/* settings */" + kSampleText,
       support::fail("expected value at line 1 column 1")},
      {"trailing comma in the object", edited("\"light\"", "\"light\","),
       support::fail("trailing comma at line 15 column 1")},
      {"invalid UTF-8", edited("/home/u", "/home/\xff"),
       support::fail("invalid UTF-8 in string at line 2 column 30")},
  };
  for (const auto& c : cases) expect_read(read_settings_json(c.text), c.expected, c.name);
}

// Errors here carry no position, and some differ from the text reader's: an appearance number
// gives "expected string or map", and a two-key object gives "map with a single key". Missing
// fields are reported only after every present entry passes. An empty object names
// downloadLocation, the first declared field.
TEST(SettingsTest, ReadsFromParsedValues) {
  // A discarded value removes the key, and any other value sets it. nlohmann::json keeps object
  // keys sorted.
  const auto sample_with = [](std::string_view key, nlohmann::json value) {
    auto object = nlohmann::json::parse(kSampleText);
    if (value.is_discarded()) {
      object.erase(std::string(key));
    } else {
      object[std::string(key)] = std::move(value);
    }
    return object;
  };
  const auto absent = nlohmann::json(nlohmann::json::value_t::discarded);
  auto array = nlohmann::json::parse(kSampleArray);
  // Reported as length 14 here, while the text reader reports trailing characters.
  auto fourteen = array;
  fourteen.push_back(true);

  const struct {
    std::string name;
    nlohmann::json value;
    Result<Settings> expected;
  } cases[] = {
      {"object", nlohmann::json::parse(kSampleText), sample()},
      {"array", array, sample()},
      {"without defaultClientPromptDismissed", sample_with("defaultClientPromptDismissed", absent),
       with([](Settings& s) { s.default_client_prompt_dismissed = false; })},
      {"unknown key", sample_with("zzz", {1, 2}), sample()},
      {"appearance object", sample_with("appearance", {{"dark", nullptr}}),
       with([](Settings& s) { s.appearance = Appearance::Dark; })},
      {"listeningPort 0", sample_with("listeningPort", 0),
       with([](Settings& s) { s.listening_port = 0; })},
      // Entries are read in ascending key order, so "appearance" fails before the
      // missing "askWhereToSave" and the bad "listeningPort" are looked at.
      {"first wrong entry in key order",
       [&] {
         // Three faults at once, but only the appearance error may come back.
         auto object = sample_with("askWhereToSave", absent);
         object["listeningPort"] = -1;
         object["appearance"] = "Dark";
         return object;
       }(),
       support::fail("unknown variant `Dark`, expected one of `system`, `light`, `dark`")},
      {"missing key after the entries", sample_with("askWhereToSave", absent),
       support::fail("missing field `askWhereToSave`")},
      {"empty object", nlohmann::json::object(), support::fail("missing field `downloadLocation`")},
      {"port 70000", sample_with("listeningPort", 70000),
       support::fail("invalid value: integer `70000`, expected u16")},
      {"port 4240.0", sample_with("listeningPort", 4240.0),
       support::fail("invalid type: floating point `4240.0`, expected u16")},
      {"port -1", sample_with("listeningPort", -1),
       support::fail("invalid value: integer `-1`, expected u16")},
      {"appearance with a value", sample_with("appearance", {{"dark", 1}}),
       support::fail("invalid type: integer `1`, expected unit")},
      {"appearance with two keys",
       sample_with("appearance", {{"dark", nullptr}, {"light", nullptr}}),
       support::fail("invalid value: map, expected map with a single key")},
      {"appearance empty object", sample_with("appearance", nlohmann::json::object()),
       support::fail("invalid value: map, expected map with a single key")},
      {"appearance as a number", sample_with("appearance", 2),
       support::fail("invalid type: integer `2`, expected string or map")},
      {"5 elements", nlohmann::json::parse(R"(["/d",true,false,true,true])"),
       support::fail("invalid length 6, expected struct Settings with 13 elements")},
      {"4 elements", nlohmann::json::parse(R"(["/d",true,false,true])"),
       support::fail("invalid length 4, expected struct Settings with 13 elements")},
      {"14 elements", fourteen,
       support::fail("invalid length 14, expected fewer elements in array")},
      {"null", nullptr, support::fail("invalid type: null, expected struct Settings")},
      {"boolean", true, support::fail("invalid type: boolean `true`, expected struct Settings")},
  };
  for (const auto& c : cases) expect_read(read_settings_value(c.value), c.expected, c.name);
}

}  // namespace
}  // namespace quillbrook::storage
