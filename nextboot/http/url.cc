/*
 * Parses URLs into decoded parts, writes them back as text, resolves references against a base URL
 * and picks a proxy for a request. parseURL() cuts off the fragment and leaves the rest to
 * parseNoFragment(), which fills scheme, user, host, path and query. Where decoding loses the
 * original spelling of a path or fragment, a raw copy is kept beside it, and display() prefers
 * that copy while it is valid. The host keeps its port; hostname() and port() split it on demand.
 */
#include "nextboot/http/url.h"
#include "util/hex.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "nextboot/base/quote.h"
#include "nextboot/base/url_mask.h"

namespace nextboot::http {
namespace {

// The part of a URL that a text belongs to. The same byte may stand in one part and need escaping
// in another: "?" stands in a fragment but becomes %3F in a path.
enum class Mode { kHost, kPath, kUserPassword, kFragment, kQuery };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int unhex(char c) { return util::hexDigitValue(c); }

bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  // strchr also finds the terminating NUL of its set, so a zero byte has to be ruled out
  // separately.
  if (mode == Mode::kHost && std::strchr("!$&'()*+,;=:[]<>\"", c) && c != 0) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kPath:
          return c == '?';
        case Mode::kFragment:
          return false;
        default:
          return true;
      }
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else {
      util::appendPercentEscape(out, c);
    }
  }
  return out;
}

// Decodes %XX escapes. The errors of these helpers are bare causes, which
// parseURL names the URL in.
Error unescape(std::string_view s, Mode mode, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the text: "%4" at the end fails here, "%41" passes.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Error("invalid URL escape " + quote(bad));
      }
      // In a host, a first digit below 8 means an ASCII byte, and of those only "%25" may be
      // written escaped. So "%41" is refused while "%C3%A9" is decoded.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error("invalid URL escape " + quote(s.substr(i, 3)));
      }
      *out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
      continue;
    }
    // Unescaped bytes from 0x80 up pass into the host as they are; ASCII ones must be among those
    // that escape() leaves alone for a host.
    if (mode == Mode::kHost && c < 0x80 && shouldEscape(c, mode)) {
      return Error("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    *out += static_cast<char>(c);
  }
  return {};
}

bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    // Accepts more than escape() writes, such as "[" in a path, so that a sender's spelling can
    // survive. "%" passes without a look at its digits; escapedPath() decodes the text as well to
    // check them.
    if (std::strchr("!$&'()*+,;=:@[]%", c) && c != 0) continue;
    if (shouldEscape(c, mode)) return false;
  }
  return true;
}

// Takes "" and a bare ":" as well as ":8080". The range of the number is left to
// transportProblem().
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the port but leaves it, and any brackets, in `out`: "[::1]:80" is stored whole.
Error parseHost(std::string_view host, std::string* out) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) {
      return Error("missing ']' in host");
    }
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return Error("invalid port " + quote(colonPort) + " after host");
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return Error("invalid port " + quote(colonPort) + " after host");
    }
  }
  return unescape(host, Mode::kHost, out);
}

Error setPath(ParsedURL* u, std::string_view p) {
  if (Error err = unescape(p, Mode::kPath, &u->path)) return err;
  // The raw form is kept only when the decoded path would not give it back: "/a%2Fb" decodes to
  // "/a/b", which escapes to "/a/b", so "/a%2Fb" is stored. For "/a/b" itself rawPath stays empty.
  u->rawPath = escape(u->path, Mode::kPath) == p ? "" : std::string(p);
  return {};
}

std::string escapedPath(const ParsedURL& u) {
  // The raw spelling is used only if it still decodes to `path`; after a change to `path` alone,
  // the path is escaped anew.
  if (!u.rawPath.empty() && validEncoded(u.rawPath, Mode::kPath)) {
    std::string decoded;
    if (!unescape(u.rawPath, Mode::kPath, &decoded) && decoded == u.path) return u.rawPath;
  }
  return escape(u.path, Mode::kPath);
}

