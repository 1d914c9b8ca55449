// Our URL parser against Node's built-in URL on the corpus of url_corpus.mjs: the same
// parse/fail decision and the same components and serialisation for every input.

#include <gtest/gtest.h>
#include <unicode/uidna.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/url.hpp"

namespace quillbrook::support {
namespace {

using nlohmann::json;

// Where our parser and Node deliberately disagree, as rules over the two results, since
// the generated part of the corpus hits each of them many times.
//
// 1. Node 20 leaves the path of a non-special URL empty when its last segment is ".."
//    (or "%2e%2e") and there is nothing left to remove: "sc://a/.." becomes "sc://a".
//    The standard appends an empty segment there, giving "sc://a/" (path "/"), which
//    Node itself does for special URLs; we follow the standard.
// 2. Node 20 keeps a file URL's first segment on ".." when it merely begins with a drive
//    letter ("file:///C:x/.." stays "file:///C:x/"); the standard protects only a segment
//    that is exactly a drive letter ("C:"), so we give "file:///".
// 3. Node 20 skips the removal of "." and ".." segments in some paths that also hold a
//    segment beginning with a dot ("http://h/a/.b/../c" stays as it is instead of becoming
//    "http://h/a/c"). A path that still has a "." or ".." segment is never the standard's
//    result, so when only the path differs and Node's has such a segment, we are right.
// 4. Node 20 leaves "^" bare in paths; the standard (since 2025) puts it in the path
//    percent-encode set, so our path has "%5E" where Node's has "^".
// 5. Node 20 leaves a space that ends an opaque path before "?" or "#" bare; the
//    standard (since 2025) writes it "%20".
// 6. Node 20's UTS #46 applies RFC 5893's Bidi rules only to labels that hold
//    right-to-left characters; UTS #46 applies them to every label of a domain that
//    has one ("0a.\u05d0" breaks rule B1 in Unicode's own IdnaTestV2), as ICU does. The
//    difference counts when ICU's only objection to Node's host name is the Bidi rule.
// url_test.cpp holds the standard's results for rules 4 to 6 as a table.

// Whether a text holds ".." in any of its percent-encoded spellings.
bool has_double_dot(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* form : {"..", ".%2e", "%2e.", "%2e%2e"}) {
    if (text.find(form) != std::string::npos) return true;
  }
  return false;
}

// Whether ICU's UTS #46, with the standard's options, objects to the host name only for
// the Bidi rules.
bool refused_only_for_bidi(const std::string& host) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (U_FAILURE(status)) return false;
  char out[1024];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out, sizeof out,
                         &info, &status);
  uidna_close(idna);
  constexpr std::uint32_t kOutsideTheStandard =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  return U_SUCCESS(status) && (info.errors & ~kOutsideTheStandard) == UIDNA_ERROR_BIDI;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Node's result with another path, in "pathname" and in "href".
json with_node_path(const json& node, const std::string& path) {
  json changed = node;
  const std::string href = node.at("href");
  const std::string old_path = node.at("pathname");
  // The path comes before the query and the fragment; it ends where they begin.
  std::size_t end = href.size();
  if (const auto hash = href.find('#'); hash != std::string::npos) end = hash;
  if (const auto query = href.substr(0, end).find('?'); query != std::string::npos) end = query;
  if (end < old_path.size() ||
      href.compare(end - old_path.size(), old_path.size(), old_path) != 0) {
    return node;
  }
  changed["pathname"] = path;
  changed["href"] = href.substr(0, end - old_path.size()) + path + href.substr(end);
  return changed;
}

