// Prints, one JSON line per input, how Node's built-in URL parses a corpus of absolute URL
// texts: hand-written cases plus mutations of them made with a fixed seed, so that every
// run prints the same lines. url_differential_test.cpp compares our parser against it.
// QB_URL_CORPUS_SEED picks other mutations, for exploring by hand; the tests leave it unset.

const seeds = [
  // Magnet links and other opaque paths.
  'magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a b',
  'MAGNET:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567&dn=a+b&tr=udp://t:1/a',
  'Magnet:?dn=only a name',
  'magnet:?xt=urn:btih:abc#frag ment',
  'magnet:a b?c d#e f',
  'magnet:a ?b',
  'sc:x  #y',
  'magnet:\u00e9t\u00e9?\u00fc=\u00fc#\u00fc',
  'magnet:?xt=urn:btih:abc&tr=http%3A%2F%2Fx%2Fannounce',
  'mailto:someone@example.com',
  'javascript:alert(1)',
  'data:text/plain,hello world',
  'urn:isbn:0451450523',
  'sc:\\../',
  'sc::a@example.net',
  'a:\t foo.com',
  // Trackers and other non-special hierarchical URLs.
  'udp://host:6969/announce',
  'udp://tracker.example.org:1337/announce?x=1',
  'UDP://Host:6969',
  'udp:host',
  'udp:host:6969/announce',
  'udp:/host',
  'udp:///host',
  'udp://[::1]:6969',
  'udp://user:pass@host:1/',
  'udp://h\u00fcst/',
  'udp://%41B/',
  'udp://a b/',
  'udp://a<b',
  'udp://:80',
  'udp://',
  'udp:///',
  'udp://host:',
  'udp://host:99999',
  'udp://host:6969#x',
  'host:80',
  'localhost:6969/announce',
  'foo://ex ample/',
  'foo://ex%ample/',
  'foo://exa[mple/',
  'sc://\u00f1',
  'sc://\u00f1?x',
  'sc://\u00f1#x',
  'sc://%/',
  'sc://@/',
  'sc://te@s:t@/',
  'sc://:/',
  'sc://:12/',
  'sc://[/',
  'sc://\\/',
  'sc://]/',
  'sc://x/',
  'sc:///',
  'sc://?',
  'sc://#',
  'sc://a/b/../c/./d',
  'sc://a/b/%2e%2E/c',
  'sc:/a/../b',
  'sc:/..//p',
  'non-spec:/.//',
  'non-spec:/..//',
  'non-spec:/a/..//',
  'non-spec:/.//path',
  'non-spec:/../path',
  'web+demo:/.//not-a-host/',
  'web+demo://host/a?b#c',
  'git+ssh://git@example.com/repo.git',
  'foo://host/path?query with spaces#frag with spaces',
  'foo://host/\'quote\'?\'q\'',
  // Web addresses.
  'http://example.com/',
  'HTTP://EXAMPLE.COM/A/B?C#D',
  'http://example.com',
  'https://example.com:443/',
  'https://example.com:444/',
  'http://example.com:80/',
  'http://example.com:080/',
  'http://example.com:8080/path',
  'http://example.com:/',
  'http://a:99999',
  'http://a:65535',
  'http://a:65536',
  'http://a:x',
  'http://a:1x/',
  'http://a:-1/',
  'http://a: 80/',
  'http://a:0/',
  'http://a:000000000000000000000080/',
  'http://a:18446744073709551696/',
  'http://1.2.3.256',
  'http://1.2.3.255',
  'http://1.2.3.4.5',
  'http://1.2.3.4.',
  'http://1.2.3.4..',
  'http://0x7f.1',
  'http://0X7F.0.0.1',
  'http://0177.0.0.1',
  'http://0x.0x.0',
  'http://2130706433',
  'http://4294967295',
  'http://4294967296',
  'http://0x100000000',
  'http://999999999999999999999999999/',
  'http://1.2.3.08',
  'http://1.2.3.0x',
  'http://08.1.2.3',
  'http://09/',
  'http://foo.09',
  'http://foo.0x',
  'http://foo.0x4',
  'http://0x1g/',
  'http://1.2.3.4.5.6/',
  'http://256.256.256.256/',
  'http://10.0.0.1/',
  'http://1..2/',
  'http://.1.2/',
  'http://[::1',
  'http://[::1]',
  'http://[::1]:8080/',
  'http://[0:0:0:0:0:0:0:1]/',
  'http://[1:0::]/',
  'http://[::1.2.3.4]/',
  'http://[::ffff:192.168.0.1]/',
  'http://[::1.2.3.]/',
  'http://[::1.2.3.4.5]/',
  'http://[::1.2.3.04]/',
  'http://[::1.2.3.256]/',
  'http://[1:2:3:4:5:6:7:8]/',
  'http://[1:2:3:4:5:6:7:8:9]/',
  'http://[1:2:3:4:5:6:1.2.3.4]/',
  'http://[1:2:3:4:5:6:7:1.2.3.4]/',
  'http://[1::2::3]/',
  'http://[:1]/',
  'http://[1:]/',
  'http://[::]/',
  'http://[]/',
  'http://[12345::]/',
  'http://[0:1:0:1:0:0:0:0]/',
  'http://[1:0:0:2:0:0:0:3]/',
  'http://[ABCD::EF]/',
  'http://[::1]x/',
  'http://[::%31]/',
  'http://[fe80::1%25eth0]/',
  'http://[google.com]/',
  'http://[::127.0.0.1]/',
  'http://a<b',
  'http://a>b/',
  'http://a^b/',
  'http://a|b/',
  'http://a%b/',
  'http://a%25b/',
  'http://a%2eb/',
  'http://a%zzb/',
  'http://a%00b/',
  'http://a%20b/',
  'http://a\u0000b/',
  'http://a\u007fb/',
  'http://a b/',
  'http://a_b-c/',
  'http://a*b!c$/',
  'http://a;b/',
  'http://a=b/',
  'http://a,b/',
  'http://a{b}/',
  'http://a"b/',
  'http://a\'b/',
  'http://a`b/',
  'http://a~b/',
  'http://a&b/',
  'http://a+b/',
  'http://a(b)/',
  'http://',
  'http:',
  'http:/',
  'http:///',
  'http:////x',
  'http://?x',
  'http://#x',
  'http://:80',
  'http://@a',
  'http://@/',
  'http://a@/',
  'http://a:b@/',
  'http://user:pass@host/',
  'http://user@host:8080/',
  'http://us er:pa ss@host/',
  'http://a@b@c/',
  'http://a:b:c@d/',
  'http://:@host/',
  'http://:pass@host/',
  'http://user:@host/',
  'http://%40:%3A@host/',
  'http://\u00fc:\u00e9@host/',
  'http://a/b@c',
  'http:example.com/',
  'http:/example.com/',
  'http:\\\\example.com\\a\\b',
  'http:\\/example.com/',
  'http://a\\b\\c',
  'http://example.com/a/./b/../c',
  'http://example.com/a/%2e/b/%2E%2e/c',
  'http://example.com/a/.%2e/b',
  'http://example.com/a/%2e./b',
  'http://example.com/..',
  'http://example.com/../../..',
  'http://example.com/a/..',
  'http://example.com/a/.',
  'http://example.com/a/..?x',
  'http://example.com/a/.#x',
  'http://example.com/foo/%2e%2',
  'http://example.com/foo/..bar',
  'http://example.com/%2e%2e%2f',
  'http://example.com/ /"/</>/`/{/}/^/|/\\',
  'http://example.com/?"<>`{}\'^|# "<>`{}\'^|',
  'http://example.com/%/%z/%zz/%2/%20',
  'http://example.com/\u00e9/\u20ac/\u{1f600}',
  'http://example.com/a?\u00e9#\u00e9',
  'http://example.com/?',
  'http://example.com/#',
  'http://example.com/?#',
  'http://example.com/??##',
  'http://example.com/a#b#c',
  'http://example.com/a?b?c',
  'http://example.com/\u0000\u0001\u001f\u007f',
  'http://example.com/C:/x',
  'https://x/\u0000y',
  'ws://x',
  'ws://x:80/',
  'wss://x:443',
  'wss://x:80',
  'ws:x',
  'ftp://x:21/file',
  'ftp://x:22/',
  'ftp:/x',
  'HTTPS://\u00fc.example/',
  'http://B\u00fccher.example',
  'http://B\u00dcCHER.example/',
  'http://xn--bcher-kva.example/',
  'http://XN--BCHER-KVA.example/',
  'http://fa\u00df.de/',
  'http://\u00e9xample.com/',
  'http://\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444/',
  'http://\u4e2d\u56fd.cn/',
  'http://\u65e5\u672c\u8a9e\u3002\uff4a\uff50',
  'http://\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25.com/',
  'http://example\u3002com/',
  'http://example\uff0ecom/',
  'http://example\uff61com/',
  'http://a\u00adb/',
  'http://%C2%AD/',
  'http://\u00ad/',
  'http://%C3%BC.example/',
  'http://%c3%bc.example/',
  'http://%ff.example/',
  'http://%ef%bc%85/',
  'http://\uff05\uff14\uff11.com/',
  'http://\u00fc.1',
  'http://1.\u00fc',
  'http://example.com./',
  'http://example.com../',
  'http://.example.com/',
  'http://../',
  'http://./',
  'http://%2e/',
  'http://%2e%2e/',
  'http://xn--/',
  'http://xn--a.com',
  'http://xn--zz/',
  'http://a.xn--bcher-kva.b/',
  'http://ab--c.com',
  'http://-a.com/',
  'http://a-.com/',
  'http://' + 'a'.repeat(64) + '.com/',
  'http://' + 'a.'.repeat(130) + 'com/',
  'http://localhost/',
  'http://LOCALHOST/',
  'http://\u0130.example/',
  'http://a.\u00ad.b/',
  'http://\u00ad.a/',
  'http://a.\u00ad/',
  'http://\u2488.com/',
  'http://\uff21\u3002\uff42/',
  'http://xn--\u00fc.com/',
  'http://xn--tda.com/',
  'http://XN--TDA.com/',
  'http://a..b/',
  'http://1a.\u05d0/',
  'http://\u05d0.1/',
  'http://\u05d01/',
  'http://a1.\u0627\u0628\u062c/',
  'http://ab--cd.\u00fc/',
  'http://a\u200cb/',
  'http://\u0915\u094d\u200d\u0937/',
  'file:///C:/My%20Files/a.torrent',
  'file:///home/user/a.torrent',
  'file:///home/user/My%20Files/a%2Fb.torrent',
  'file:///',
  'file:',
  'file:/',
  'file://',
  'file:a',
  'file:/a',
  'file://a/b',
  'file:///a/b',
  'file:////a/b',
  'file://localhost/a',
  'file://LOCALHOST/a',
  'file://localhost',
  'file://localhost:80/a',
  'file://host:80/',
  'file://server/share/a.torrent',
  'file://C:/x',
  'file://C|/x',
  'file://C|',
  'file:///C|/x',
  'file:///C|',
  'file:C:/x',
  'file:C|/x',
  'file:/C:/x',
  'file:///C:/../..',
  'file:///C:/a/../../b',
  'file:///C:/..',
  'file:///c:/x',
  'file:///C:x',
  'file:///CC:/x',
  'file:///C%3A/x',
  'file:///C%7C/x',
  'file://host/C:/x',
  'file://[::1]/x',
  'file://1.2.3.4/x',
  'file://0x7f.1/x',
  'file://\u00fc/x',
  'file://a%20b/x',
  'file://user@host/x',
  'file://:80/x',
  'file:\\\\server\\share\\x',
  'file:\\C:\\x',
  'file:///a?b#c',
  'file:///a/./b/../c',
  'file:///%2e%2e/x',
  'file://%2e/',
  'FILE:///X',
  ' \t http://example.com/ \n ',
  '\u0000http://example.com/\u001f',
  'ht\ttp://exa\nmple.com/pa\rth',
  'http://example.com/\t\n\r',
  '\u00a0http://example.com/',
  'http://example.com/\u00a0',
  // Not absolute URLs at all.
  '',
  ' ',
  'example.com',
  'a.torrent',
  '/x.torrent',
  '..\\x.torrent',
  '\\\\server\\share\\x.torrent',
  '//example.com/',
  '?x',
  '#x',
  '1http://x/',
  '-http://x/',
  '+http://x/',
  'ht tp://x/',
  'h\u00e9://x/',
  ':',
  ':foo',
  'a:',
  'a:/',
  'a://',
  'a+b-c.d://x/',
  'C:\\Films\\a.torrent',
  'c:x.torrent',
];