Error parseNoFragment(std::string_view raw, ParsedURL* u) {
  // Runs before any splitting, so no later step meets a control character. The fragment has been
  // cut off by then and is not covered.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return Error("net/url: invalid control character in URL");
    }
  }
  // An empty text is a valid, empty URL; resolve() relies on this for an empty reference or one
  // that is just a fragment.
  if (raw.empty()) return {};
  // The scheme: letters first, then letters, digits, "+", "-" or ".".
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return Error("missing protocol scheme");
      }
      for (char s : raw.substr(0, i)) {
        u->scheme += (s >= 'A' && s <= 'Z') ? static_cast<char>(s - 'A' + 'a') : s;
      }
      rest = raw.substr(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    // A lone "?" at the end leaves no query text to store; the flag lets display() write it back.
    if (q == rest.size() - 1) {
      u->forceQuery = true;
    } else {
      u->rawQuery = std::string(rest.substr(q + 1));
    }
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // After a scheme, a rest without a leading "/" is not split into host and path: "mailto:a"
    // keeps "a" as its opaque part.
    if (!u->scheme.empty()) {
      u->opaque = std::string(rest);
      return {};
    }
    size_t colon = rest.find(':');
    // With no "/" at all, find() gives npos, which is larger than any position, so the colon is
    // refused then too.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//" && (!u->scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" ends the user part, so "u@v@h" has the user "u@v" and the host "h".
    size_t at = authority.rfind('@');
    std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (Error err = parseHost(hostPart, &u->host)) return err;
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      for (unsigned char c : info) {
        // A zero byte would match the end of the strchr set, but the control character check above
        // has already refused it.
        if (isAlnum(c) || std::strchr("-._:~!$&'()*+,;=%@", c)) continue;
        return Error("net/url: invalid userinfo");
      }
      u->hasUser = true;
      // The first colon splits, so a password may hold more of them: "u:a:b" gives "u" and "a:b".
      size_t colon = info.find(':');
      if (Error err = unescape(info.substr(0, colon), Mode::kUserPassword, &u->username)) {
        return err;
      }
      if (colon != std::string_view::npos) {
        u->hasPassword = true;
        if (Error err = unescape(info.substr(colon + 1), Mode::kUserPassword, &u->password)) {
          return err;
        }
      }
    }
  }
  return setPath(u, rest);
}

// Removes "." and ".." segments as a redirect target is resolved.
std::string resolvePath(const std::string& base, const std::string& ref) {
  std::string full;
  // An empty reference keeps the base path, a relative one replaces what follows the last "/" of
  // the base, and one starting with "/" stands alone. Base "/a/b" with "../c" gives "/a/../c",
  // which the loop below turns into "/c".
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = (i == std::string::npos ? std::string() : base.substr(0, i + 1)) + ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::vector<std::string> out;
  size_t start = full[0] == '/' ? 1 : 0;
  std::string elem;
  bool last = false;
  while (!last) {
    size_t slash = full.find('/', start);
    last = slash == std::string::npos;
    elem = full.substr(start, last ? std::string::npos : slash - start);
    if (elem == ".") {
      // An empty last element makes the result end in "/": "/a/b/.." becomes "/a/", not "/a".
      if (last) out.emplace_back();
    } else if (elem == "..") {
      // With nothing left to remove, ".." has no effect, so a path cannot climb above the root.
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(elem);
    }
    start = slash + 1;
  }
  std::string r = "/";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) r += '/';
    r += out[i];
  }
  // "//x" yields an empty first element and would come out as "//x" again; dropping one slash
  // gives "/x".
  if (r.size() > 1 && r[1] == '/') r.erase(0, 1);
  return r;
}

bool isLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Splits "host:port" (or "[v6]:port"); the port may be missing.
void splitHostPort(const std::string& s, std::string* host, std::string* port) {
  host->clear();
  port->clear();
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) {
      *host = s;
      return;
    }
    *host = s.substr(1, close - 1);
    if (close + 1 < s.size() && s[close + 1] == ':') *port = s.substr(close + 2);
    return;
  }
  size_t colon = s.rfind(':');
  // Several colons without brackets mean a bare IPv6 address, which is all host: "::1" has no
  // port.
  if (colon != std::string::npos && s.find(':') == colon) {
    *host = s.substr(0, colon);
    *port = s.substr(colon + 1);
  } else {
    *host = s;
  }
}

