/*
 * Tests the generic JSON reader and writer on a small record that uses every kind they handle: a
 * narrow integer, a boolean, an enum, a nested record, an optional vector and a map with integer
 * keys. A type takes part by declaring a json_variants or json_record overload that takes
 * std::type_identity. read_text, read_value and to_json then work from those declarations. The
 * cases pin exact messages, with a position for text and none for parsed values, alongside the
 * description helpers, the UTF-8 helpers and the nesting-bounded parser.
 */
#include "support/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillbrook::support::json {
namespace {

// A record that exercises every kind the reader knows, small enough that the
// expected messages (and their columns) can be checked by eye.
enum class Color { Red, Green };
// Names are given in enumerator order, and only these exact lowercase spellings are accepted, so
// "Red" is an unknown variant.
constexpr std::array<std::string_view, 2> json_variants(std::type_identity<Color>) {
  return {"red", "green"};
}

struct Inner {
  std::string name;
  std::optional<std::vector<std::uint64_t>> items;
  friend bool operator==(const Inner&, const Inner&) = default;
};
// JSON null reads as an empty optional, yet the items key is still required, as "missing field
// `items`" shows.
constexpr auto json_record(std::type_identity<Inner>) {
  return record<Inner>("Inner", field<&Inner::name>("name"), field<&Inner::items>("items"));
}

struct Sample {
  std::uint16_t port = 0;
  bool flag = true;
  Color color = Color::Red;
  Inner inner;
  std::map<std::uint64_t, std::string> names;
  friend bool operator==(const Sample&, const Sample&) = default;
};
// Declaration order fixes both the write order and the array positions. flag may be absent and
// then keeps its default of true, while every other field is required.
constexpr auto json_record(std::type_identity<Sample>) {
  return record<Sample>("Sample", field<&Sample::port>("port"),
                        optional_field<&Sample::flag>("flag"), field<&Sample::color>("color"),
                        field<&Sample::inner>("inner"), field<&Sample::names>("names"));
}

const Sample kFull{
    7, false, Color::Green, {"n", std::vector<std::uint64_t>{1, 2}}, {{3, "c"}, {10, "d"}}};

TEST(JsonReaderTest, ReadsBothFormsAndWritesInDeclarationOrder) {
  const std::string object =
      R"({"port":7,"flag":false,"color":"green","inner":{"name":"n","items":[1,2]},)"
      R"("names":{"3":"c","10":"d"}})";
  // Map keys are written as strings in std::map order, so 3 comes before 10.
  EXPECT_EQ(write_compact(to_json(kFull)), object);
  auto from_object = read_text<Sample>(object);
  ASSERT_TRUE(from_object) << from_object.error().to_string();
  EXPECT_EQ(*from_object, kFull);

  // In array form the enum is a one-key object holding null, and the nested record is itself an
  // array. Map keys may come in any order, and the repeated map key "3" is accepted, while a
  // repeated record field is an error.
  auto from_array = read_text<Sample>(
      " [7, false, {\"green\": null}, [\"n\", [1, 2]], {\"10\": \"d\", \"3\": \"c\", \"3\": "
      "\"c\"}]\r\n");
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_array, kFull);

  auto from_value = read_value<Sample>(nlohmann::json::parse(object));
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  EXPECT_EQ(*from_value, kFull);

  // The optional field keeps the record's default; unknown keys are dropped, and
  // nothing inside them is read: bytes that are not UTF-8, a lone surrogate and a
  // number beyond a double pass as long as the JSON is well formed.
  auto sparse = read_text<Sample>(
      "{\"x\":{\"y\":[true,null,-1.5e3,\"\\u00e9\\ud800\xff\",1e400],\"\xfe\":{}},"
      R"("port":1,"color":"red","inner":{"name":"","items":null},"names":{}})");
  ASSERT_TRUE(sparse) << sparse.error().to_string();
  EXPECT_TRUE(sparse->flag);
  EXPECT_FALSE(sparse->inner.items.has_value());
}

