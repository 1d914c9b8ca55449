/*
 * Tests Url::parse and serialize against fixed tables: the components the callers use, the rules
 * of the current standard, domain-to-ASCII conversion, error texts and invalid UTF-8. A seeded
 * random run checks that any input either fails or serialises to text that parses back to itself.
 * parse_form_pairs is checked on query-style text, and file_url_to_path on which file URLs map to
 * a local path.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quillbrook::support {
namespace {

// The cases the callers rely on: magnet validation, the open-source queue's file URLs and
// the creator's tracker checks.
struct ParseCase {
  std::string input;
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  // nullopt when there is no "?" at all, as opposed to an empty query.
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string serialized;
};

TEST(UrlTest, ParsesWhatTheCallersRelyOn) {
  // Leading and trailing spaces and tabs are stripped, and schemes and special hosts are
  // lowercased. "host:80" is a URL with scheme "host" and the opaque path "80". Backslashes act as
  // slashes in special URLs, so "%2e%2E" counts as "..".
  const ParseCase cases[] = {
      {"MAGNET:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a b", "magnet",
       std::nullopt, std::nullopt, "",
       "xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a%20b", std::nullopt,
       "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a%20b"},
      {"  magnet:?xt=x#a b\t", "magnet", std::nullopt, std::nullopt, "", "xt=x", "a%20b",
       "magnet:?xt=x#a%20b"},
      {"udp://host:6969/announce", "udp", "host", 6969, "/announce", std::nullopt, std::nullopt,
       "udp://host:6969/announce"},
      {"UDP://Host:80/", "udp", "Host", 80, "/", std::nullopt, std::nullopt, "udp://Host:80/"},
      {"udp:host", "udp", std::nullopt, std::nullopt, "host", std::nullopt, std::nullopt,
       "udp:host"},
      {"host:80", "host", std::nullopt, std::nullopt, "80", std::nullopt, std::nullopt, "host:80"},
      {"ws://x", "ws", "x", std::nullopt, "/", std::nullopt, std::nullopt, "ws://x/"},
      {"http://a:80/", "http", "a", std::nullopt, "/", std::nullopt, std::nullopt, "http://a/"},
      {"https://a:80/", "https", "a", 80, "/", std::nullopt, std::nullopt, "https://a:80/"},
      {"HTTP://User:Pw@EXAMPLE.com:8080/a/./b/../c?q'#f", "http", "example.com", 8080, "/a/c",
       "q%27", "f", "http://User:Pw@example.com:8080/a/c?q%27#f"},
      {"file:///C:/My%20Files/a.torrent", "file", "", std::nullopt, "/C:/My%20Files/a.torrent",
       std::nullopt, std::nullopt, "file:///C:/My%20Files/a.torrent"},
      {"file://localhost/x", "file", "", std::nullopt, "/x", std::nullopt, std::nullopt,
       "file:///x"},
      {"file://server/share/a.torrent", "file", "server", std::nullopt, "/share/a.torrent",
       std::nullopt, std::nullopt, "file://server/share/a.torrent"},
      {"file:///C:/../..", "file", "", std::nullopt, "/C:/", std::nullopt, std::nullopt,
       "file:///C:/"},
      {"file://C|/x", "file", "", std::nullopt, "/C:/x", std::nullopt, std::nullopt,
       "file:///C:/x"},
      {"http://Bücher.example", "http", "xn--bcher-kva.example", std::nullopt, "/", std::nullopt,
       std::nullopt, "http://xn--bcher-kva.example/"},
      {"http://0x7f.1/", "http", "127.0.0.1", std::nullopt, "/", std::nullopt, std::nullopt,
       "http://127.0.0.1/"},
      {"http://[0:0::1:0:0:1]:99/", "http", "[::1:0:0:1]", 99, "/", std::nullopt, std::nullopt,
       "http://[::1:0:0:1]:99/"},
      {"http://[::ffff:1.2.3.4]/", "http", "[::ffff:102:304]", std::nullopt, "/", std::nullopt,
       std::nullopt, "http://[::ffff:102:304]/"},
      {"http:\\\\a\\b\\%2e%2E\\c", "http", "a", std::nullopt, "/c", std::nullopt, std::nullopt,
       "http://a/c"},
      {"non-spec:/.//p", "non-spec", std::nullopt, std::nullopt, "//p", std::nullopt, std::nullopt,
       "non-spec:/.//p"},
      {"sc://ñ/", "sc", "%C3%B1", std::nullopt, "/", std::nullopt, std::nullopt, "sc://%C3%B1/"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << url.error().to_string();
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    EXPECT_EQ(url->serialize(), c.serialized);
  }
}

// Where the standard changed in 2025 and Node 20, the differential test's reference,
// still has the old behaviour: "^" is in the path percent-encode set, and a space that
// ends an opaque path right before "?" or "#" is written "%20".
TEST(UrlTest, FollowsTheCurrentStandardWhereNode20DoesNot) {
  // "^" is encoded only in paths and userinfo. A space in an opaque path becomes "%20" only when
  // it is the last one before "?" or "#": "magnet:a  ?b" keeps its first space.
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/a^b", "http://h/a%5Eb"},
      {"sc://h/^/^", "sc://h/%5E/%5E"},
      {"sc:/^", "sc:/%5E"},
      {"file:///^.torrent", "file:///%5E.torrent"},
      // Not in the query, fragment or opaque-path sets; already in the userinfo set.
      {"http://h/?^#^", "http://h/?^#^"},
      {"magnet:^", "magnet:^"},
      {"http://a^b@h/", "http://a%5Eb@h/"},
      {"magnet:a ?b", "magnet:a%20?b"},
      {"magnet:a #b", "magnet:a%20#b"},
      {"magnet:a  ?b", "magnet:a %20?b"},
      {"magnet: ?xt=1", "magnet:%20?xt=1"},
      {"magnet:a b", "magnet:a b"},
      {"magnet:a b?c d#e f", "magnet:a b?c%20d#e%20f"},
      {"sc:a ^?b", "sc:a ^?b"},
  };
  for (const auto& [input, serialized] : cases) {
    SCOPED_TRACE(input);
    auto url = Url::parse(input);
    ASSERT_TRUE(url) << url.error().to_string();
    EXPECT_EQ(url->serialize(), serialized);
  }
}

// Domain to ASCII is UTS #46 with the standard's options: non-transitional, Bidi and
// joiner rules checked, hyphen and DNS length rules not.
TEST(UrlTest, DomainsGoToAsciiByUts46WithTheStandardsOptions) {
  // 63 'a's plus "é" give a label longer than 63 bytes once converted, and a 300-byte label is
  // kept too. Together they show that the DNS length rules are not applied.
  const std::string long_label(63, 'a');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\u2603", "xn--n3h"},
      {"a\u2020--", "xn--a---kp0a"},
      {"-\u2020", "xn----xhn"},
      {"\u00f1a-.com", "xn--a--yja.com"},
      {"\u20ac.example", "xn--lzg.example"},
      {long_label + "\u00e9", "xn--" + long_label + "-2sf"},
      {std::string(300, 'b') + ".\u00e9", std::string(300, 'b') + ".xn--9ca"},
      {"fa\u00df.de", "xn--fa-hia.de"},
      {"\uff25\uff58\uff41\uff4d\uff50\uff4c\uff45\uff0e\uff43\uff4f\uff4d", "example.com"},
      {"a\u3002b", "a.b"},
      {"A\u0308.com", "xn--4ca.com"},
      {"-\u00ad.a", "-.a"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"ab--c", "ab--c"},
      {"a..b.", "a..b."},
      // Bidi and joiner rules, and what UTS #46 itself refuses. The Bidi rules hold for
      // every label of a domain with a right-to-left label (Node 20 accepts "0a.\u05d0").
      {"\u05d0b", std::nullopt},
      {"0a.\u05d0", std::nullopt},
      {"a\u200db", std::nullopt},
      {"\u0308a", std::nullopt},
      {"xn--", std::nullopt},
      {"xn--a", std::nullopt},
      {"\u00ad", std::nullopt},
  };
  for (const auto& [domain, expected] : cases) {
    SCOPED_TRACE(domain);
    auto url = Url::parse("http://" + domain + "/");
    if (!expected) {
      // The streamed message is evaluated only when the expectation fails, that is when url holds
      // a value, so the dereference is safe.
      EXPECT_FALSE(url) << url->serialize();
      continue;
    }
    ASSERT_TRUE(url) << url.error().to_string();
    EXPECT_EQ(url->host(), expected);
  }
}

TEST(UrlTest, FailuresCarryTheirDescription) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"a.torrent", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80", "empty host"},
      {"http://a:99999", "invalid port number"},
      {"http://a:65536", "invalid port number"},
      {"http://a:x", "invalid port number"},
      {"udp://host:99999999999999999999999/", "invalid port number"},
      {"http://1.2.3.256", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1.2.3.256]/", "invalid IPv6 address"},
      {"http://a<b", "invalid domain character"},
      {"http://a%20b/", "invalid domain character"},
      {"udp://a b/", "invalid domain character"},
      {"http://xn--a.com/", "invalid international domain name"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    auto url = Url::parse(input);
    // As above, serialize runs only when parsing succeeded against expectation.
    ASSERT_FALSE(url) << url->serialize();
    EXPECT_EQ(url.error().to_string(), message);
  }
}

TEST(UrlTest, InvalidUtf8BecomesReplacementCharacters) {
  // Each bad sequence becomes U+FFFD (EF BF BD), which is then percent-encoded. The lone \xff and
  // the cut-off \xc3 give two in the path. The cut-off \xe2\x82 gives one in the query. The three
  // bytes \xed\xa0\x80 give three in the fragment.
  auto url = Url::parse("http://a/\xff\xc3?\xe2\x82#\xed\xa0\x80");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->serialize(), "http://a/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
}

// Any bytes at all: the parser answers (no crash, no hang; the sanitiser build checks the
// memory accesses), and what it serialises parses back to the same text.
TEST(UrlTest, ParsingIsTotalAndSerialisationIsStable) {
  static constexpr std::string_view kPieces[] = {
      "http://",
      "file:///",
      "sc://",
      "magnet:?",
      "udp:",
      ":",
      "@",
      "/",
      "\\",
      "..",
      ".",
      "%2e",
      "%",
      "[",
      "]",
      "::",
      "?",
      "#",
      "C:",
      "|",
      "0x",
      "1.",
      "255",
      "\xc3\xbc",
      "\xe2\x82",
      "\xff",
      "\xed\xa0\x80",
      std::string_view("\0", 1),
      "\t",
      " ",
      "xn--",
      "a",
      "Z",
  };
  // A fixed seed makes every run produce the same 20000 inputs, so a failure can be reproduced.
  std::mt19937 random(20261216);
  std::size_t parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    // Each input has 0 to 23 items. About one item in three is a random byte, and the rest are
    // pieces from kPieces.
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) {
      if (random() % 3 == 0) {
        input.push_back(static_cast<char>(random() % 256));
      } else {
        input += kPieces[random() % std::size(kPieces)];
      }
    }
    auto url = Url::parse(input);
    if (!url) continue;
    ++parsed;
    const std::string serialized = url->serialize();
    auto again = Url::parse(serialized);
    // PrintToString escapes the raw bytes, so the failing input can be copied back into a test.
    ASSERT_TRUE(again) << "input " << ::testing::PrintToString(input) << " gave "
                       << ::testing::PrintToString(serialized) << ", which fails with "
                       << again.error().to_string();
    EXPECT_EQ(again->serialize(), serialized) << ::testing::PrintToString(input);
  }
  // At least 2000 inputs must parse, so that the round trip is exercised and not skipped on every
  // input.
  EXPECT_GT(parsed, 2000u);
}

TEST(UrlTest, FormPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // "+" decodes to a space and percent escapes are decoded. Empty segments between "&" are
  // dropped. A segment without "=" gets an empty value, and only the first "=" splits, so "k=a=b"
  // gives value "a=b".
  EXPECT_EQ(parse_form_pairs("xt=urn:btih:ab&dn=a+b%20c&&tr=udp%3A%2F%2Fh&flag&=v&k=a=b"),
            (Pairs{{"xt", "urn:btih:ab"},
                   {"dn", "a b c"},
                   {"tr", "udp://h"},
                   {"flag", ""},
                   {"", "v"},
                   {"k", "a=b"}}));
  // Malformed escapes stay as they are written. A decoded byte that is not valid UTF-8 (%ff)
  // becomes U+FFFD, while the valid %C3%BC is kept.
  EXPECT_EQ(parse_form_pairs("a=%zz%4&b=%ff%C3%BC"),
            (Pairs{{"a", "%zz%4"}, {"b", "\xEF\xBF\xBD\xC3\xBC"}}));
  EXPECT_TRUE(parse_form_pairs("").empty());
  EXPECT_TRUE(parse_form_pairs("&&").empty());
}

TEST(UrlTest, FileUrlToPath) {
  // A "localhost" host is dropped and escapes are decoded into raw bytes. A drive letter stays
  // behind a leading "/". A remote host, an encoded "/" or NUL inside a segment, and any scheme
  // other than file give nullopt.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"file:///home/u/My%20Files/a.torrent", "/home/u/My Files/a.torrent"},
      {"file://localhost/home/u/a.torrent", "/home/u/a.torrent"},
      {"file:///C:/My%20Files/a.torrent", "/C:/My Files/a.torrent"},
      {"file:///", "/"},
      {"file:///a/%C3%BC%ff", "/a/\xC3\xBC\xFF"},
      {"file://server/share/a.torrent", std::nullopt},
      {"file:///a%2Fb.torrent", std::nullopt},
      {"file:///a%00b.torrent", std::nullopt},
      {"http://localhost/a.torrent", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    auto url = Url::parse(input);
    ASSERT_TRUE(url);
    const auto path = file_url_to_path(*url);
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, expected);
  }
}

}  // namespace
}  // namespace quillbrook::support
