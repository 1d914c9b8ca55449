#pragma once
// The strict JSON record reader. A record is described once, by a field table, and
// is then read from JSON text (the settings file, "session.json") or from an already
// parsed nlohmann value (command arguments), and written in declaration order.
//
// Describing a record: a function `json_record(std::type_identity<R>)`, found by
// argument-dependent lookup in R's namespace, answers `json::record<R>("R", fields...)`
// with one `json::field<&R::member>("key")` per member in declaration order. An
// enumeration of unit variants is described by `json_variants(std::type_identity<E>)`
// answering the JSON names in the order of the enumerators (0, 1, 2, ...).
//
// Member types that read by themselves: std::string, bool, std::uint8_t/16/32/64 (range
// checked), described records, described enumerations, std::vector<T> (a JSON array),
// std::optional<T> (null or T) and std::map<K, T> (a JSON object, K std::string or an
// unsigned integer written as decimal text).
//
// Messages: "invalid type: {found}, expected {wanted}" and the rest of the fixed
// pieces below. Reading from text appends " at line {line} column {column}".

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/error.hpp"
#include "support/utf8.hpp"

namespace quillbrook::support::json {

using Status = Result<void>;

// ---- Message pieces --------------------------------------------------------------

// The value met, as the messages name it: null, boolean `true`, integer `5`,
// floating point `4240.0`, string "x", sequence, map.
std::string describe(const nlohmann::json& value);
// A number in its shortest form that reads back equal, ".0" added to a whole value.
std::string describe_float(double value);
// Text between double quotes with quotation marks, reverse solidi and control
// characters escaped.
std::string quote_text(std::string_view text);

std::string invalid_type(std::string_view found, std::string_view wanted);
std::string invalid_value(std::string_view found, std::string_view wanted);
std::string invalid_length(std::size_t length, std::string_view wanted);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);

// ---- Nesting ------------------------------------------------------------------------

// Arrays and objects nested deeper than this are refused wherever JSON comes from
// outside (the page's messages, the program's files), so that no code that walks a
// tree or reads a record recursively can exhaust the stack. No text of the program
// comes near it.
inline constexpr int kMaxNestingDepth = 128;

// Parses JSON text from outside into a tree; the discarded value, as nlohmann's
// parse without exceptions answers, when the text is not JSON or nests deeper than
// kMaxNestingDepth.
nlohmann::json parse_bounded(std::string_view text);

// ---- UTF-8 ------------------------------------------------------------------------

// The text with every byte that does not belong to a valid UTF-8 sequence replaced
// by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// ---- The two sources ----------------------------------------------------------------

// The shape of a record as the sources see it: its name and its keys in declaration
// order. An optional field may be absent and then keeps the record's default.
struct FieldInfo {
  std::string_view key;
  bool optional = false;
};
struct RecordShape {
  std::string_view name;  // "Settings": expectations are "struct Settings", ...
  std::span<const FieldInfo> fields;
};

// One value to be read, either in JSON text at the reader's position or an element
// of a parsed value. The value readers of this header are written against it once.
class Source {
 public:
  virtual ~Source() = default;

  virtual Status read_string(std::string& out) = 0;
  virtual Status read_bool(bool& out) = 0;
  // An unsigned integer up to `max`; `wanted` names the type ("u16").
  virtual Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view wanted) = 0;
  // A unit variant: its name as a string, or an object with that one key and null.
  virtual Status read_variant(std::size_t& index, std::span<const std::string_view> names) = 0;
  // Consumes a null and answers true, or answers false and leaves the value.
  virtual Result<bool> read_null() = 0;
  // An array, `element` called once per element with the element's source.
  virtual Status read_sequence(const std::function<Status(Source&)>& element) = 0;
  // An object with any keys, `entry` called once per member.
  virtual Status read_map(const std::function<Status(std::string key, Source&)>& entry) = 0;
  // A record in object form (by key) or array form (by position); `field` reads the
  // field of that index from the given source.
  virtual Status read_record(const RecordShape& shape,
                             const std::function<Status(std::size_t, Source&)>& field) = 0;

  // A failure at this point of the source (text sources append their position).
  virtual Error error(std::string message) const = 0;
};