TEST(JsonReaderTest, TextFailuresCarryTheirPosition) {
  // The error falls on the 128th bracket, at column 133 after the five-column prefix {"x":. With
  // the enclosing object, that bracket is the 129th level of nesting.
  const std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"// c\n{}", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"{}", "missing field `port` at line 1 column 2"},
      {R"({"port":1,"color":"red","inner":{"name":"a","items":[]},"names":{}} x)",
       "trailing characters at line 1 column 69"},
      {R"({"port":1,"port":2})", "duplicate field `port` at line 1 column 16"},
      {R"({"port":1,})", "trailing comma at line 1 column 11"},
      {R"({"port":1 "color")", "expected `,` or `}` at line 1 column 11"},
      {R"({"port" 1})", "expected `:` at line 1 column 9"},
      {R"({port:1})", "key must be a string at line 1 column 2"},
      {R"({"port":"1"})", "invalid type: string \"1\", expected u16 at line 1 column 11"},
      {R"({"port":1e2})", "invalid type: floating point `100.0`, expected u16 at line 1 column 11"},
      {R"({"port":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u16 at line 1 column 28"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"port":-2})", "invalid value: integer `-2`, expected u16 at line 1 column 10"},
      {R"({"port":01})", "invalid number at line 1 column 10"},
      {R"({"port":1.})", "invalid number at line 1 column 11"},
      {"{\n  \"port\": true\n}", "invalid type: boolean `true`, expected u16 at line 2 column 14"},
      {R"({"port":1,"color":"Red"})",
       "unknown variant `Red`, expected `red` or `green` at line 1 column 23"},
      {R"({"port":1,"color":{"red":true}})",
       "invalid type: boolean `true`, expected unit at line 1 column 29"},
      {R"({"port":1,"color":{"red":null,"x":null}})", "expected value at line 1 column 29"},
      {R"({"port":1,"color":{}})", "expected value at line 1 column 20"},
      {R"({"port":1,"color":5})", "expected value at line 1 column 19"},
      {R"({"port":1,"color":"red","inner":{"name":"a","items":[1,]}})",
       "trailing comma at line 1 column 56"},
      {R"({"port":1,"color":"red","inner":{"name":"a","items":{}}})",
       "invalid type: map, expected a sequence at line 1 column 52"},
      {R"({"port":1,"color":"red","inner":{"name":"a","items":null},"names":{"x1":"a"}})",
       "invalid value: string \"x1\", expected u64 at line 1 column 72"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":"a)", "EOF while parsing a string at line 1 column 7"},
      {"{\"port\":1,\"color\":\"\xff\"}", "invalid UTF-8 in string at line 1 column 20"},
      {"{\"port\":1,\"color\":\"\xed\xa0\x80\"}", "invalid UTF-8 in string at line 1 column 20"},
      {"{\"x\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"port":1,"color":"\ud800x"})",
       "lone leading surrogate in hex escape at line 1 column 25"},
      {R"({"x":nul})", "invalid literal at line 1 column 9"},
      {R"({"port":1e400})", "number out of range at line 1 column 13"},
      {deep, "recursion limit exceeded at line 1 column 133"},
      {"[1]", "invalid length 2, expected struct Sample with 5 elements at line 1 column 3"},
      {R"([1,true,"red",["a",null],{}],)", "trailing characters at line 1 column 29"},
      {R"([1,true,"red",["a",null],{},])", "trailing comma at line 1 column 29"},
      {R"([1,true,"red",["a",null],{},3])", "trailing characters at line 1 column 29"},
  };
  for (const auto& c : cases) {
    auto read = read_text<Sample>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().to_string(), c.message) << c.text;
  }
}