std::optional<std::string_view> known_difference(const json& node, const json& mine) {
  if (node.at("ok") && mine.at("ok") && node.at("pathname") == "" && mine.at("pathname") == "/") {
    json expected = mine;
    std::string href = mine.at("href");
    const std::size_t tail =
        mine.at("search").get<std::string>().size() + mine.at("hash").get<std::string>().size();
    href.erase(href.size() - tail - 1, 1);
    expected["href"] = href;
    expected["pathname"] = "";
    if (expected == node) return "non-special path ending in \"..\" (rule 1)";
  }
  if (node.at("ok") && mine.at("ok") && mine.at("protocol") == "file:") {
    const std::string node_path = node.at("pathname");
    const std::string first = node_path.substr(1, node_path.find('/', 1) - 1);
    const bool drive_prefix =
        first.size() > 2 && first[1] == ':' && std::isalpha(static_cast<unsigned char>(first[0]));
    const std::string mine_path = mine.at("pathname");
    json expected = node;
    expected["pathname"] = mine_path;
    expected["href"] = mine.at("href");
    if (drive_prefix && !mine_path.starts_with("/" + first) && expected == mine &&
        has_double_dot(node.at("input"))) {
      return "file path segment beginning with a drive letter (rule 2)";
    }
  }
  if (node.at("ok") && mine.at("ok") && node.at("pathname") != mine.at("pathname")) {
    const std::string node_path = node.at("pathname");
    const bool has_dot_segment =
        node_path.starts_with('/') && (node_path.find("/./") != std::string::npos ||
                                       node_path.find("/../") != std::string::npos ||
                                       node_path.ends_with("/.") || node_path.ends_with("/.."));
    json expected = node;
    expected["pathname"] = mine.at("pathname");
    expected["href"] = mine.at("href");
    if (has_dot_segment && expected == mine) return "dot segments left in the path (rule 3)";
  }
  if (node.at("ok") && !mine.at("ok") && mine.at("error") == "invalid international domain name" &&
      refused_only_for_bidi(node.at("hostname"))) {
    return "Bidi rules on every label of a Bidi domain (rule 6)";
  }
  if (node.at("ok") && mine.at("ok") && node.at("pathname") != mine.at("pathname")) {
    if (with_node_path(node, replace_all(node.at("pathname"), "^", "%5E")) == mine) {
      return "\"^\" in a path (rule 4)";
    }
    const std::string node_path = node.at("pathname");
    const bool opaque = !node_path.empty() && node_path.front() != '/';
    if (opaque && node_path.ends_with(' ') &&
        with_node_path(node, node_path.substr(0, node_path.size() - 1) + "%20") == mine) {
      return "space ending an opaque path (rule 5)";
    }
  }
  return std::nullopt;
}

std::filesystem::path corpus_script() {
  return std::filesystem::path(__FILE__).parent_path() / "url_corpus.mjs";
}

// Runs the corpus script under Node (QB_NODE names another binary than the "node" on
// PATH) and answers its lines, or a text saying why not.
std::expected<std::vector<json>, std::string> node_results() {
  const std::filesystem::path script = corpus_script();
  if (!std::filesystem::exists(script)) return std::unexpected("missing " + script.string());
  const char* node = std::getenv("QB_NODE");
  const std::string command =
      std::string(node != nullptr ? node : "node") + " '" + script.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::unexpected("could not start node");
  std::string output;
  char chunk[65536];
  for (std::size_t read; (read = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
    output.append(chunk, read);
  }
  const int status = pclose(pipe);
  if (status != 0) {
    return std::unexpected("node exited with status " + std::to_string(status) +
                           " (is node on PATH?)");
  }
  std::vector<json> records;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (end > start) records.push_back(json::parse(output.substr(start, end - start)));
    start = end + 1;
  }
  return records;
}

// Our parse in the shape of Node's URL accessors.
json ours(const std::string& input) {
  auto url = Url::parse(input);
  if (!url) return json{{"input", input}, {"ok", false}, {"error", url.error().to_string()}};
  const auto with_prefix = [](const std::optional<std::string>& part, const char* prefix) {
    return part && !part->empty() ? prefix + *part : std::string();
  };
  return json{
      {"input", input},
      {"ok", true},
      {"href", url->serialize()},
      {"protocol", url->scheme() + ":"},
      {"username", url->username()},
      {"password", url->password()},
      {"hostname", url->host().value_or("")},
      {"port", url->port() ? std::to_string(*url->port()) : ""},
      {"pathname", url->path()},
      {"search", with_prefix(url->query(), "?")},
      {"hash", with_prefix(url->fragment(), "#")},
  };
}

TEST(UrlDifferentialTest, AgreesWithNodeOnTheCorpus) {
  auto records = node_results();
  ASSERT_TRUE(records) << records.error();
  ASSERT_GE(records->size(), 3000u);

  std::vector<std::string> mismatches;
  std::map<std::string_view, std::vector<std::string>> known_inputs;
  std::size_t parsed = 0;
  for (const json& node : *records) {
    const std::string input = node.at("input").get<std::string>();
    json mine = ours(input);
    if (node.at("ok").get<bool>()) ++parsed;
    const auto known = known_difference(node, mine);
    if (known) {
      known_inputs[*known].push_back(input);
      continue;
    }
    if (!mine.at("ok")) mine.erase("error");  // Node's failures carry no text to compare.
    if (mine != node) mismatches.push_back("node: " + node.dump() + "\nours: " + mine.dump());
  }
  for (const auto& [reason, inputs] : known_inputs) {
    std::cout << "known difference, " << inputs.size() << " inputs: " << reason << "\n";
    for (std::size_t i = 0; i < inputs.size() && i < 100; ++i) {
      std::cout << "  " << json(inputs[i]).dump() << "\n";
    }
  }
  // The corpus must exercise both outcomes in bulk.
  EXPECT_GE(parsed, 1000u);
  EXPECT_GE(records->size() - parsed, 1000u);

  std::string report;
  for (std::size_t i = 0; i < mismatches.size() && i < 40; ++i) report += mismatches[i] + "\n";
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << records->size()
                                  << " inputs differ from Node; the first ones:\n"
                                  << report;
}

}  // namespace
}  // namespace quillbrook::support