namespace detail {
Status read_text_root(std::string_view text, const std::function<Status(Source&)>& body);
Status read_value_root(const nlohmann::json& value, const std::function<Status(Source&)>& body);
}  // namespace detail

// ---- Value kinds --------------------------------------------------------------------

template <class T>
struct Kind;

template <class R>
struct Field {
  std::string_view key;
  bool optional = false;
  Status (*read)(Source&, R&) = nullptr;
  nlohmann::ordered_json (*write)(const R&) = nullptr;
};

template <class R, std::size_t N>
struct RecordDescription {
  std::string_view name;
  std::array<Field<R>, N> fields;
};

template <class T>
concept DescribedRecord = requires {
  json_record(std::type_identity<T>{});
};
template <class T>
concept DescribedEnum = std::is_enum_v<T> && requires {
  json_variants(std::type_identity<T>{});
};

namespace detail {
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};
}  // namespace detail

// A field of the record that `Member` belongs to, under the JSON key `key`.
template <auto Member>
constexpr auto field(std::string_view key) {
  using R = typename detail::MemberOf<decltype(Member)>::Record;
  using T = typename detail::MemberOf<decltype(Member)>::Type;
  return Field<R>{key, false,
                  [](Source& source, R& record) { return Kind<T>::read(source, record.*Member); },
                  [](const R& record) { return Kind<T>::write(record.*Member); }};
}

// A field that may be absent when read; it then keeps the record's default.
template <auto Member>
constexpr auto optional_field(std::string_view key) {
  auto described = field<Member>(key);
  described.optional = true;
  return described;
}

template <class R, class... Fields>
constexpr auto record(std::string_view name, Fields... fields) {
  return RecordDescription<R, sizeof...(Fields)>{name, {fields...}};
}

template <>
struct Kind<std::string> {
  static Status read(Source& source, std::string& out) { return source.read_string(out); }
  static nlohmann::ordered_json write(const std::string& value) { return value; }
};

template <>
struct Kind<bool> {
  static Status read(Source& source, bool& out) { return source.read_bool(out); }
  static nlohmann::ordered_json write(bool value) { return value; }
};

template <class T>
requires std::unsigned_integral<T> &&(!std::same_as<T, bool>)struct Kind<T> {
  static constexpr std::string_view wanted() {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    return "u64";
  }
  static Status read(Source& source, T& out) {
    std::uint64_t value = 0;
    auto status = source.read_unsigned(value, std::numeric_limits<T>::max(), wanted());
    if (status) out = static_cast<T>(value);
    return status;
  }
  static nlohmann::ordered_json write(T value) { return static_cast<std::uint64_t>(value); }
};

template <DescribedEnum E>
struct Kind<E> {
  static Status read(Source& source, E& out) {
    static constexpr auto names = json_variants(std::type_identity<E>{});
    std::size_t index = 0;
    auto status = source.read_variant(index, names);
    if (status) out = static_cast<E>(index);
    return status;
  }
  static nlohmann::ordered_json write(E value) {
    static constexpr auto names = json_variants(std::type_identity<E>{});
    return std::string(names[static_cast<std::size_t>(value)]);
  }
};

template <DescribedRecord R>
struct Kind<R> {
  static constexpr auto description = json_record(std::type_identity<R>{});

  static Status read(Source& source, R& out) {
    static constexpr auto infos = [] {
      std::array<FieldInfo, description.fields.size()> result{};
      for (std::size_t i = 0; i < result.size(); ++i) {
        result[i] = {description.fields[i].key, description.fields[i].optional};
      }
      return result;
    }();
    return source.read_record(RecordShape{description.name, infos},
                              [&out](std::size_t index, Source& field_source) {
                                return description.fields[index].read(field_source, out);
                              });
  }
  static nlohmann::ordered_json write(const R& value) {
    auto object = nlohmann::ordered_json::object();
    for (const auto& described : description.fields) {
      object[std::string(described.key)] = described.write(value);
    }
    return object;
  }
};