// `cidr` must contain a "/", which useProxy() checks first. An address and a network of different
// families do not match.
bool inCidr(const std::string& ip, const std::string& cidr) {
  size_t slash = cidr.find('/');
  std::string net = cidr.substr(0, slash);
  int bits = std::atoi(cidr.c_str() + slash + 1);
  unsigned char a[16] = {}, b[16] = {};
  size_t len = 0;
  if (inet_pton(AF_INET, ip.c_str(), a) == 1 && inet_pton(AF_INET, net.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, ip.c_str(), a) == 1 && inet_pton(AF_INET6, net.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || static_cast<size_t>(bits) > len * 8) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Whether NO_PROXY lets `url` use a proxy.
bool useProxy(const std::string& noProxy, const ParsedURL& url) {
  std::string host = lower(url.hostname());
  std::string port = url.port();
  if (host.empty()) return true;
  // Local targets go direct whatever the list says.
  if (host == "localhost" || isLoopback(host)) return false;
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = lower(trim(std::string_view(noProxy).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
    // Stepping past the end stops the loop after the last entry.
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (entry.find('/') != std::string::npos) {
      if (isIP(host) && inCidr(host, entry)) return false;
      // An entry with a "/" is a network and is not tried as a name or single address.
      continue;
    }
    std::string ehost, eport;
    splitHostPort(entry, &ehost, &eport);
    if (isIP(ehost)) {
      if (ehost == host && (eport.empty() || eport == port)) return false;
      continue;
    }
    // From here on entries are names, which must not match the tail of an address.
    if (isIP(host)) continue;
    // "*.example.com" becomes ".example.com" and matches subdomains alone. A plain "example.com"
    // also gets a leading dot below but sets matchHost, so it covers the name itself too. The dot
    // keeps "badexample.com" from matching.
    if (ehost.rfind("*.", 0) == 0) ehost.erase(0, 1);
    bool matchHost = false;
    if (ehost.empty()) continue;
    if (ehost[0] != '.') {
      matchHost = true;
      ehost = "." + ehost;
    }
    bool suffix = host.size() >= ehost.size() &&
                  host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0;
    if (suffix || (matchHost && host == ehost.substr(1))) {
      // A different port does not settle the matter; the next entries are still tried.
      if (eport.empty() || eport == port) return false;
    }
  }
  return true;
}

// A variable set to "" counts as unset, so the lower-case name still gets its turn.
std::string getenvFirst(const char* upper, const char* lowerName) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lowerName); v && *v) return v;
  return "";
}

}  // namespace

// The text includes the password, escaped but not masked.
std::string ParsedURL::display() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!host.empty() || !path.empty() || hasUser) out += "//";
      if (hasUser) {
        out += escape(username, Mode::kUserPassword);
        if (hasPassword) out += ":" + escape(password, Mode::kUserPassword);
        out += "@";
      }
      out += escape(host, Mode::kHost);
    }
    std::string p = escapedPath(*this);
    // Without this slash a relative path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) {
    bool raw = !rawFragment.empty() && validEncoded(rawFragment, Mode::kFragment);
    out += "#" + (raw ? rawFragment : escape(fragment, Mode::kFragment));
  }
  return out;
}

// Leaves out the fragment and escapes query bytes that parsing lets through, such as spaces and
// non-ASCII bytes. "%" is left alone, so escapes already in the query are not escaped twice: "a
// b%20c" becomes "a%20b%20c".
std::string ParsedURL::curlForm() const {
  ParsedURL u = *this;
  u.fragment.clear();
  u.rawFragment.clear();
  std::string q;
  for (unsigned char c : rawQuery) {
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
        c == '}' || c == '|' || c == '\\' || c == '^') {
      util::appendPercentEscape(q, c);
    } else {
      q += static_cast<char>(c);
    }
  }
  u.rawQuery = q;
  return u.display();
}

std::string ParsedURL::hostname() const {
  std::string h, p;
  splitHostPort(host, &h, &p);
  return h;
}

