#include "nextboot/http/url.h"
#include "util/hex.h"

#include <net/if.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "nextboot/base/quote.h"
#include "nextboot/base/url_mask.h"

// A URL is kept decoded (path, fragment, user and password), and where its
// text spelled a part otherwise than the default escaping would, that
// spelling too (rawPath, rawFragment): display() then gives back the URL as
// it was written, which is what error texts and redirects must show.
namespace nextboot::http {
namespace {

// The part of a URL a text stands in: each part leaves a different set of
// bytes unescaped.
enum class Mode { kHost, kZone, kPath, kUserPassword, kFragment, kQuery };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int unhex(char c) { return util::hexDigitValue(c); }

// Whether `c` must be escaped in the part `mode`. Unreserved bytes never
// are. A host keeps the sub-delimiters, ":" and the brackets of an address
// as they are, and '<', '>' and '"' as well. A reserved byte is escaped unless the part can hold it
// without ending: a path ends only at "?", user info at "@", "/", "?" and
// ":", and a fragment never.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  const bool hostLike = mode == Mode::kHost || mode == Mode::kZone;
  if (hostLike && std::strchr("!$&'()*+,;=:[]<>\"", c) && c != 0) return false;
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

// Decodes %XX escapes, strictly: a "%" must start two hex digits. A host
// may escape only bytes beyond ASCII, so that decoding can never bring a
// "/", "@" or ":" into it that the text did not show. The errors of these
// helpers are bare causes, which parseURL names the URL in.
Error unescape(std::string_view s, Mode mode, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Error("invalid URL escape " + quote(bad));
      }
      const auto v = static_cast<unsigned char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      const bool percent = s.substr(i, 3) == "%25";
      // A host may escape only bytes outside ASCII, and "%" itself.
      if (mode == Mode::kHost && v < 0x80 && !percent) {
        return Error("invalid URL escape " + quote(s.substr(i, 3)));
      }
      // A zone may escape anything that it could also hold as it stands,
      // and a space.
      if (mode == Mode::kZone && !percent && v != ' ' && shouldEscape(v, Mode::kHost)) {
        return Error("invalid URL escape " + quote(s.substr(i, 3)));
      }
      *out += static_cast<char>(v);
      i += 2;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && shouldEscape(c, mode)) {
      return Error("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    *out += static_cast<char>(c);
  }
  return {};
}

// Whether `s` may be given back as it stands for the part `mode`: it holds
// only bytes that the part allows or that escaping leaves alone.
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
    // "%25" starts the zone of an address ("[fe80::1%25eth0]"), which
    // has escaping rules of its own.
    if (size_t zone = host.substr(0, i).find("%25"); zone != std::string_view::npos) {
      std::string address, zoneText, rest;
      if (Error err = unescape(host.substr(0, zone), Mode::kHost, &address)) return err;
      if (Error err = unescape(host.substr(zone, i - zone), Mode::kZone, &zoneText)) return err;
      if (Error err = unescape(host.substr(i), Mode::kHost, &rest)) return err;
      *out = address + zoneText + rest;
      return {};
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return Error("invalid port " + quote(colonPort) + " after host");
    }
  }
  return unescape(host, Mode::kHost, out);
}

// Stores the escaped path `p` decoded, and keeps `p` itself only when the
// default escaping of the decoded path would spell it otherwise ("%2F"
// stays "%2F" and does not come back as "/", which names another path).
Error setPath(ParsedURL* u, std::string_view p) {
  if (Error err = unescape(p, Mode::kPath, &u->path)) return err;
  // The raw form is kept only when the decoded path would not give it back: "/a%2Fb" decodes to
  // "/a/b", which escapes to "/a/b", so "/a%2Fb" is stored. For "/a/b" itself rawPath stays empty.
  u->rawPath = escape(u->path, Mode::kPath) == p ? "" : std::string(p);
  return {};
}

// The path as it goes out: its raw spelling while that is valid and still
// decodes to the path (the path may have been set since), else the default
// escaping.
std::string escapedPath(const ParsedURL& u) {
  // The raw spelling is used only if it still decodes to `path`; after a change to `path` alone,
  // the path is escaped anew.
  if (!u.rawPath.empty() && validEncoded(u.rawPath, Mode::kPath)) {
    std::string decoded;
    if (!unescape(u.rawPath, Mode::kPath, &decoded) && decoded == u.path) return u.rawPath;
  }
  return escape(u.path, Mode::kPath);
}

