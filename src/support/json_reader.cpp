/*
 * Turns JSON into typed values through the Source interface, in two ways: TextSource parses raw
 * text byte by byte as callers ask for each value, and ValueSource walks a tree already parsed by
 * nlohmann::json. Callers hand nested reads over as callbacks. A TextSource passes itself back, so
 * all reads share one position and nesting depth, while a ValueSource creates a fresh source for
 * each child. Both build their failure messages from the same message pieces, and read_text_root
 * calls finish after the body so only white space may follow the value. parse_bounded,
 * to_valid_utf8 and the writers wrap nlohmann::json parsing and dumping.
 */
#include "support/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "support/utf8.hpp"

namespace quillbrook::support::json {

// ---- Message pieces --------------------------------------------------------------

std::string describe_float(double value) {
  // NaN and the infinities have no digits to lay out, so they get fixed words before to_chars is
  // asked.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back equal, laid out without exponent notation.
  char buffer[64];
  // Scientific format without a precision gives the shortest digits that read back equal, e.g.
  // 0.0015 becomes "1.5e-03"; a double's longest such form fits easily in 64 bytes.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  // from_chars refuses a leading '+', so it is stepped over, while a '-' is parsed as part of the
  // exponent. For "1.5e-03" the exponent is -3.
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                  scientific.data() + scientific.size(), exponent);
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  // Dropping the point leaves only the significant digits, "15" for "1.5e-03".
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.digits times ten to the power point.
  const int point = exponent + 1;
  std::string text;
  // Example 1.5e-03: point is -2, so two zeros go between "0." and the digits, giving "0.0015".
  if (point <= 0) {
    text = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Example 1.2345e+04: point 5 equals the five digits, so no zeros are padded and ".0" keeps it
    // visibly a float: "12345.0".
    text = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // Example 1.25e+01: point 2 splits "125" into "12.5".
    text = digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return sign + text;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[12];
          std::snprintf(escape, sizeof escape, "\\u{%x}", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Names the kind of a parsed value as failure messages word it: scalars with the value itself,
// containers by kind only.
std::string describe(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    // A discarded value, which parse_bounded returns for text it refuses, is described as null.
    case Type::discarded:
      return "null";
    case Type::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Type::number_float:
      return "floating point `" + describe_float(value.get<double>()) + "`";
    case Type::string:
      return "string " + quote_text(value.get_ref<const std::string&>());
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
  }
  // Reached only if the type holds a value outside the listed cases.
  return "null";
}

// Like the next four, this builds a fixed message form, so both sources report the same faults
// with the same words.
std::string invalid_type(std::string_view found, std::string_view wanted) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(wanted);
}
std::string invalid_value(std::string_view found, std::string_view wanted) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(wanted);
}
std::string invalid_length(std::size_t length, std::string_view wanted) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(wanted);
}
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

// Lists the names the text could have matched: one name gives "expected `a`", two give "`a` or
// `b`", three or more "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(text) + "`, expected ";
  // The empty case has no expected list, so it builds its own message instead of extending out.
  if (names.empty()) return "unknown variant `" + std::string(text) + "`, there are no variants";
  if (names.size() == 2) {
    return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

namespace {

std::string struct_name(const RecordShape& shape) { return "struct " + std::string(shape.name); }

std::string struct_length(const RecordShape& shape) {
  return struct_name(shape) + " with " + std::to_string(shape.fields.size()) + " elements";
}

// Linear search in declaration order. The index is also the position in a record's seen vector and
// the argument passed to the field callback. A key listed twice in the shape resolves to its first
// entry.
std::optional<std::size_t> field_index(const RecordShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].key == key) return i;
  }
  return std::nullopt;
}

// After an object: the first required key that never occurred, in declaration order.
Status check_missing(const RecordShape& shape, const std::vector<bool>& seen,
                     const Source& source) {
  // seen runs parallel to shape.fields; fields marked optional may stay unseen.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && !shape.fields[i].optional) {
      return fail(source.error(missing_field(shape.fields[i].key)));
    }
  }
  return {};
}

// ---- Reading JSON text ------------------------------------------------------------

