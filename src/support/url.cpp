/*
 * Parses absolute URLs into Url values with a state machine modelled on the URL standard's basic
 * parser, with no base URL, and writes them back out. Url::parse turns the bytes into code points,
 * trims the ends and drops tabs and newlines. UrlParser::run then walks the states, filling the
 * Url's scheme, credentials, host, port, path segments or opaque path, query and fragment as it
 * goes. Hosts go through parse_host, which picks IPv6, opaque or domain handling; domains pass
 * through ICU's UTS #46 ToASCII and then the IPv4 check. Url::serialize rebuilds the text from
 * those fields, and percent_decode and parse_form_pairs read query text.
 */
#include "support/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "support/utf8.hpp"

namespace quillbrook::support {

namespace {

// Answered by the position readers for any place outside the input; it lies above every Unicode
// code point, so no decoded character can equal it.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIdn = "invalid international domain name";

std::unexpected<Error> fail_with(std::string_view message) { return fail(std::string(message)); }

// ---- Code points and UTF-8 ----------------------------------------------------------------

// UTF-8 decoding as browsers do it: every maximal ill-formed subsequence becomes one
// U+FFFD, and nothing is skipped silently.
std::u32string decode_utf8(std::string_view bytes) {
  // The error's length is the size of the ill-formed subsequence that the one U+FFFD replaces, and
  // the loop advances by it.
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto decoded = decode_utf8_char(bytes, i);
    out.push_back(decoded ? decoded->code_point : kReplacement);
    i += decoded ? decoded->length : decoded.error().length;
  }
  return out;
}

// Reserving one byte per code point fits ASCII text exactly; longer sequences make the string
// grow.
std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
// Meaningful only for a character that passed is_ascii_hex: 'B' is lowered to 'b' and gives 11.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a') + 10;
}

// ---- Percent-encoding ---------------------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(char32_t c, EncodeSet set) {
  // A code point below space or from DEL upward is encoded in every set; each case below adds the
  // printable characters of its set.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
             c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// A character outside the set is copied as one byte, which holds because only printable ASCII can
// be outside a set. Anything else is written as its UTF-8 bytes, each as %XX in upper-case hex, so
// U+00E9 becomes %C3%A9.
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
}

}  // namespace

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    // A '%' that is not followed by two hex digits is copied as it stands: "%41%zz" gives "A%zz".
    // The result is raw bytes and need not be UTF-8.
    if (c == '%' && i + 2 < input.size() &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(input[i + 2]))));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// ---- Schemes --------------------------------------------------------------------------------

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- Hosts ------------------------------------------------------------------------------------

bool is_forbidden_host_code_point(char32_t c) {
  // Characters that end or break up a host; an opaque host that holds one is refused.
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char32_t c) {
  // Checked on the ASCII result of domain_to_ascii, which adds every C0 control, '%' and DEL to
  // the host's forbidden set.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x").
// Values above 2^32 are clamped: they are invalid whatever their exact size.
std::optional<std::uint64_t> parse_ipv4_number(std::u32string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // The prefixes need two characters, so a lone "0" stays decimal. "0x" alone leaves no digits,
  // and the loop then answers 0; "010" is octal 8 and "0x1F" is 31.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Capping at 2^40 keeps value * radix from overflowing on long digit strings. Any value this
  // large already fails the limits that parse_ipv4 applies.
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char32_t c : input) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = static_cast<int>(c - '0');
    if (radix == 8 && c >= '0' && c <= '7') digit = static_cast<int>(c - '0');
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > kClamp) value = kClamp;
  }
  return value;
}

