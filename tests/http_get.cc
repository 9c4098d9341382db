// http_get URL...: GETs through the client's HTTP layer, one after the
// other, in a process of its own, for the proxy tests (the proxy variables
// are read once per process) and the name lookup tests. Prints for each
// URL "RESULT:" and then "status N BODY" or the error's text on a line of
// its own; exits 0 either way.
#include <cstdio>
#include <string>

#include "nextboot/http/client.h"

namespace {

void get(const char* url) {
  using namespace nextboot;
  http::Response resp;
  Error err = http::send({"GET", url, {}, "", deadlineAfter(std::chrono::seconds(20))}, &resp);
  std::string body;
  char buf[8192];
  while (!err) {
    size_t got = 0;
    err = resp.body->read(buf, sizeof buf, &got);
    if (got == 0) break;
    body.append(buf, got);
  }
  const std::string result =
      err ? err.text() : "status " + std::to_string(resp.status) + " " + body;
  std::printf("RESULT:%s\n", result.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: http_get URL...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) get(argv[i]);
  return 0;
}