// mulberry32: a small deterministic generator.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const random = generator(Number(process.env.QB_URL_CORPUS_SEED ?? 20261216));
const pick = (list) => list[Math.floor(random() * list.length)];

const tokens = [
  ' ', '  ', '%', '%2e', '%2E', '%2e%2e', '%zz', '%2', '%00', '%20', '%41', '%25', '%ff', '%C3%BC',
  '[', ']', '[::1]', '[::', '\\', '\\\\', '\t', '\n', '\r', ':', '::', '@', '/', '//', '?', '#',
  '.', '..', '/./', '/../', '/%2e%2e/', '0x', '0', '00', '1', '9', '08', '255', '256', '4294967296',
  ':0', ':21', ':80', ':443', ':8080', ':65535', ':65536', ':99999', ':x', ':-1',
  '\u00fc', '\u00e9', '\u00df', '\u00f1', '\u00c4', '\u044f', '\u4e2d', '\u3002', '\uff0e',
  '\uff41', '\u00ad', '\u20ac', '\u{1f600}', '\u0000', '\u001f', '\u007f', '\u00a0', '<', '>',
  '^', '|', '"', '\'', '`', '{', '}', '&', '=', '+', '$', ';', ',', '*', '!', '~', '_', '-',
  'C:', 'C|', 'c:/', 'localhost', 'xn--', 'xn--bcher-kva', '1.2.3.4', '::1', 'A', 'Z',
];

