// The choice of proxy for a URL: the proxy variables and the NO_PROXY list
// (the rules are in url.h, beside ProxyConfig).
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "nextboot/http/url.h"

namespace nextboot::http {
namespace {

// An address in its 16-byte form; an IPv4 address as ::ffff:a.b.c.d, so
// that both forms of one compare equal.
struct Address {
  unsigned char bytes[16] = {};

  bool isV4() const {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes, kMapped, 12) == 0;
  }
  bool operator==(const Address& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
};

// Parses an address without a zone; "fe80::1%lo" is none.
bool parseAddress(const std::string& s, Address* out) {
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    *out = Address();
    out->bytes[10] = out->bytes[11] = 0xff;
    std::memcpy(out->bytes + 12, &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, s.c_str(), out->bytes) == 1;
}

bool isLoopback(const Address& a) {
  if (a.isV4()) return a.bytes[12] == 127;
  in6_addr v6{};
  std::memcpy(&v6, a.bytes, 16);
  return IN6_IS_ADDR_LOOPBACK(&v6);
}

void keepBits(unsigned char* bytes, int size, int bits) {
  for (int i = 0; i < size; ++i) {
    const int keep = bits - i * 8;
    if (keep <= 0) {
      bytes[i] = 0;
    } else if (keep < 8) {
      bytes[i] &= static_cast<unsigned char>(0xff << (8 - keep));
    }
  }
}

// An address block "fd00::/8" or "10.0.0.0/8". An IPv6 block whose
// network lies in ::ffff:0:0/96 is the IPv4 block of its last 32 bits:
// "::ffff:0:0/96" holds every IPv4 address.
struct Block {
  bool v4 = false;
  unsigned char network[16] = {};  // 4 bytes used for IPv4
  int bits = 0;

  bool parse(const std::string& s) {
    size_t slash = s.find('/');
    if (slash == std::string::npos) return false;
    const std::string address = s.substr(0, slash), length = s.substr(slash + 1);
    if (length.empty() || length.size() > 3) return false;
    bits = 0;
    for (char c : length) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    if (inet_pton(AF_INET, address.c_str(), network) == 1) {
      v4 = true;
      if (bits > 32) return false;
      keepBits(network, 4, bits);
      return true;
    }
    Address a;
    if (inet_pton(AF_INET6, address.c_str(), a.bytes) != 1 || bits > 128) return false;
    keepBits(a.bytes, 16, bits);
    v4 = a.isV4();
    if (v4) {
      std::memcpy(network, a.bytes + 12, 4);
      bits = bits > 96 ? bits - 96 : 0;
    } else {
      std::memcpy(network, a.bytes, 16);
    }
    return true;
  }

  bool contains(const Address& a) const {
    if (a.isV4() != v4) return false;
    unsigned char masked[16];
    const int size = v4 ? 4 : 16;
    std::memcpy(masked, v4 ? a.bytes + 12 : a.bytes, size);
    keepBits(masked, size, bits);
    return std::memcmp(masked, network, size) == 0;
  }
};

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether one NO_PROXY entry (lower case, trimmed, not "*") keeps `host`
// (lower case; `ip` its address when it is one) on `port` off the proxy.
bool excludes(const std::string& entry, const std::string& host, const Address* ip,
              const std::string& port) {
  if (Block block; block.parse(entry)) return ip != nullptr && block.contains(*ip);
  std::string name = entry, entryPort;
  if (splitHostPort(entry, &name, &entryPort)) {
    if (name.empty()) return false;
  } else {
    name = entry;
    entryPort.clear();
  }
  const bool portMatches = entryPort.empty() || entryPort == port;
  if (Address address; parseAddress(name, &address)) {
    return ip != nullptr && *ip == address && portMatches;
  }
  if (name.rfind("*.", 0) == 0) name.erase(0, 1);
  const bool alsoItself = name[0] != '.';
  if (alsoItself) name.insert(0, ".");
  return (endsWith(host, name) || (alsoItself && host == name.substr(1))) && portMatches;
}

// Whether NO_PROXY lets `url` use a proxy.
bool useProxy(const std::string& noProxy, const ParsedURL& url) {
  std::string host, port;
  // A host that makes no dial address ("[fd00::1]]") is not proxied.
  if (!splitHostPort(joinHostPort(url.hostname(), url.port()), &host, &port)) return false;
  host = lower(host);
  if (host == "localhost") return false;
  Address address;
  const Address* ip = parseAddress(host, &address) ? &address : nullptr;
  if (ip != nullptr && isLoopback(*ip)) return false;
  host = trim(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = lower(trim(std::string_view(noProxy).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*" || excludes(entry, host, ip, port)) return false;
  }
  return true;
}

std::string getenvFirst(const char* upper, const char* lowerName) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lowerName); v && *v) return v;
  return "";
}

}  // namespace

ProxyConfig ProxyConfig::fromEnvironment() {
  ProxyConfig c;
  c.httpProxy = getenvFirst("HTTP_PROXY", "http_proxy");
  c.httpsProxy = getenvFirst("HTTPS_PROXY", "https_proxy");
  c.noProxy = getenvFirst("NO_PROXY", "no_proxy");
  // Under CGI, HTTP_PROXY may come from a request header.
  if (std::getenv("REQUEST_METHOD") != nullptr) c.httpProxy.clear();
  return c;
}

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

}  // namespace nextboot::http