// A number as the text wrote it: a non-negative integer, a negative integer, or a
// floating point (a fraction or an exponent, or an integer beyond 64 bits).
struct Number {
  // Only the member that matches form holds the value; the others stay zero.
  enum class Form { Unsigned, Negative, Float } form = Form::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;

  std::string describe() const {
    switch (form) {
      case Form::Unsigned:
        return "integer `" + std::to_string(unsigned_value) + "`";
      case Form::Negative:
        return "integer `" + std::to_string(negative_value) + "`";
      case Form::Float:
        return "floating point `" + describe_float(float_value) + "`";
    }
    return {};
  }
};

// Reads one JSON text lazily. Each read method skips white space, checks the next byte to choose a
// path and consumes exactly one value, so a caller's callback must consume exactly one value per
// element, entry or field. pos_ and depth_ are shared across all nested reads.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  // The position is pos_, just past the last consumed byte, so the column points at that byte.
  Error error(std::string message) const override { return error_at(std::move(message), pos_); }

  // After the one value: nothing but white space may follow.
  Status finish() {
    // peek_nonspace has already moved past trailing white space; any byte still left is reported.
    if (peek_nonspace()) return fail(peek_error("trailing characters"));
    return {};
  }

  // A non-string value is consumed and described when it is a scalar, so the message quotes what
  // was there.
  Status read_string(std::string& out) override {
    const auto c = peek_nonspace();
    if (c == '"') return parse_string(out);
    return invalid_type_here("a string");
  }

  Status read_bool(bool& out) override {
    const auto c = peek_nonspace();
    if (c == 't') {
      out = true;
      // out is set before the literal is checked, so on failure it has already been written.
      return parse_literal("true");
    }
    if (c == 'f') {
      out = false;
      return parse_literal("false");
    }
    return invalid_type_here("a boolean");
  }

  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view wanted) override {
    const auto c = peek_nonspace();
    // A leading '-' is let through so that a negative number is reported as an invalid value, not
    // as the wrong type.
    if (!c || (*c != '-' && (*c < '0' || *c > '9'))) return invalid_type_here(wanted);
    Number number;
    if (auto parsed = parse_number(number); !parsed) return parsed;
    // Example with max 255: "300" and "-1" are invalid values, "1.5" is an invalid type, and "200"
    // is stored.
    switch (number.form) {
      case Number::Form::Unsigned:
        if (number.unsigned_value > max)
          return fail(error(invalid_value(number.describe(), wanted)));
        out = number.unsigned_value;
        return {};
      case Number::Form::Negative:
        return fail(error(invalid_value(number.describe(), wanted)));
      case Number::Form::Float:
        return fail(error(invalid_type(number.describe(), wanted)));
    }
    return {};
  }

  // Accepts either a bare name, "B", or a one-key object whose value is null, {"B": null}. index
  // becomes the name's position in names.
  Status read_variant(std::size_t& index, std::span<const std::string_view> names) override {
    const auto c = peek_nonspace();
    if (c == '"') return parse_variant_name(index, names);
    if (c != '{')
      return fail(c ? peek_error("expected value") : peek_error("EOF while parsing a value"));
    // enter consumes the brace and counts the level, which is undone only when the closing brace
    // is consumed at the end.
    if (auto entered = enter(); !entered) return entered;
    if (peek_nonspace() != '"') return invalid_type_here("variant identifier");
    if (auto name = parse_variant_name(index, names); !name) return name;
    if (auto colon = parse_colon(); !colon) return colon;
    const auto value = peek_nonspace();
    if (value == 'n') {
      if (auto null = parse_literal("null"); !null) return null;
    } else {
      // Any payload other than null is described, and consumed if it is a scalar, for an invalid
      // type error.
      return invalid_type_here("unit");
    }
    const auto close = peek_nonspace();
    if (!close) return fail(error("EOF while parsing an object"));
    // A second key after the first value also fails here, since only a closing brace may follow.
    if (*close != '}') return fail(error("expected value"));
    ++pos_;
    --depth_;
    return {};
  }

  // Nothing is consumed when the next value is not null, so the caller can go on to read it as
  // something else. It answers true only after consuming the literal.
  Result<bool> read_null() override {
    if (peek_nonspace() != 'n') return false;
    if (auto null = parse_literal("null"); !null) return fail(null.error());
    return true;
  }

  // The callback gets this same source positioned on the element and must consume it. next_element
  // handles the commas and stops at the closing bracket, which stays unread until the loop ends.
  Status read_sequence(const std::function<Status(Source&)>& element) override {
    if (peek_nonspace() != '[') return invalid_type_here("a sequence");
    if (auto entered = enter(); !entered) return entered;
    for (bool first = true;; first = false) {
      auto more = next_element(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (auto read = element(*this); !read) return read;
    }
    ++pos_;  // the closing bracket
    --depth_;
    return {};
  }

  // Keys are decoded strings passed to entry by value in text order, and entry must consume the
  // value after the colon.
  Status read_map(const std::function<Status(std::string, Source&)>& entry) override {
    if (peek_nonspace() != '{') return invalid_type_here("a map");
    if (auto entered = enter(); !entered) return entered;
    for (bool first = true;; first = false) {
      std::string key;
      auto more = next_key(first, key);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (auto colon = parse_colon(); !colon) return colon;
      if (auto read = entry(std::move(key), *this); !read) return read;
    }
    ++pos_;  // the closing brace
    --depth_;
    return {};
  }

  // A record is written either as an object keyed by field names or as an array in field order.
  Status read_record(const RecordShape& shape,
                     const std::function<Status(std::size_t, Source&)>& field) override {
    const auto c = peek_nonspace();
    if (c == '{') return read_record_object(shape, field);
    if (c == '[') return read_record_array(shape, field);
    return invalid_type_here(struct_name(shape));
  }

 private:
  Error error_at(std::string message, std::size_t index) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return Error(message + " at line " + std::to_string(line) + " column " +
                 std::to_string(std::min(index, text_.size()) - line_start));
  }
  // A failure at the byte that is about to be read.
  Error peek_error(std::string message) const {
    // One past pos_, so the column names the byte about to be read: in "ab\ncd" at pos_ 4 this
    // gives column 2, the 'd'. It is clamped at the end of the text.
    return error_at(std::move(message), std::min(pos_ + 1, text_.size()));
  }

  // Advances pos_ past JSON white space (space, tab, LF, CR) as a side effect and returns the byte
  // there without consuming it. It returns nothing at the end of the text.
  std::optional<char> peek_nonspace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++pos_;
    }
    return std::nullopt;
  }

  // Called with pos_ on an opening bracket or brace. Each success must be balanced by --depth_
  // when the matching close is consumed; this count bounds recursion through nested reads and
  // skip_value.
  Status enter() {
    ++pos_;
    if (++depth_ > kMaxNestingDepth) return fail(error("recursion limit exceeded"));
    return {};
  }

  // The value at the position is of the wrong kind: describe it (consuming a scalar)
  // for the type message, or fail on a text that is no value at all.
  Status invalid_type_here(std::string_view wanted) {
    auto found = describe_here();
    if (!found) return fail(found.error());
    return fail(error(invalid_type(*found, wanted)));
  }

  // Containers are named without being consumed. Scalars are read whole so their value appears in
  // the message, and a malformed one yields its own syntax error instead.
  Result<std::string> describe_here() {
    const auto c = peek_nonspace();
    if (!c) return fail(peek_error("EOF while parsing a value"));
    switch (*c) {
      case 'n':
        if (auto null = parse_literal("null"); !null) return fail(null.error());
        return std::string("null");
      case 't':
        if (auto literal = parse_literal("true"); !literal) return fail(literal.error());
        return std::string("boolean `true`");
      case 'f':
        if (auto literal = parse_literal("false"); !literal) return fail(literal.error());
        return std::string("boolean `false`");
      case '"': {
        std::string text;
        if (auto parsed = parse_string(text); !parsed) return fail(parsed.error());
        return "string " + quote_text(text);
      }
      case '[':
        return std::string("sequence");
      case '{':
        return std::string("map");
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          Number number;
          if (auto parsed = parse_number(number); !parsed) return fail(parsed.error());
          return number.describe();
        }
        return fail(peek_error("expected value"));
    }
  }

  // Checks byte by byte so the error points at the first differing byte: "nul" at the end of the
  // text fails with EOF, "nulx" with invalid literal.
  Status parse_literal(std::string_view literal) {
    for (char expected : literal) {
      if (pos_ >= text_.size()) return fail(peek_error("EOF while parsing a value"));
      if (text_[pos_] != expected) return fail(peek_error("invalid literal"));
      ++pos_;
    }
    return {};
  }

  // Moves past a number, checking only its form; answers whether it has a fraction or
  // an exponent.
  Result<bool> scan_number() {
    // Called only with pos_ on '-' or a digit. Only the form is checked and nothing is converted,
    // so skip_value passes numbers of any size.
    if (text_[pos_] == '-') ++pos_;
    const auto digit_at = [&](std::size_t i) {
      return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
    };
    const auto digits_or_fail = [&]() -> Status {
      if (pos_ >= text_.size()) return fail(peek_error("EOF while parsing a value"));
      if (!digit_at(pos_)) return fail(peek_error("invalid number"));
      while (digit_at(pos_)) ++pos_;
      return {};
    };
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the second digit.
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
      if (digit_at(pos_)) return fail(peek_error("invalid number"));
    } else if (auto digits = digits_or_fail(); !digits) {
      return fail(digits.error());
    }
    bool is_float = false;
    // A point or an exponent needs at least one digit after it, so "1." and "1e+" fail.
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (auto digits = digits_or_fail(); !digits) return fail(digits.error());
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (auto digits = digits_or_fail(); !digits) return fail(digits.error());
    }
    return is_float;
  }

  // Integers go through from_chars as a 64-bit magnitude, with the sign handled separately.
  // Integers that do not fit, and any number with a fraction or exponent, are converted as a
  // double.
  Status parse_number(Number& out) {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    const auto scanned = scan_number();
    if (!scanned) return fail(scanned.error());
    const bool is_float = *scanned;
    const std::string_view lexeme = text_.substr(start, pos_ - start);
    if (!is_float) {
      const char* first = lexeme.data() + (negative ? 1 : 0);
      const char* last = lexeme.data() + lexeme.size();
      std::uint64_t magnitude = 0;
      const auto parsed = std::from_chars(first, last, magnitude);
      if (parsed.ec == std::errc() && parsed.ptr == last) {
        // 2^63 is the magnitude of the most negative int64. It cannot be negated as a signed
        // value, so it is set directly. Example: "-9223372036854775808" becomes the int64 minimum,
        // while "-9223372036854775809" falls through to floating point.
        constexpr auto kNegativeLimit = std::uint64_t{1} << 63;
        if (!negative) {
          out.form = Number::Form::Unsigned;
          out.unsigned_value = magnitude;
          return {};
        }
        if (magnitude <= kNegativeLimit) {
          out.form = Number::Form::Negative;
          out.negative_value = magnitude == kNegativeLimit
                                   ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(magnitude);
          // "-0" is stored as unsigned zero, so it counts as a non-negative integer.
          if (magnitude == 0) {
            out.form = Number::Form::Unsigned;
            out.unsigned_value = 0;
          }
          return {};
        }
      }
      // Integers beyond 64 bits are taken as floating point, like any JSON reader
      // that keeps doubles.
    }
    double value = 0;
    // The whole lexeme is given, sign included, since from_chars for double takes a leading '-'.
    // Example: "1e400" is out of range and refused, while "1e-400" becomes 0.0.
    const auto parsed = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
    if (parsed.ec == std::errc::result_out_of_range) {
      // Underflow is a zero; overflow is refused.
      const auto exponent = lexeme.find_first_of("eE");
      if (exponent == std::string_view::npos || lexeme.substr(exponent + 1).front() != '-') {
        return fail(error("number out of range"));
      }
      value = negative ? -0.0 : 0.0;
    }
    out.form = Number::Form::Float;
    out.float_value = value;
    return {};
  }

  // Reads exactly four hex digits of either case, most significant first: "00e9" gives 0xe9. pos_
  // ends after the last digit.
  Result<std::uint32_t> parse_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return fail(peek_error("EOF while parsing a string"));
      const char c = text_[pos_];
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail(peek_error("invalid escape"));
      }
      value = value * 16 + digit;
      ++pos_;
    }
    return value;
  }

  Status parse_escape(std::string& out) {
    if (pos_ >= text_.size()) return fail(peek_error("EOF while parsing a string"));
    const char c = text_[pos_];
    switch (c) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        ++pos_;
        auto unit = parse_hex4();
        if (!unit) return fail(unit.error());
        std::uint32_t code_point = *unit;
        if (code_point >= 0xdc00 && code_point <= 0xdfff) {
          return fail(error("lone trailing surrogate in hex escape"));
        }
        if (code_point >= 0xd800 && code_point <= 0xdbff) {
          if (text_.substr(pos_, 2) != "\\u") {
            return fail(error("lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          auto low = parse_hex4();
          if (!low) return fail(low.error());
          if (*low < 0xdc00 || *low > 0xdfff) {
            return fail(error("lone leading surrogate in hex escape"));
          }
          code_point = 0x10000 + ((code_point - 0xd800) << 10) + (*low - 0xdc00);
        }
        // The code point, single or joined from a pair, is appended to out through append_utf8.
        append_utf8(out, code_point);
        return {};
      }
      default:
        return fail(peek_error("invalid escape"));
    }
    ++pos_;
    return {};
  }

  // An escape in a text that nobody reads: its form is checked, not what it stands for.
  Status skip_escape() {
    if (pos_ >= text_.size()) return fail(peek_error("EOF while parsing a string"));
    switch (text_[pos_]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++pos_;
        return {};
      case 'u':
        ++pos_;
        if (auto unit = parse_hex4(); !unit) return fail(unit.error());
        return {};
      default:
        return fail(peek_error("invalid escape"));
    }
  }

  // At the opening quotation mark; leaves the position after the closing one.
  Status parse_string(std::string& out) {
    // Cleared so that out holds only this string when a caller reuses it.
    out.clear();
    return scan_string(&out);
  }

  // With `out`, the text is decoded and must be UTF-8. Without, it is a text that
  // nobody reads (inside a dropped value): only its form counts, its escapes and the
  // absence of control characters, and its bytes need not be UTF-8.
  Status scan_string(std::string* out) {
    // Steps over the opening quote, which callers have already checked.
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size()) return fail(peek_error("EOF while parsing a string"));
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        ++pos_;
        if (auto escape = out ? parse_escape(*out) : skip_escape(); !escape) return escape;
        continue;
      }
      // Raw bytes below 0x20 are refused in both modes; DEL and bytes from 0x80 up are not treated
      // as control characters here.
      if (c < 0x20) {
        return fail(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (!out) {
        ++pos_;
        continue;
      }
      // A string that is read is refused at its first byte that is not UTF-8.
      const auto decoded = decode_utf8_char(text_, pos_);
      if (!decoded) return fail(peek_error("invalid UTF-8 in string"));
      // The bytes of each decoded character are copied as they are, not re-encoded.
      out->append(text_.substr(pos_, decoded->length));
      pos_ += decoded->length;
    }
  }

  // Skips white space first, so space is allowed before the colon.
  Status parse_colon() {
    const auto c = peek_nonspace();
    if (!c) return fail(peek_error("EOF while parsing an object"));
    if (*c != ':') return fail(peek_error("expected `:`"));
    ++pos_;
    return {};
  }

  Status parse_variant_name(std::size_t& index, std::span<const std::string_view> names) {
    std::string text;
    if (auto parsed = parse_string(text); !parsed) return parsed;
    // Exact, case-sensitive comparison against the decoded text; the first matching name wins.
    const auto found = std::find(names.begin(), names.end(), text);
    if (found == names.end()) return fail(error(unknown_variant(text, names)));
    index = static_cast<std::size_t>(found - names.begin());
    return {};
  }

  // Inside an array or object closed by `close`: moves past the separator to the next
  // item and answers true, or answers false at the closing bracket (left unread).
  Result<bool> next_item(bool first, char close) {
    // Examples with close ']': "[]" answers false at once; after an element, ",2" answers true at
    // the '2'; ",]" fails as a trailing comma; "2" without a comma fails with "expected `,` or
    // `]`".
    auto c = peek_nonspace();
    if (!c) {
      return fail(
          peek_error(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object"));
    }
    if (*c == close) return false;
    if (!first) {
      if (*c != ',') return fail(peek_error(std::string("expected `,` or `") + close + "`"));
      ++pos_;
      c = peek_nonspace();
      if (!c) return fail(peek_error("EOF while parsing a value"));
      if (*c == close) return fail(peek_error("trailing comma"));
    }
    return true;
  }

  Result<bool> next_element(bool first) { return next_item(first, ']'); }

  // Inside an object: reads the next key and answers true, or answers false at the
  // closing brace (left unread).
  Result<bool> next_key(bool first, std::string& key) {
    auto more = next_item(first, '}');
    if (!more || !*more) return more;
    const auto c = peek_nonspace();
    // next_item answers true only when a byte is present, so c holds a value here.
    if (*c != '"') return fail(peek_error("key must be a string"));
    if (auto parsed = parse_string(key); !parsed) return fail(parsed.error());
    return true;
  }

  // Checks a value that nobody reads: it must be well-formed JSON, but nothing in it is
  // read, so its texts (keys included) need not be UTF-8 and its numbers need not fit
  // a double.
  Status skip_value() {
    // Recursion depth is bounded by enter, which counts every bracket and brace just as the
    // reading methods do.
    const auto c = peek_nonspace();
    if (!c) return fail(peek_error("EOF while parsing a value"));
    switch (*c) {
      case 'n':
        return parse_literal("null");
      case 't':
        return parse_literal("true");
      case 'f':
        return parse_literal("false");
      case '"':
        return scan_string(nullptr);
      case '[':
      case '{': {
        const char close = *c == '[' ? ']' : '}';
        if (auto entered = enter(); !entered) return entered;
        for (bool first = true;; first = false) {
          auto more = next_item(first, close);
          if (!more) return fail(more.error());
          if (!*more) break;
          // In an object each item is a key, checked only for its form, then a colon, then the
          // value.
          if (close == '}') {
            if (peek_nonspace() != '"') return fail(peek_error("key must be a string"));
            if (auto key = scan_string(nullptr); !key) return key;
            if (auto colon = parse_colon(); !colon) return colon;
          }
          if (auto skipped = skip_value(); !skipped) return skipped;
        }
        ++pos_;  // the closing bracket or brace
        --depth_;
        return {};
      }
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          if (auto scanned = scan_number(); !scanned) return fail(scanned.error());
          return {};
        }
        return fail(peek_error("expected value"));
    }
  }

  // Known keys go to the field callback with their index, the values of unknown keys are skipped,
  // and a known key seen twice fails. Missing required fields are reported only after the closing
  // brace is consumed.
  Status read_record_object(const RecordShape& shape,
                            const std::function<Status(std::size_t, Source&)>& field) {
    if (auto entered = enter(); !entered) return entered;
    std::vector<bool> seen(shape.fields.size(), false);
    for (bool first = true;; first = false) {
      std::string key;
      auto more = next_key(first, key);
      if (!more) return fail(more.error());
      if (!*more) break;
      const auto index = field_index(shape, key);
      // The duplicate check comes before the colon, so the error position is just after the
      // repeated key.
      if (index && seen[*index]) return fail(error(duplicate_field(key)));
      if (auto colon = parse_colon(); !colon) return colon;
      if (!index) {
        if (auto skipped = skip_value(); !skipped) return skipped;
        continue;
      }
      seen[*index] = true;
      if (auto read = field(*index, *this); !read) return read;
    }
    ++pos_;  // the closing brace
    --depth_;
    return check_missing(shape, seen, *this);
  }

  // Elements map to fields by position. Example with three fields, the last optional: [1,2] reads
  // two fields and succeeds. If the third field is required, it fails with invalid length 2 and
  // "struct <name> with 3 elements". Extra elements after the last field fail.
  Status read_record_array(const RecordShape& shape,
                           const std::function<Status(std::size_t, Source&)>& field) {
    if (auto entered = enter(); !entered) return entered;
    bool ended = false;
    std::size_t count = 0;  // elements met so far
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (!ended) {
        // While the array has not ended, count equals the fields read so far, so only the first
        // element is read without a comma.
        auto more = next_element(count == 0);
        if (!more) return fail(more.error());
        ended = !*more;
      }
      if (ended) {
        // An optional field at the end of a short array keeps its default; the
        // length failure then names the next position.
        if (shape.fields[i].optional) continue;
        // The closing bracket is consumed before the length failure, so the reported position is
        // past it.
        ++pos_;  // the closing bracket
        --depth_;
        return fail(error(invalid_length(i, struct_length(shape))));
      }
      ++count;
      if (auto read = field(i, *this); !read) return read;
    }
    const auto c = peek_nonspace();
    if (!c) return fail(peek_error("EOF while parsing a list"));
    if (*c == ']') {
      ++pos_;
      --depth_;
      return {};
    }
    // A comma after the last field is either a trailing comma or the start of an element the shape
    // has no field for; both are refused.
    if (*c == ',') {
      ++pos_;
      if (peek_nonspace() == ']') return fail(peek_error("trailing comma"));
    }
    return fail(peek_error("trailing characters"));
  }

  // A view, not a copy, so the text must outlive the source.
  std::string_view text_;
  std::size_t pos_ = 0;  // the next byte to read
  // Number of brackets and braces entered but not yet closed, checked against kMaxNestingDepth in
  // enter.
  int depth_ = 0;
};