// Reads scheme, query, authority and path, in that order, of a URL whose
// fragment is already cut off.
Error parseNoFragment(std::string_view raw, ParsedURL* u) {
  // Refused before anything else: a control byte could split the request
  // line or a header it ends up in.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return Error("net/url: invalid control character in URL");
    }
  }
  // An empty text is a valid, empty URL; resolve() relies on this for an empty reference or one
  // that is just a fragment.
  if (raw.empty()) return {};
  // The scheme: letters first, then letters, digits, "+", "-" or ".", up
  // to a ":". Anything else before the first ":" makes the text a relative
  // reference with no scheme.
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
  // A scheme followed by no "/" ("mailto:x", "http:host") is opaque: the
  // rest is kept whole. Without a scheme, a colon in the first segment
  // would read as one, so it is refused.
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
  // "//" starts an authority, except "///" in a reference without a
  // scheme, which is a path.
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
      // The user info is checked as written, before decoding: only bytes
      // that a URL may carry there as they are.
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

// The host and port of the text after "//" as a URL reads them: the port
// is what follows the last ":" when that is a valid port, and brackets
// around the rest are dropped ("[fe80::1%lo]:80" gives "fe80::1%lo", "80").
void splitURLHost(const std::string& s, std::string* host, std::string* port) {
  *host = s;
  port->clear();
  size_t colon = s.rfind(':');
  if (colon != std::string::npos && validOptionalPort(std::string_view(s).substr(colon))) {
    *port = s.substr(colon + 1);
    host->resize(colon);
  }
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
}

// "[fe80::1%eth0]:80" without its zone: the zone means something only on
// this machine, so it is never sent.
std::string withoutZone(const std::string& host) {
  if (host.empty() || host[0] != '[') return host;
  size_t close = host.rfind(']');
  if (close == std::string::npos) return host;
  size_t percent = host.rfind('%', close);
  if (percent == std::string::npos) return host;
  return host.substr(0, percent) + host.substr(close);
}

// The interface index that a zone names: an interface's name, else a
// number (its leading digits), else 0.
unsigned zoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  if (unsigned index = if_nametoindex(zone.c_str())) return index;
  unsigned long n = 0;
  for (char c : zone) {
    if (c < '0' || c > '9' || n > 0xFFFFFF) break;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return static_cast<unsigned>(n);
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

// curl refuses a URL with spaces, quotes and the like in its query, where
// a server takes them percent-encoded; the rest of the query goes as it
// was written, since its escaping is the server's business.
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
  // An address is always bracketed for curl, and its zone is given as the
  // interface's index, which curl takes whatever the zone's text was.
  std::string h, p;
  splitURLHost(host, &h, &p);
  if (h.find(':') != std::string::npos) {
    size_t percent = h.find('%');
    if (percent != std::string::npos) {
      h = h.substr(0, percent) + "%" + std::to_string(zoneIndex(h.substr(percent + 1)));
    }
    u.host = "[" + h + "]" + (p.empty() ? "" : ":" + p);
  }
  return u.display();
}

std::string ParsedURL::hostname() const {
  std::string h, p;
  splitURLHost(host, &h, &p);
  return h;
}

std::string ParsedURL::port() const {
  std::string h, p;
  splitURLHost(host, &h, &p);
  if (!p.empty()) return p;
  return scheme == "https" ? "443" : "80";
}

// Anything from a space or "/" on is dropped, so that no odd host text can
// make the header say more than a host.
std::string ParsedURL::hostHeader() const {
  std::string in = host.substr(0, host.find_first_of(" /"));
  std::string h, p;
  if (splitHostPort(in, &h, &p)) in = joinHostPort(h, p);
  return withoutZone(in);
}

Error ParsedURL::transportProblem() const {
  if (scheme != "http" && scheme != "https") {
    return Error("unsupported protocol scheme " + quote(scheme));
  }
  if (host.empty()) return Error("http: no Host in request URL");
  std::string h, p;
  splitURLHost(host, &h, &p);
  // No connection can be made to such a port: failed here, as the dial
  // would fail.
  if (!p.empty() && (p.size() > 5 || std::atoi(p.c_str()) > 65535)) {
    return Error("dial tcp: address " + p + ": invalid port");
  }
  return {};
}

// A reference with a scheme or an authority stands on its own (its dot
// segments removed), and so does an opaque one. Any other takes this URL's
// authority; its path is joined to this URL's directory, or is this URL's
// path when it has none; a reference with neither path nor query takes this
// URL's query too, and its fragment when it has none of its own.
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
    // Made of an escaped path, whose escapes are all valid: setting it
    // cannot fail.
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
  // Joined from escaped paths, whose escapes are all valid (a segment
  // never splits one): setting it cannot fail.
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

bool splitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t from = 0, after = 0;  // where a "[" or "]" may no longer stand
  if (hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    *host = std::string(hostport.substr(1, close - 1));
    from = 1;
    after = close + 1;
  } else {
    *host = std::string(hostport.substr(0, colon));
    if (host->find(':') != std::string::npos) return false;
  }
  if (hostport.find('[', from) != std::string_view::npos) return false;
  if (hostport.find(']', after) != std::string_view::npos) return false;
  *port = std::string(hostport.substr(colon + 1));
  return true;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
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
