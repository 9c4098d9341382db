#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nextboot/deadline.h"
#include "nextboot/error.h"
#include "nextboot/reader.h"

// The client's one HTTP layer (the only code that talks to libcurl). It
// behaves like a default HTTP client: proxies from the environment (read
// once per process), certificates checked against the system's store,
// at most 10 redirects, no cookies, and no time limit besides the deadline.
namespace nextboot::http {

struct Request {
  std::string method;  // "GET", "HEAD" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string body;                                          // POST only
  Deadline deadline = Deadline::max();
};

struct Response {
  int status = 0;
  std::string url;  // the URL that answered, after redirects
  // Headers of the final reply (name matched without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, streamed: read as far as needed, destroy to release the
  // exchange. A read after the deadline fails with "context deadline exceeded".
  std::unique_ptr<Reader> body;
};

// Sends `req` and waits for the headers of the final reply. Errors read as
// the reference client prints them: `Post "URL": <cause>` with a password
// in the URL shown as "***".
Error send(const Request& req, Response* out);

}  // namespace nextboot::http
