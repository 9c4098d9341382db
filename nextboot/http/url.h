#pragma once

#include <string>
#include <string_view>

#include "nextboot/base/error.h"

// URLs as the HTTP layer reads them, and the choice of proxy for one. Kept
// apart from the transfer code so that both can be tested without a network.
namespace nextboot::http {

// A parsed absolute or relative URL, with the texts decoded.
struct ParsedURL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // "http:host" without slashes
  bool hasUser = false, hasPassword = false;
  std::string username, password;
  std::string host;  // with the port, "[::1]:8080"
  std::string path, rawPath;
  std::string rawQuery;
  bool forceQuery = false;
  std::string fragment, rawFragment;

  // The URL written out again in its normal form; the form errors show.
  std::string display() const;
  // What curl gets: the normal form without the fragment, and with the
  // bytes that curl refuses in a query percent-encoded.
  std::string curlForm() const;
  std::string hostname() const;  // the host without port or brackets
  std::string port() const;      // the port, or the scheme's default
  // The value of the "Host" header: the host as written, a port included,
  // without the zone of an address ("[fe80::1%eth0]:80" gives "[fe80::1]:80").
  std::string hostHeader() const;

  // Why this URL cannot be fetched ("unsupported protocol scheme \"ftp\"",
  // "http: no Host in request URL", ...), or none when it can. The cause
  // alone: the caller names the request in its error.
  Error transportProblem() const;

  // The target of the reference `ref` seen from this URL, as a redirect
  // follows it. Fails with the parse error of `ref`.
  Error resolve(std::string_view ref, ParsedURL* out) const;
};

// Parses `text`; errors read `parse "TEXT": <cause>` with a password in
// TEXT shown as "***".
Error parseURL(std::string_view text, ParsedURL* out);

// Splits a dial address "host:port" or "[host]:port"; false when it is
// none (no port, a ":" in an unbracketed host, a stray bracket).
bool splitHostPort(std::string_view hostport, std::string* host, std::string* port);
// The dial address of `host` and `port`, bracketing a host that holds ":".
std::string joinHostPort(const std::string& host, const std::string& port);

// The proxy settings of the process (proxy.cc). HTTP_PROXY, HTTPS_PROXY
// and NO_PROXY win over their lower-case forms; a proxy given without a
// scheme is taken as "http://". Neither "localhost" nor a loopback address
// is ever proxied; an address with a zone ("[::1%lo]") counts as a name.
//
// NO_PROXY is a list of entries separated by commas: "*" (no proxy at
// all); an address block ("fd00::/8", "10.0.0.0/8"); an address with an
// optional port ("fd00::1", "[fd00::1]:8080", "10.0.0.1:80"), compared as
// an address, so "fd00:0::1" is the same; or a name with an optional port,
// which also matches its subdomains (a leading "." or "*." matches only
// those). A name entry is compared with the text of any host, addresses
// included: "0.1" matches 10.0.0.1, and "[fd00::1]" without a port is a
// name that no address matches.
struct ProxyConfig {
  std::string httpProxy, httpsProxy, noProxy;

  static ProxyConfig fromEnvironment();
  // The proxy URL for `url`, or "" for a direct connection.
  std::string proxyFor(const ParsedURL& url) const;
};

// Whether two ASCII texts are equal without regard to letter case, as
// header names and schemes are compared.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace nextboot::http