// Keys are visited in ascending order, so in {"port":1.5,"color":"x"} the bad color is reported
// before the fractional port is looked at.
TEST(JsonReaderTest, ValueFailuresFollowSortedKeysAndCarryNoPosition) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"null", "invalid type: null, expected struct Sample"},
      {R"({"port":1.5,"color":"x"})", "unknown variant `x`, expected `red` or `green`"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port":1,"color":{}})", "invalid value: map, expected map with a single key"},
      {R"({"port":1,"color":{"red":null,"green":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"port":1,"color":{"red":[]}})", "invalid type: sequence, expected unit"},
      {R"({"port":1,"color":true})", "invalid type: boolean `true`, expected string or map"},
      {R"({"port":1,"color":"red","inner":{"name":5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"port":1,"color":"red","inner":{"name":"a"}})", "missing field `items`"},
      {"[1]", "invalid length 2, expected struct Sample with 5 elements"},
      {R"([1,true,"red",["a",null],{},3])", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto read = read_value<Sample>(nlohmann::json::parse(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().to_string(), c.message) << c.text;
  }
}

// describe_float always writes a fractional part and never an exponent, so 1e21 prints all its
// digits plus ".0". unknown_variant says "one of" only when it lists several names.
TEST(JsonReaderTest, DescriptionsAndVariantLists) {
  EXPECT_EQ(describe_float(4240.0), "4240.0");
  EXPECT_EQ(describe_float(0.1), "0.1");
  EXPECT_EQ(describe_float(-2.5), "-2.5");
  EXPECT_EQ(describe_float(1e21), "1000000000000000000000.0");
  EXPECT_EQ(describe_float(1e-7), "0.0000001");
  EXPECT_EQ(describe(nlohmann::json("a\"b\\c\n")), "string \"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(describe(nlohmann::json(std::int64_t{5})), "integer `5`");
  EXPECT_EQ(describe(nlohmann::json::object()), "map");
  const std::array<std::string_view, 3> three = {"system", "light", "dark"};
  EXPECT_EQ(unknown_variant("Dark", three),
            "unknown variant `Dark`, expected one of `system`, `light`, `dark`");
  const std::array<std::string_view, 1> one = {"only"};
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `only`");
}

// is_valid_utf8 rejects overlong forms. In to_valid_utf8, each of the three stray bytes here
// becomes one U+FFFD. write_compact escapes controls below 0x20 but leaves DEL raw, and
// write_compact_exact fails on invalid UTF-8 instead of repairing it.
TEST(JsonReaderTest, Utf8RepairAndStrictWriting) {
  EXPECT_TRUE(is_valid_utf8("Téléchargements 下载 😀"));
  EXPECT_FALSE(is_valid_utf8("a\xc0\xafz"));  // overlong "/"
  EXPECT_EQ(to_valid_utf8("a\xffz\xe2\x82"), "a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(write_compact(nlohmann::ordered_json("\x01\b\x7f")), "\"\\u0001\\b\x7f\"");
  EXPECT_FALSE(write_compact_exact(nlohmann::ordered_json("a\xff")));
}

// parse_bounded allows 128 levels of nesting, with arrays and objects counted alike, and refuses
// deeper text by returning a discarded value.
TEST(JsonReaderTest, BoundedParseRefusesNestingPastTheLimit) {
  const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // n levels in all: n-1 objects, each holding key a, around an innermost empty object.
  const auto objects = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 1; i < n; ++i) text += R"({"a":)";
    return text + "{}" + std::string(n - 1, '}');
  };
  const struct {
    std::string text;
    bool parsed;
  } cases[] = {
      {arrays(128), true},
      {arrays(129), false},
      {objects(128), true},
      {objects(129), false},
      {arrays(100000), false},
      // Brackets inside texts are not nesting, escaped quotation marks do not end a
      // text, and an escaped reverse solidus does not escape the mark after it.
      {R"(["x)" + std::string(200, '[') + R"("])", true},
      {R"(["\")" + std::string(200, '{') + R"("])", true},
      {R"(["\\",)" + arrays(128) + "]", false},
      {"[1,]", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_bounded(c.text);
    // Accepted text must parse to the same value the unbounded parser gives.
    EXPECT_EQ(!parsed.is_discarded(), c.parsed) << c.text.substr(0, 80);
    if (c.parsed) {
      EXPECT_EQ(parsed, nlohmann::json::parse(c.text)) << c.text.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace quillbrook::support::json
