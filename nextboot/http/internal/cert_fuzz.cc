// Any certificate description, as curl hands over what the server sent
// (one "Key:value" item a line): reading it and wording a failed check for
// a name, an IPv4 and an IPv6 address never crashes and always gives a
// cause in the x509 wording.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nextboot/http/internal/cert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the verification result, the rest are the items.
  const long verify = data[0] % 32;
  std::vector<std::string> items;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    items.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  const nextboot::http::CertFacts facts = nextboot::http::parseCertInfo(items);
  for (const char* host : {"boot.example", "127.0.0.1", "::1"}) {
    const std::string cause = nextboot::http::verificationCause(facts, host, verify, 1700000000);
    if (cause.rfind("x509: ", 0) != 0) std::abort();
  }
  return 0;
}