// ---- Reading a parsed value ---------------------------------------------------------

class ValueSource final : public Source {
 public:
  // The value is held by reference and must outlive the source. Each child read gets its own
  // ValueSource over that child.
  explicit ValueSource(const nlohmann::json& value) : value_(value) {}

  // A parsed tree keeps no text positions, so messages carry none.
  Error error(std::string message) const override { return Error(std::move(message)); }

  Status read_string(std::string& out) override {
    if (!value_.is_string()) return wrong_type("a string");
    out = value_.get_ref<const std::string&>();
    return {};
  }

  Status read_bool(bool& out) override {
    if (!value_.is_boolean()) return wrong_type("a boolean");
    out = value_.get<bool>();
    return {};
  }

  // Negative integers are invalid values, and floats or non-numbers are invalid types, matching
  // TextSource's messages for the same input.
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view wanted) override {
    std::uint64_t value = 0;
    if (value_.is_number_unsigned()) {
      value = value_.get<std::uint64_t>();
    } else if (value_.is_number_integer()) {
      const auto signed_value = value_.get<std::int64_t>();
      if (signed_value < 0) return fail(error(invalid_value(describe(value_), wanted)));
      value = static_cast<std::uint64_t>(signed_value);
    } else {
      return wrong_type(wanted);
    }
    if (value > max) {
      return fail(error(invalid_value("integer `" + std::to_string(value) + "`", wanted)));
    }
    out = value;
    return {};
  }

  // Takes the same two forms as the text reader: a string name, or an object with exactly one key
  // whose value is null. The name is checked before the payload, so an unknown name is reported
  // even when the payload is not null.
  Status read_variant(std::size_t& index, std::span<const std::string_view> names) override {
    const std::string* name = nullptr;
    const nlohmann::json* payload = nullptr;
    if (value_.is_string()) {
      name = &value_.get_ref<const std::string&>();
    } else if (value_.is_object()) {
      if (value_.size() != 1) return fail(error(invalid_value("map", "map with a single key")));
      name = &value_.begin().key();
      payload = &value_.begin().value();
    } else {
      return wrong_type("string or map");
    }
    const auto found = std::find(names.begin(), names.end(), *name);
    if (found == names.end()) return fail(error(unknown_variant(*name, names)));
    if (payload && !payload->is_null()) {
      return fail(error(invalid_type(describe(*payload), "unit")));
    }
    index = static_cast<std::size_t>(found - names.begin());
    return {};
  }

  // Nothing is consumed in a tree, so false leaves the value for another read.
  Result<bool> read_null() override { return value_.is_null(); }

  Status read_sequence(const std::function<Status(Source&)>& element) override {
    if (!value_.is_array()) return wrong_type("a sequence");
    for (const auto& item : value_) {
      ValueSource source(item);
      if (auto read = element(source); !read) return read;
    }
    return {};
  }

  Status read_map(const std::function<Status(std::string, Source&)>& entry) override {
    if (!value_.is_object()) return wrong_type("a map");
    for (auto it = value_.begin(); it != value_.end(); ++it) {
      ValueSource source(it.value());
      if (auto read = entry(it.key(), source); !read) return read;
    }
    return {};
  }

  // Object form: keys the shape does not list are ignored, and missing required fields are
  // reported after all keys are read. Array form: a missing position fails unless its field is
  // optional, and a long array fails after all fields are read, naming the whole length.
  Status read_record(const RecordShape& shape,
                     const std::function<Status(std::size_t, Source&)>& field) override {
    if (value_.is_object()) {
      std::vector<bool> seen(shape.fields.size(), false);
      for (auto it = value_.begin(); it != value_.end(); ++it) {
        const auto index = field_index(shape, it.key());
        if (!index) continue;
        seen[*index] = true;
        ValueSource source(it.value());
        if (auto read = field(*index, source); !read) return read;
      }
      return check_missing(shape, seen, *this);
    }
    if (value_.is_array()) {
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (i >= value_.size()) {
          if (shape.fields[i].optional) continue;
          return fail(error(invalid_length(i, struct_length(shape))));
        }
        ValueSource source(value_[i]);
        if (auto read = field(i, source); !read) return read;
      }
      if (value_.size() > shape.fields.size()) {
        return fail(error(invalid_length(value_.size(), "fewer elements in array")));
      }
      return {};
    }
    return wrong_type(struct_name(shape));
  }

 private:
  Status wrong_type(std::string_view wanted) const {
    return fail(error(invalid_type(describe(value_), wanted)));
  }

  const nlohmann::json& value_;
};

