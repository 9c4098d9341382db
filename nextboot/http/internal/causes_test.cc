/*
 * Checks the text for a socket that the system refuses to open, from a numeric address and an
 * errno to the finished cause. A helper builds each socket address, addressText turns it back into
 * IP and port, and socketCause adds the endpoint's prefix and the errno's wording.
 */
#include "nextboot/http/internal/causes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace nextboot::http {
namespace {

// `ip` must be a valid literal of `family`, as a failed inet_pton would leave the address zero; a
// family other than AF_INET6 is filled in as IPv4.
sockaddr_storage address(int family, const char* ip, int port) {
  sockaddr_storage s{};
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &in->sin_addr);
  }
  return s;
}

// A socket the system would not open: each shortage in its own words, to
// the server or to the proxy in between.
TEST(Causes, SocketRefused) {
  Endpoint direct;
  Endpoint proxied;
  // The proxy URL is the one field set here, and it is what brings the "proxyconnect tcp: "
  // prefix.
  proxied.proxy = "http://[::1]:3128";
  const struct {
    const Endpoint& to;
    sockaddr_storage peer;
    int err;
    const char* want;
  } cases[] = {
      {direct, address(AF_INET, "127.0.0.1", 8080), EMFILE,
       "dial tcp 127.0.0.1:8080: socket: too many open files"},
      {direct, address(AF_INET, "10.1.2.3", 80), ENFILE,
       "dial tcp 10.1.2.3:80: socket: too many open files in system"},
      {direct, address(AF_INET6, "fd00::1", 443), ENOBUFS,
       "dial tcp [fd00::1]:443: socket: no buffer space available"},
      {direct, address(AF_INET6, "::1", 65535), ENOMEM,
       "dial tcp [::1]:65535: socket: cannot allocate memory"},
      {proxied, address(AF_INET6, "::1", 3128), EMFILE,
       "proxyconnect tcp: dial tcp [::1]:3128: socket: too many open files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socketCause(c.to, addressText(c.peer), c.err), c.want);
  }
}

}  // namespace
}  // namespace nextboot::http
