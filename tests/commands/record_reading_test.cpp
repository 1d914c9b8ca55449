/*
 * Tests the three request readers against tables of JSON text and the two result writers against
 * exact output. Each case parses its text, runs one reader, and either flattens the record through
 * a matching show overload into a single "="-prefixed, "|"-joined line or takes the error's whole
 * text; check compares that line with the table. The tables cover both input forms the readers
 * take: an object with camelCase keys and a positional array. They also cover ignored extra keys,
 * missing fields, wrong types and wrong lengths.
 */
#include "commands/record_reading.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillbrook::commands {
namespace {

using engine::AddRequest;
using engine::TorrentSource;
using engine::TorrentSourceKind;
using torrent_creator::CreateTorrentRequest;

// Each case: the page's JSON text, and either "=" with the record's fields joined by
// "|" (so one table shape serves every record) or the whole failure text.
struct Case {
  std::string json;
  std::string expected;
};

// Writes the kind as a lowercase word before the value, so {"kind":"file","value":"/a"} becomes
// "file|/a".
std::string show(const TorrentSource& source) {
  return std::string(source.kind == TorrentSourceKind::Magnet ? "magnet" : "file") + "|" +
         source.value;
}
// Each index is followed by a comma, so [0,2,2] shows as "0,2,2," and an empty list leaves the
// line ending in "|". Duplicates stay visible this way.
std::string show(const AddRequest& request) {
  std::string out = show(request.source) + "|" + request.destination + "|";
  for (auto index : request.file_indices) out += std::to_string(index) + ",";
  return out;
}
std::string show(const CreateTorrentRequest& request) {
  std::string out = request.source_path + "|" + request.output_path + "|";
  for (const auto& tracker : request.trackers) out += tracker + ",";
  return out;
}

// Takes the reader as a plain function pointer so that Record is deduced from it and the matching
// show overload is chosen.
template <class Record>
void check(support::Result<Record> (*read)(const nlohmann::json&), const Case& c) {
  auto record = read(nlohmann::json::parse(c.json));
  // A success is prefixed with "=", so a failure text can never be mistaken for a record line.
  const std::string got = record ? "=" + show(*record) : record.error().to_string();
  EXPECT_EQ(got, c.expected) << c.json;
  // Failures must carry exactly one message, so each expected text is the reader's own message
  // with no outer context wrapped around it.
  if (!record) {
    EXPECT_EQ(record.error().messages().size(), 1u) << c.json;
  }
}

TEST(RecordReadingTest, TorrentSource) {
  // Keys are matched case-sensitively: the stray "Kind" key is ignored, and "Magnet" is not a
  // known variant. A kind may be a bare string or a single-key map whose value is null, and the
  // whole source may be a two-element array.
  const Case cases[] = {
      {R"({"kind":"magnet","value":"magnet:?xt=urn:btih:ab","Kind":"file"})",
       "=magnet|magnet:?xt=urn:btih:ab"},
      {R"(["file","/t/a.torrent"])", "=file|/t/a.torrent"},
      {R"({"kind":{"file":null},"value":"/t/a.torrent"})", "=file|/t/a.torrent"},
      // The parsed tree keeps the later of two equal keys.
      {R"({"kind":"magnet","kind":"file","value":"/a"})", "=file|/a"},
      {R"({"kind":"Magnet","value":"x"})", "unknown variant `Magnet`, expected `magnet` or `file`"},
      {R"({"kind":{"torrent":null},"value":"x"})",
       "unknown variant `torrent`, expected `magnet` or `file`"},
      {R"({"kind":{"file":1},"value":"x"})", "invalid type: integer `1`, expected unit"},
      {R"({"kind":{},"value":"x"})", "invalid value: map, expected map with a single key"},
      {R"({"kind":{"file":null,"magnet":null},"value":"x"})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":null,"value":"x"})", "invalid type: null, expected string or map"},
      {R"({"kind":["file"],"value":"x"})", "invalid type: sequence, expected string or map"},
      {R"({"kind":"file","value":null})", "invalid type: null, expected a string"},
      {R"({"value":"x"})", "missing field `kind`"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":"file"})", "missing field `value`"},
      {R"(["file"])", "invalid length 1, expected struct TorrentSource with 2 elements"},
      {R"([])", "invalid length 0, expected struct TorrentSource with 2 elements"},
      {R"(["file","/a","/b"])", "invalid length 3, expected fewer elements in array"},
      {R"("magnet:?xt")", "invalid type: string \"magnet:?xt\", expected struct TorrentSource"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct TorrentSource"},
  };
  for (const auto& c : cases) check(&read_torrent_source, c);
}

TEST(RecordReadingTest, AddRequest) {
  // The reader keeps duplicate indices, accepts the largest u64 (2^64-1) and accepts an empty
  // destination string. An unknown key such as "x" is skipped.
  const Case cases[] = {
      {R"({"source":{"kind":"file","value":"/a.torrent"},"destination":"/d","fileIndices":[0,2,2]})",
       "=file|/a.torrent|/d|0,2,2,"},
      {R"([["magnet","m"],"/d",[18446744073709551615]])", "=magnet|m|/d|18446744073709551615,"},
      {R"({"source":["file","/a"],"destination":"","fileIndices":[],"x":null})", "=file|/a||"},
      // Entries are read in key order: destination, fileIndices, source.
      {R"({"source":{"value":"x"},"destination":5,"fileIndices":[-1]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"source":{"value":"x"},"destination":"/d","fileIndices":[-1]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"source":{"value":"x"},"destination":"/d","fileIndices":[]})", "missing field `kind`"},
      {R"({"source":["magnet","m"],"destination":"/d","fileIndices":[1.0]})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"source":["magnet","m"],"destination":"/d","fileIndices":[1,"2"]})",
       "invalid type: string \"2\", expected u64"},
      {R"({"source":["magnet","m"],"destination":"/d","fileIndices":"0"})",
       "invalid type: string \"0\", expected a sequence"},
      {R"({"source":["magnet","m"],"destination":"/d","fileIndices":null})",
       "invalid type: null, expected a sequence"},
      {R"({"source":["magnet","m"],"fileIndices":[]})", "missing field `destination`"},
      {R"({"fileIndices":[]})", "missing field `source`"},
      {R"({"source":"magnet:?xt","destination":"/d","fileIndices":[]})",
       "invalid type: string \"magnet:?xt\", expected struct TorrentSource"},
      {R"([["magnet","m"],"/d"])", "invalid length 2, expected struct AddRequest with 3 elements"},
      {R"([["magnet","m"],"/d",[],true])", "invalid length 4, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct AddRequest"},
  };
  // Given the key order noted above, a bad destination is reported before the source's missing
  // kind, and a bad index is reported before it too.
  for (const auto& c : cases) check(&read_add_request, c);
}

TEST(RecordReadingTest, CreateTorrentRequest) {
  // The input key order does not matter to the result, but key case does: "SourcePath" leaves
  // sourcePath missing.
  const Case cases[] = {
      {R"({"sourcePath":"/s","outputPath":"/o.torrent","trackers":["udp://b","http://a"]})",
       "=/s|/o.torrent|udp://b,http://a,"},
      {R"({"trackers":[],"outputPath":"/o","sourcePath":"/s"})", "=/s|/o|"},
      {R"(["/s","/o",[]])", "=/s|/o|"},
      {R"(["/s","/o"])", "invalid length 2, expected struct CreateTorrentRequest with 3 elements"},
      {R"(["/s","/o",[],"x"])", "invalid length 4, expected fewer elements in array"},
      {R"({"sourcePath":"/s","outputPath":"/o","trackers":["udp://a",5]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"sourcePath":"/s","outputPath":"/o","trackers":{}})",
       "invalid type: map, expected a sequence"},
      {R"({"sourcePath":"/s","trackers":[]})", "missing field `outputPath`"},
      {R"({"SourcePath":"/s","outputPath":"/o","trackers":[]})", "missing field `sourcePath`"},
      {R"(true)", "invalid type: boolean `true`, expected struct CreateTorrentRequest"},
  };
  for (const auto& c : cases) check(&read_create_torrent_request, c);
}

TEST(RecordReadingTest, ResultRecordsAreWrittenCompactInDeclarationOrder) {
  // A default status writes both flags false and the handler as JSON null.
  EXPECT_EQ(write_default_client_status_json(DefaultClientStatus{}),
            R"({"supported":false,"isDefault":false,"currentHandler":null})");
  // The quotes in the handler name come out escaped.
  EXPECT_EQ(write_default_client_status_json({true, true, "Other \"client\""}),
            R"({"supported":true,"isDefault":true,"currentHandler":"Other \"client\""})");
  EXPECT_EQ(
      write_create_torrent_result_json(
          {"/o/Ünï.torrent", std::string(40, 'a'), 3, 18446744073709551615u, 2097152, 0}),
      R"({"outputPath":"/o/Ünï.torrent","infoHash":")" + std::string(40, 'a') +
          R"(","fileCount":3,"totalBytes":18446744073709551615,"pieceLength":2097152,"trackerCount":0})");
}

}  // namespace
}  // namespace quillbrook::commands