// There is always at least one part: an empty input gives one empty part, and "a..b." gives "a",
// "", "b", "".
std::vector<std::u32string_view> split_on_dots(std::u32string_view input) {
  std::vector<std::u32string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = input.find(U'.', start);
    if (dot == std::u32string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether a domain's last label reads as a number, which makes the whole host an IPv4
// address (and "1.2.3.256" an invalid one rather than a domain).
bool ends_in_a_number(std::u32string_view input) {
  auto parts = split_on_dots(input);
  // A trailing dot is ignored, so "1.2.3.4." counts; an input that is only empty does not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::u32string_view last = parts.back();
  // A label of digits alone counts even when it is no valid number, so "09" makes the host an IPv4
  // address that parse_ipv4 then refuses. Any other label must parse as an IPv4 number: "0x1f"
  // counts, "0x1g" does not.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::u32string_view input) {
  auto parts = split_on_dots(input);
  // One trailing dot is allowed and dropped, as in ends_in_a_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail_with(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail_with(kInvalidIpv4);
    numbers.push_back(*number);
  }
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail_with(kInvalidIpv4);
  }
  // The last part fills the bytes the others leave: up to 2^32 with one part, 2^24 with two, down
  // to 2^8 with four.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail_with(kInvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  // The most significant byte is written first.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out.push_back('.');
  }
  return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

