// Any text, as a server's Location header or a configured URL: parsing it
// either fails with a `parse "..."` error or gives a URL that can be asked
// for its parts and its proxy without a crash; and a URL that can be
// fetched, parsed or resolved from a fixed base as a redirect is, hands
// curl a text without spaces, control bytes or bytes outside ASCII (curl
// would refuse it, or read it otherwise).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nextboot/http/url.h"

namespace {

using nextboot::http::ParsedURL;

void check(const ParsedURL& u) {
  static const nextboot::http::ProxyConfig proxies{
      "http://proxy:3128", "proxy:3129",
      "skip.example,.local,10.0.0.0/8,[::1]:80,fd00::/8,fe80::1%lo"};
  (void)u.display();
  (void)u.hostname();
  (void)u.port();
  (void)u.hostHeader();
  (void)proxies.proxyFor(u);
  if (u.transportProblem()) return;
  for (unsigned char c : u.curlForm()) {
    if (c <= ' ' || c >= 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedURL u;
  if (nextboot::Error err = nextboot::http::parseURL(text, &u)) {
    if (err.text().rfind("parse \"", 0) != 0) std::abort();
  } else {
    check(u);
  }

  static const ParsedURL base = [] {
    ParsedURL b;
    if (nextboot::http::parseURL("http://user:pw@boot.example:8080/a/b/c?q=1#f", &b)) std::abort();
    return b;
  }();
  ParsedURL next;
  if (!base.resolve(text, &next)) check(next);
  return 0;
}