template <class T>
struct Kind<std::vector<T>> {
  static Status read(Source& source, std::vector<T>& out) {
    std::vector<T> values;
    auto status = source.read_sequence([&values](Source& element) {
      T value{};
      auto read = Kind<T>::read(element, value);
      if (read) values.push_back(std::move(value));
      return read;
    });
    if (status) out = std::move(values);
    return status;
  }
  static nlohmann::ordered_json write(const std::vector<T>& values) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& value : values) array.push_back(Kind<T>::write(value));
    return array;
  }
};

template <class T>
struct Kind<std::optional<T>> {
  static Status read(Source& source, std::optional<T>& out) {
    auto null = source.read_null();
    if (!null) return fail(null.error());
    if (*null) {
      out.reset();
      return {};
    }
    T value{};
    auto status = Kind<T>::read(source, value);
    if (status) out = std::move(value);
    return status;
  }
  static nlohmann::ordered_json write(const std::optional<T>& value) {
    return value ? Kind<T>::write(*value) : nlohmann::ordered_json(nullptr);
  }
};

// Keys of a JSON object read into a map: the text itself, or an unsigned integer
// written in decimal.
template <class K>
struct MapKey;

template <>
struct MapKey<std::string> {
  static Result<std::string> parse(std::string key, const Source&) { return key; }
  static std::string format(const std::string& key) { return key; }
};

template <std::unsigned_integral K>
struct MapKey<K> {
  static Result<K> parse(const std::string& key, const Source& source) {
    K value = 0;
    bool valid = !key.empty();
    for (char c : key) {
      if (c < '0' || c > '9' || value > (std::numeric_limits<K>::max() - (c - '0')) / 10) {
        valid = false;
        break;
      }
      value = static_cast<K>(value * 10 + (c - '0'));
    }
    if (!valid) {
      return fail(source.error(invalid_value("string " + quote_text(key), Kind<K>::wanted())));
    }
    return value;
  }
  static std::string format(K key) { return std::to_string(key); }
};

template <class K, class T>
struct Kind<std::map<K, T>> {
  static Status read(Source& source, std::map<K, T>& out) {
    std::map<K, T> values;
    auto status = source.read_map([&values](std::string text, Source& entry) -> Status {
      auto key = MapKey<K>::parse(std::move(text), entry);
      if (!key) return fail(key.error());
      T value{};
      if (auto read = Kind<T>::read(entry, value); !read) return read;
      values.insert_or_assign(std::move(*key), std::move(value));
      return {};
    });
    if (status) out = std::move(values);
    return status;
  }
  static nlohmann::ordered_json write(const std::map<K, T>& values) {
    auto object = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values) object[MapKey<K>::format(key)] = Kind<T>::write(value);
    return object;
  }
};

// ---- Reading and writing whole values -----------------------------------------------

namespace detail {
template <class T, class Input>
Result<T> read_root(Status (*root)(Input, const std::function<Status(Source&)>&), Input input) {
  T out{};
  auto status = root(input, [&out](Source& source) { return Kind<T>::read(source, out); });
  if (!status) return fail(std::move(status.error()));
  return out;
}
}  // namespace detail

// Reads exactly one JSON value from the text, with only JSON white space around it.
// The texts that are read (keys and values of the record) must be UTF-8; the value of
// an unknown key is dropped after a check of its form alone. Every failure message
// carries the position " at line {line} column {column}".
template <class T>
Result<T> read_text(std::string_view text) {
  return detail::read_root<T, std::string_view>(&detail::read_text_root, text);
}

// Reads a parsed value; its object members are visited in the tree's (sorted) order.
template <class T>
Result<T> read_value(const nlohmann::json& value) {
  return detail::read_root<T, const nlohmann::json&>(&detail::read_value_root, value);
}

// The value as a tree whose objects keep declaration order.
template <class T>
nlohmann::ordered_json to_json(const T& value) {
  return Kind<T>::write(value);
}

// Compact text; a string that is not valid UTF-8 is written with U+FFFD in place of
// the bad bytes.
std::string write_compact(const nlohmann::ordered_json& value);
// Two-space indentation, LF line ends, no line feed after the last line.
std::string write_pretty(const nlohmann::ordered_json& value);
// Compact text that fails, rather than replacing bytes, on a string that is not valid
// UTF-8.
Result<std::string> write_compact_exact(const nlohmann::ordered_json& value);

}  // namespace quillbrook::support::json