Result<Ipv6Address> parse_ipv6(std::u32string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : kEof; };
  // A leading colon must be part of "::". compress records the piece index at which the run of
  // zeros will be inserted.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail_with(kInvalidIpv6);
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return fail_with(kInvalidIpv6);
    // The colon after each piece is consumed below, so a colon met here is the second of a "::". A
    // second "::" in one address fails.
    if (at(p) == ':') {
      if (compress) return fail_with(kInvalidIpv6);
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits are read. A fifth is left in place, and the checks below then fail
    // on it.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // Digits followed by a dot start an embedded IPv4 address. The position steps back over them
    // so they are read again as decimal.
    if (at(p) == '.') {
      if (length == 0) return fail_with(kInvalidIpv6);
      p -= length;
      // The dotted part fills two pieces, so it may start at piece 6 at the latest.
      if (piece_index > 6) return fail_with(kInvalidIpv6);
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail_with(kInvalidIpv6);
          }
        }
        if (!is_ascii_digit(at(p))) return fail_with(kInvalidIpv6);
        while (is_ascii_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail_with(kInvalidIpv6);
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail_with(kInvalidIpv6);
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // Exactly four numbers are needed. The inner loop runs to the end of the input, so the
      // dotted part must end the address.
      if (numbers_seen != 4) return fail_with(kInvalidIpv6);
      break;
    }
    // A colon after a piece must be followed by more text: "1:" fails, while "1::" goes on to the
    // compression branch.
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return fail_with(kInvalidIpv6);
    } else if (at(p) != kEof) {
      return fail_with(kInvalidIpv6);
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // The pieces written after the compression point move to the end of the eight, and the gap left
  // behind holds zeros. For "1::2", compress is 1 and piece_index is 2, so piece 1 (value 2) swaps
  // with piece 7.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail_with(kInvalidIpv6);
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting best at 1 means a single zero piece is never compressed. Only a strictly longer run
  // replaces the one found, so of equal runs the earlier one wins.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    // After the "::", the zero pieces of the run are skipped. At index 0 both colons are written
    // here; elsewhere the previous piece's separator supplies the first one. So 1:0:0:0:0:0:0:2
    // gives "[1::2]".
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    std::uint16_t value = address[i];
    // The hex digits are lower case with no leading zeros, and a zero piece is written "0".
    do {
      piece.insert(piece.begin(), kHex[value & 0xF]);
      value = static_cast<std::uint16_t>(value >> 4);
    } while (value != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// The URL standard's domain to ASCII: UTS #46 ToASCII, non-transitional, with
// CheckBidi and CheckJoiners but neither CheckHyphens, STD3 rules nor the DNS length
// checks. ICU reports hyphen and length problems like any other; those are not
// failures here.
constexpr std::uint32_t kErrorsOutsideTheStandard =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

const UIDNA* uts46() {
  // Made once; ICU's IDNA objects are immutable and safe to share between threads.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                        &status);
    // When ICU cannot open the object, nullptr is kept, and every domain that reaches
    // unicode_to_ascii then fails as an invalid international domain name.
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return instance;
}

// Whether ToASCII would only lower-case the domain: plain ASCII without a label that
// begins with the ACE prefix.
bool needs_only_lower_case(std::u32string_view domain) {
  if (!std::all_of(domain.begin(), domain.end(), [](char32_t c) { return c < 0x80; })) {
    return false;
  }
  for (const auto label : split_on_dots(domain)) {
    // A label that begins with "xn--" in any case must still go through ICU, which decodes and
    // validates it, even though it is plain ASCII.
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-') {
      return false;
    }
  }
  return true;
}

Result<std::string> unicode_to_ascii(std::u32string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return fail_with(kInvalidIdn);
  std::u16string input;
  input.reserve(domain.size());
  // Code points above U+FFFF become UTF-16 surrogate pairs: U+1F600 gives D83D DE00.
  for (const char32_t c : domain) {
    if (c < 0x10000) {
      input.push_back(static_cast<char16_t>(c));
    } else {
      input.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      input.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  // ICU counts in int32_t; such a host could never be anything but a failure.
  if (input.size() > (1u << 28)) return fail_with(kInvalidIdn);
  // Twice the input's length, and at least 64 units, is the first guess. On overflow ICU reports
  // the length it needs, and the second attempt uses it.
  std::u16string output(std::max<std::size_t>(64, input.size() * 2), u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII(idna, reinterpret_cast<const UChar*>(input.data()),
                                             static_cast<int32_t>(input.size()),
                                             reinterpret_cast<UChar*>(output.data()),
                                             static_cast<int32_t>(output.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      output.resize(static_cast<std::size_t>(length));
      continue;
    }
    // Flags the URL standard does not count as failures (empty labels, lengths, hyphens) are
    // masked off; any other error flag refuses the domain.
    if (U_FAILURE(status) || (info.errors & ~kErrorsOutsideTheStandard) != 0) {
      return fail_with(kInvalidIdn);
    }
    std::string ascii;
    ascii.reserve(static_cast<std::size_t>(length));
    for (int32_t i = 0; i < length; ++i) {
      // Each UTF-16 unit is narrowed to one byte, so any unit at or above 0x80 is refused.
      if (output[static_cast<std::size_t>(i)] >= 0x80) return fail_with(kInvalidIdn);
      ascii.push_back(static_cast<char>(output[static_cast<std::size_t>(i)]));
    }
    return ascii;
  }
  return fail_with(kInvalidIdn);
}

Result<std::string> domain_to_ascii(std::u32string_view domain) {
  std::string result;
  if (needs_only_lower_case(domain)) {
    for (const char32_t c : domain) result.push_back(static_cast<char>(ascii_lower(c)));
  } else {
    auto ascii = unicode_to_ascii(domain);
    if (!ascii) return ascii;
    result = std::move(*ascii);
  }
  // An empty result, whether from an empty domain or from one that ICU maps to nothing, is an
  // empty host.
  if (result.empty()) return fail_with(kEmptyHost);
  for (unsigned char c : result) {
    if (is_forbidden_domain_code_point(c)) return fail_with(kInvalidDomainCharacter);
  }
  return result;
}

// Non-special schemes keep the host as written, apart from the forbidden characters. Only code
// points outside printable ASCII are percent-encoded.
Result<std::string> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return fail_with(kInvalidDomainCharacter);
    percent_encode(out, c, EncodeSet::C0Control);
  }
  return out;
}

// The host parser: the serialised host (IPv6 in brackets, IPv4 dotted, a domain in
// ASCII, or an opaque host for non-special schemes).
Result<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  // Brackets are tested before the opaque case, so non-special schemes accept IPv6 hosts too.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail_with(kInvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(std::move(address.error()));
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  // The domain is percent-decoded as bytes and then decoded as UTF-8, so "%C3%A9" becomes é before
  // ToASCII sees it.
  const std::u32string domain = decode_utf8(percent_decode(encode_utf8(input)));
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return ascii_domain;
  const std::u32string ascii32(ascii_domain->begin(), ascii_domain->end());
  if (ends_in_a_number(ascii32)) {
    auto address = parse_ipv4(ascii32);
    if (!address) return std::unexpected(std::move(address.error()));
    return serialize_ipv4(*address);
  }
  return ascii_domain;
}

// ---- Paths ------------------------------------------------------------------------------------

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) !=
        ascii_lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Segments are compared after percent-encoding, which leaves '%' alone, so "%2e" in either case
// counts as a dot.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ascii_ci(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") ||
         equals_ascii_ci(s, "%2e%2e");
}