const schemes = [
  'http', 'HTTP', 'https', 'ws', 'wss', 'ftp', 'file', 'FILE', 'magnet', 'MAGNET', 'udp', 'UDP',
  'foo', 'sc', 'web+x', 'a1', 'h-t.t+p',
];

function mutate(text) {
  let chars = Array.from(text);
  const operations = 1 + Math.floor(random() * 3);
  for (let i = 0; i < operations; ++i) {
    const position = Math.floor(random() * (chars.length + 1));
    switch (Math.floor(random() * 7)) {
      case 0:
      case 1:
      case 2:
        chars.splice(position, 0, ...Array.from(pick(tokens)));
        break;
      case 3:
        if (chars.length > 0) chars.splice(Math.min(position, chars.length - 1), 1);
        break;
      case 4: {
        const colon = chars.indexOf(':');
        if (colon >= 0) chars = [...Array.from(pick(schemes)), ...chars.slice(colon)];
        break;
      }
      case 5: {
        const end = Math.min(chars.length, position + 1 + Math.floor(random() * 6));
        for (let j = position; j < end; ++j) {
          chars[j] = random() < 0.5 ? chars[j].toUpperCase() : chars[j].toLowerCase();
        }
        chars = Array.from(chars.join(''));
        break;
      }
      case 6: {
        const other = Array.from(pick(seeds));
        const cut = Math.floor(random() * (other.length + 1));
        chars = [...chars.slice(0, position), ...other.slice(cut)];
        break;
      }
    }
  }
  return chars.join('');
}

