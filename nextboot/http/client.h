#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/base/reader.h"
#include "nextboot/http/defaults.h"

// The client's one HTTP layer (the only code that talks to libcurl). It
// behaves like a default HTTP client: proxies from the environment (read
// once per process), certificates checked against the system's store,
// at most 10 redirects, no cookies, and no time limit besides the deadline.
//
// Details callers may rely on:
// - Redirects are followed here, not by curl: 301, 302 and 303 turn a POST
//   into a GET without body (a HEAD stays a HEAD), 307 and 308 repeat the
//   request with its body; an 11th redirect fails with
//   `Get "LOCATION": stopped after 10 redirects`. A 3xx without "Location"
//   is returned as the final reply.
// - Unless the request sets "Accept-Encoding" or "Range" (or is a HEAD),
//   gzip is offered, and a reply whose first "Content-Encoding" is gzip (in
//   any case) is decoded here; it then shows neither "Content-Encoding" nor
//   "Content-Length", since the length announced is that of the encoded
//   body. Any other coding, and every reply to a request that did not
//   offer gzip, comes as it was sent.
// - Bodies are read strictly: one that ends before its length, its last
//   chunk or the end of its gzip stream fails with "unexpected EOF"; a
//   gzip checksum that does not match with "gzip: invalid checksum"; bad
//   chunks with their own texts ("malformed chunked encoding", "invalid
//   byte in chunk length", ...). The bytes before the fault are read first.
// - "User-Agent" defaults to kUserAgent; a request header of that name
//   replaces it. No "Accept" or "Expect" header is sent unless given.
// - HTTPS certificates are verified; SSL_CERT_FILE and SSL_CERT_DIR (a
//   list separated by ":") take the place of the system's store when set.
//   Nothing older than TLS 1.2 is spoken.
// - A reply must be HTTP/1.x by the letter (reply_headers.h): a malformed
//   status line or header, a doubtful length or an unknown transfer
//   coding fails the exchange (`Get "URL": net/http: HTTP/1.x transport
//   connection broken: bad Content-Length "+5"`) and drops its connection.
// - The body may be read from another thread than the one that called
//   send, but by one thread at a time. A read that is waiting takes the
//   network's bytes straight into the caller's buffer, and goes on taking
//   what arrives at once while the buffer has room for a whole network
//   chunk (kReceiveBuffer) more; at most one chunk more is held in memory,
//   and the transfer waits until the caller reads it.
// - Connections are HTTP/1.1 and kept for the exchanges that follow: one
//   per server (and per proxy), with TLS sessions resumed on new ones
//   (connections.h). Every new connection looks its host name up again. A body read to its end, or
//   dropped with at most a short rest of it still to come, leaves its connection for the next
//   exchange; any other dropped body closes it.
// - A kept connection that dies after the request went out, before any
//   reply, is replaced and a GET or HEAD sent again; a POST is sent again
//   only when nothing of it had been written, and otherwise fails as on a
//   new connection (`Post "URL": EOF`): the server may have acted on it.
namespace nextboot::http {

struct Request {
  std::string method;  // "GET", "HEAD" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string body;                                          // POST only
  Deadline deadline = Deadline::max();
  // When it turns true (set from any thread), a body read in progress or
  // to come ends within a tenth of a second with "context canceled".
  const std::atomic<bool>* cancel = nullptr;
};

struct Response {
  int status = 0;
  // The URL that answered, after redirects, in normal form and with its
  // password, if any: mask it (maskPassword) before it goes to a log.
  std::string url;
  // Headers of the final reply (name matched without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, streamed: read as far as needed, destroy to release the
  // exchange. A read after the deadline fails with "context deadline exceeded".
  // Never null after a successful send (empty for a HEAD).
  std::unique_ptr<Reader> body;
};

// Sends `req` and waits for the headers of the final reply. Errors read as
// standard HTTP clients print them: `Post "URL": <cause>` with a password
// in the URL shown as "***". On error `*out` holds no body.
Error send(const Request& req, Response* out);

// Closes every connection kept for the exchanges to come, and the other
// descriptors this layer keeps between exchanges; the next exchange opens
// what it needs again. Only while no exchange is under way.
void closeIdleConnections();

}  // namespace nextboot::http