// "C:" and "C|" both qualify; only the colon form is normalized.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

}  // namespace

// ---- The state machine ----------------------------------------------------------------------

class UrlParser {
 public:
  explicit UrlParser(std::u32string input) : input_(std::move(input)) {}

  Result<Url> run();

 private:
  enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // Any position outside the input, negative ones included, answers kEof.
  char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size())
               ? input_[static_cast<std::size_t>(i)]
               : kEof;
  }
  bool special() const { return special_; }
  // Where the authority (credentials, host, port) gives way to the path, query or fragment.
  bool ends_authority(char32_t c) const {
    // A backslash ends the authority only for special schemes.
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }
  // "?" starts the query and "#" the fragment, each present from then on even if empty.
  bool begin_query_or_fragment(char32_t c, State& state) {
    if (c == '?') {
      url_.query_.emplace();
      state = State::Query;
      return true;
    }
    if (c == '#') {
      url_.fragment_.emplace();
      state = State::Fragment;
      return true;
    }
    return false;
  }
  void shorten_path() {
    auto& path = url_.path_segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }

  std::u32string input_;
  Url url_;
  bool special_ = false;  // fixed once the scheme is read
};

Result<Url> UrlParser::run() {
  State state = State::SchemeStart;
  std::u32string buffer;    // scheme, authority, host and port text
  std::string path_buffer;  // the current path segment, already percent-encoded
  // Set by the first '@', so that a later one is known to belong to the credentials.
  bool at_sign_seen = false;
  // Tracked so that the colons inside "[::1]" stay host text rather than starting a port.
  bool inside_brackets = false;
  // Set by the first ':' of the credentials. Text before it is the username and text after it the
  // password, further colons included.
  bool password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input_.size());
  std::ptrdiff_t p = 0;
  // Every state either consumes its code point or hands it once to another state, and
  // the authority is re-read at most once; the bound is a guard, never reached.
  std::size_t steps_left = 8 * input_.size() + 64;

  // Each pass reads the code point at p. A state that hands its code point on decrements p, so the
  // loop's ++p shows the same code point to the next state.
  for (;; ++p) {
    if (steps_left-- == 0) return fail("URL could not be parsed");
    const char32_t c = at(p);
    switch (state) {
      case State::SchemeStart:
        // A URL must begin with a letter; anything else could only be relative.
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          return fail_with(kRelativeWithoutBase);
        }
        break;

      case State::Scheme:
        if (c != kEof &&
            (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url_.scheme_ = encode_utf8(buffer);
          special_ = special_scheme(url_.scheme_);
          buffer.clear();
          // Only the scheme decides the next state. Non-special schemes followed by '/' may still
          // have an authority.
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            // The first slash is consumed here, and PathOrAuthority checks whether a second one
            // follows.
            ++p;
          } else {
            // Anything else, such as "mailto:x", has an opaque path.
            url_.opaque_path_.emplace();
            state = State::OpaquePath;
          }
        } else {
          // Without a base URL, text that is not a scheme cannot be resolved.
          return fail_with(kRelativeWithoutBase);
        }
        break;

      case State::SpecialAuthoritySlashes:
        // For special schemes, "//" is skipped. Anything else is stepped back for the next state,
        // which lets "http:x" and "http:/x" through.
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        state = State::SpecialAuthorityIgnoreSlashes;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // Any mix of slashes and backslashes is skipped, so "http:\\\\x" reaches the host too.
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t code_point : buffer) {
            if (code_point == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url_.password_ : url_.username_, code_point,
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen && buffer.empty()) return fail_with(kEmptyHost);
          // The host is read again from its start: p steps back over the buffered text and this
          // code point, so Host sees exactly what followed the last '@'.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail_with(kEmptyHost);
          auto host = parse_host(buffer, !special());
          if (!host) return std::unexpected(std::move(host.error()));
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (ends_authority(c)) {
          --p;
          if (special() && buffer.empty()) return fail_with(kEmptyHost);
          auto host = parse_host(buffer, !special());
          if (!host) return std::unexpected(std::move(host.error()));
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (ends_authority(c)) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t digit : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              if (port > 65535) return fail_with(kInvalidPort);
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail_with(kInvalidPort);
        }
        break;

      case State::File:
      case State::FileSlash:
        if (state == State::File) url_.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = state == State::File ? State::FileSlash : State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          const std::string text = encode_utf8(buffer);
          if (is_windows_drive_letter(text)) {
            // "file://C:/x": the drive letter is the path's first segment, not a host.
            path_buffer = text;
            buffer.clear();
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host_ = std::string();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(std::move(host.error()));
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!begin_query_or_fragment(c, state) && c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // ".." drops the last segment. When no slash follows it, an empty segment keeps a
          // trailing slash: "/a/b/.." gives "/a/", while "/a/b/../c" gives "/a/c".
          if (is_double_dot_segment(path_buffer)) {
            shorten_path();
            if (!slash) url_.path_segments_.emplace_back();
          } else if (is_single_dot_segment(path_buffer)) {
            // "." adds nothing, except a trailing slash when it ends the path: "/a/." gives "/a/".
            if (!slash) url_.path_segments_.emplace_back();
          } else {
            if (url_.scheme_ == "file" && url_.path_segments_.empty() &&
                is_windows_drive_letter(path_buffer)) {
              // A file URL's first segment "C|" is written "C:".
              path_buffer[1] = ':';
            }
            url_.path_segments_.push_back(std::move(path_buffer));
          }
          path_buffer.clear();
          // When the segment ended at '?' or '#', the query or fragment begins; at a slash or at
          // the end of input the call changes nothing.
          begin_query_or_fragment(c, state);
        } else {
          percent_encode(path_buffer, c, EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (begin_query_or_fragment(c, state) || c == kEof) break;
        // A space right before the query or fragment is written "%20", so that the
        // path does not end in a space that taking those away would leave bare.
        if (c == ' ' && (at(p + 1) == '?' || at(p + 1) == '#')) {
          url_.opaque_path_->append("%20");
        } else {
          percent_encode(*url_.opaque_path_, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c != '#' && c != kEof) {
          // Special schemes also encode the apostrophe in the query.
          percent_encode(*url_.query_, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        } else {
          begin_query_or_fragment(c, state);
        }
        break;

      case State::Fragment:
        if (c != kEof) percent_encode(*url_.fragment_, c, EncodeSet::Fragment);
        break;
    }
    if (p >= n) break;
  }
  return std::move(url_);
}

Result<Url> Url::parse(std::string_view input) {
  std::u32string code_points = decode_utf8(input);
  // Leading and trailing C0 controls and spaces are dropped, tabs and newlines anywhere.
  const auto is_c0_or_space = [](char32_t c) { return c <= 0x20; };
  std::size_t begin = 0, end = code_points.size();
  while (begin < end && is_c0_or_space(code_points[begin])) ++begin;
  while (end > begin && is_c0_or_space(code_points[end - 1])) --end;
  std::u32string cleaned;
  cleaned.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = code_points[i];
    if (c != 0x09 && c != 0x0A && c != 0x0D) cleaned.push_back(c);
  }
  return UrlParser(std::move(cleaned)).run();
}

bool Url::is_special() const { return special_scheme(scheme_); }

std::string Url::path() const {
  // An opaque path is written as stored. Otherwise a slash goes before each segment, and no
  // segments give an empty path.
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_segments_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // The '@' is written only when there are credentials; a password alone gives ":pw@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out.push_back('@');
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_segments_.size() > 1 && path_segments_[0].empty()) {
    // Keeps "//x" in the path from being read back as a host.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // '+' becomes a space before percent-decoding, so "%2B" stays a plus. The decode and re-encode
  // pass replaces any invalid UTF-8 with U+FFFD.
  const auto decode = [](std::string_view text) {
    std::string plus_as_space(text);
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    return encode_utf8(decode_utf8(percent_decode(plus_as_space)));
  };
  std::size_t start = 0;
  // Empty pieces, including an empty query, add no pair.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      // A piece without '=' is a name with an empty value: "a&b=1&&c=" gives (a, ""), (b, "1") and
      // (c, "").
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode(piece), std::string());
      } else {
        pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return pairs;
}

}  // namespace quillbrook::support