// Whether arrays and objects nest deeper than `limit` anywhere in the text, brackets
// inside strings not counted. On text that is not JSON the count can be anything past
// the first fault, but a parser stops there, and up to it the parser nests exactly as
// counted here: text that passes cannot make the parser nest deeper.
bool nests_deeper_than(std::string_view text, int limit) {
  // Counts depth in a single pass without parsing. A backslash inside a string skips the next
  // byte, so an escaped quote does not end the string. Example with limit 2: "[[[" returns true at
  // the third bracket, while ["[[["] only reaches depth 1.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

// Refuses text that nests too deep before nlohmann::json parses it, and parses with exceptions
// off. Either refusal yields a discarded value instead of an exception.
nlohmann::json parse_bounded(std::string_view text) {
  if (nests_deeper_than(text, kMaxNestingDepth))
    return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

namespace detail {

// The body reads the root value through source, and finish then refuses any byte after it other
// than white space.
Status read_text_root(std::string_view text, const std::function<Status(Source&)>& body) {
  TextSource source(text);
  if (auto read = body(source); !read) return read;
  return source.finish();
}

// No trailing check is needed, since a tree holds exactly one root value.
Status read_value_root(const nlohmann::json& value, const std::function<Status(Source&)>& body) {
  ValueSource source(value);
  return body(source);
}

}  // namespace detail

// ---- UTF-8 ------------------------------------------------------------------------

std::string to_valid_utf8(std::string_view text) {
  // Copies characters that decode as they are and writes one replacement character for each byte
  // that does not, so the output is never shorter in characters than the valid input.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Each byte that is not part of a code point is replaced on its own.
    const auto decoded = decode_utf8_char(text, i);
    if (!decoded) {
      // These three bytes are the UTF-8 form of U+FFFD, the replacement character.
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(text.substr(i, decoded->length));
      i += decoded->length;
    }
  }
  return out;
}

// ---- Writing ----------------------------------------------------------------------

std::string write_compact(const nlohmann::ordered_json& value) {
  // Indent -1 writes no white space. With ensure_ascii false, non-ASCII text stays raw, and
  // invalid UTF-8 in strings is replaced instead of thrown on.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_pretty(const nlohmann::ordered_json& value) {
  // Same as write_compact, but with line breaks and two spaces of indent per level.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Strict mode makes dump throw on invalid UTF-8. The exception becomes a failure result, so
// callers learn when the output could not match the value exactly.
Result<std::string> write_compact_exact(const nlohmann::ordered_json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return fail("a text to be written is not valid UTF-8");
  }
}

}  // namespace quillbrook::support::json