std::string ParsedURL::port() const {
  std::string h, p;
  splitHostPort(host, &h, &p);
  if (!p.empty()) return p;
  return scheme == "https" ? "443" : "80";
}

Error ParsedURL::transportProblem() const {
  if (scheme != "http" && scheme != "https") {
    return Error("unsupported protocol scheme " + quote(scheme));
  }
  if (host.empty()) return Error("http: no Host in request URL");
  std::string h, p;
  splitHostPort(host, &h, &p);
  // The length test comes first, so atoi sees at most five digits and cannot overflow.
  if (!p.empty() && (p.size() > 5 || std::atoi(p.c_str()) > 65535)) {
    return Error("dial tcp: address " + p + ": invalid port");
  }
  return {};
}

Error ParsedURL::resolve(std::string_view refText, ParsedURL* out) const {
  ParsedURL ref;
  if (Error err = parseURL(refText, &ref)) return err;
  // The result is built in a local and stored last, so `out` may be this very object, and a
  // reference that fails to parse leaves it unchanged.
  ParsedURL u = ref;
  if (ref.scheme.empty()) u.scheme = scheme;
  // A reference with its own scheme, host or user takes nothing more from this URL; just its path
  // is tidied.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUser) {
    (void)setPath(&u, resolvePath(escapedPath(ref), ""));
    *out = std::move(u);
    return {};
  }
  if (!ref.opaque.empty()) {
    *out = std::move(u);
    return {};
  }
  // An empty reference or a bare "#x" keeps this URL's query, and the empty one keeps the fragment
  // too. A lone "?" does not get here, so it drops the old query.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    u.rawQuery = rawQuery;
    if (ref.fragment.empty()) {
      u.fragment = fragment;
      u.rawFragment = rawFragment;
    }
  }
  u.host = host;
  u.hasUser = hasUser;
  u.hasPassword = hasPassword;
  u.username = username;
  u.password = password;
  (void)setPath(&u, resolvePath(escapedPath(*this), escapedPath(ref)));
  *out = std::move(u);
  return {};
}

Error parseURL(std::string_view text, ParsedURL* out) {
  *out = ParsedURL();
  size_t hash = text.find('#');
  // On failure `out` may hold the parts read before the error.
  Error cause = parseNoFragment(text.substr(0, hash), out);
  if (!cause && hash != std::string_view::npos) {
    std::string_view frag = text.substr(hash + 1);
    cause = unescape(frag, Mode::kFragment, &out->fragment);
    // As with the path, the raw fragment is stored only when escaping would not reproduce it.
    if (!cause && escape(out->fragment, Mode::kFragment) != frag) {
      out->rawFragment = std::string(frag);
    }
  }
  if (cause) return Error("parse " + quote(maskPassword(text)) + ": " + cause.text());
  // A bare ":" after the host means the default port.
  if (!out->host.empty() && out->host.back() == ':') out->host.pop_back();
  return {};
}

ProxyConfig ProxyConfig::fromEnvironment() {
  ProxyConfig c;
  c.httpProxy = getenvFirst("HTTP_PROXY", "http_proxy");
  c.httpsProxy = getenvFirst("HTTPS_PROXY", "https_proxy");
  c.noProxy = getenvFirst("NO_PROXY", "no_proxy");
  // Under CGI, HTTP_PROXY may come from a request header.
  if (std::getenv("REQUEST_METHOD") != nullptr) c.httpProxy.clear();
  return c;
}

// "" means a direct connection. Schemes other than https use the HTTP proxy setting.
std::string ProxyConfig::proxyFor(const ParsedURL& url) const {
  const std::string& p = url.scheme == "https" ? httpsProxy : httpProxy;
  if (p.empty() || !useProxy(noProxy, url)) return "";
  ParsedURL parsed;
  if (parseURL(p, &parsed) || parsed.host.empty() ||
      (parsed.scheme != "http" && parsed.scheme != "https" && parsed.scheme != "socks5" &&
       parsed.scheme != "socks5h")) {
    return "http://" + p;
  }
  return p;
}

// Folds ASCII letters alone and ignores the locale; the equal sizes checked first keep b[i] in
// range.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace nextboot::http