// Every ASCII character, and a few others, in each part of a URL: each part has its own
// percent-encode set and its own forbidden characters.
const templates = [
  'http://h/aXb', 'http://h/?aXb', 'sc://h/?aXb', 'http://h/#aXb', 'sc://h/aXb', 'sc:aXb',
  'sc:?aXb', 'http://uXv:pXw@h/', 'sc://uXv@h/', 'http://aXb/', 'sc://aXb/', 'file:///aXb',
  'file://aXb/', 'http://h:1X/', 'http://[::1X]/', 'http://1.2.3X/', 'aXb://h/', 'file:///X:/..', 'file://X|/a', 'file:X:',
];
const characters = [];
for (let code = 0; code < 0x80; ++code) characters.push(String.fromCharCode(code));
characters.push('\u0080', '\u00a0', '\u00ad', '\u200b', '\u200d', '\u2028', '\u3000', '\ufeff',
  '\ufffd', '\ud7ff', '\ue000', '\u{10ffff}', '\u0301', '\u05d0', '\u0627', 'Ａ', '\u212a');

const corpus = [...seeds];
const seen = new Set(corpus);
for (const template of templates) {
  for (const character of characters) {
    const input = template.replace('X', character);
    if (!seen.has(input)) {
      seen.add(input);
      corpus.push(input);
    }
  }
}
for (let attempts = 0; corpus.length < 9000 && attempts < 30000; ++attempts) {
  const candidate = mutate(pick(seeds));
  if (!seen.has(candidate)) {
    seen.add(candidate);
    corpus.push(candidate);
  }
}

const lines = [];
for (const input of corpus) {
  let record;
  try {
    const url = new URL(input);
    record = {
      input, ok: true, href: url.href, protocol: url.protocol, username: url.username,
      password: url.password, hostname: url.hostname, port: url.port, pathname: url.pathname,
      search: url.search, hash: url.hash,
    };
  } catch {
    record = { input, ok: false };
  }
  lines.push(JSON.stringify(record));
}
process.stdout.write(lines.join('\n') + '\n');
