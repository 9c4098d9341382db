#include "nextboot/http/internal/causes.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "nextboot/base/error.h"
#include "nextboot/http/internal/cert.h"
#include "nextboot/http/status.h"

namespace nextboot::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

std::string bracketHost(const std::string& ip) {
  return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

// The errno of a shortage that a lookup would meet now, 0 for none: it
// takes a socket pair that signals its end, then a socket for its query.
int lookupShortage() {
  auto shortage = [](int err) { return isShortage(err) ? err : 0; };
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return shortage(errno);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int err = s < 0 ? errno : 0;
  if (s >= 0) ::close(s);
  ::close(pair[0]);
  ::close(pair[1]);
  return shortage(err);
}

// The address a failed connection went to, when curl does not tell: the
// first one the name resolves to.
std::string firstAddress(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string ip = host;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr =
        res->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
    if (inet_ntop(res->ai_family, addr, buf, sizeof buf)) ip = buf;
    freeaddrinfo(res);
  }
  return bracketHost(ip) + ":" + port;
}

// The leaf certificate's facts from curl's certificate info.
CertFacts readCertInfo(const curl_certinfo* info) {
  if (info == nullptr || info->num_of_certs <= 0) return {};
  std::vector<std::string> items;
  for (const curl_slist* l = info->certinfo[0]; l; l = l->next) items.emplace_back(l->data);
  return parseCertInfo(items);
}

// A verification failure ends the handshake before curl shows the
// certificate, so a second, unverified handshake (nothing is sent over it,
// and it shares nothing with the exchanges) fetches it for the error text.
CertFacts probeCertificate(const Endpoint& to, Deadline deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return {};
  std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
  if (!probe) return {};
  CURL* e = probe.get();
  curl_easy_setopt(e, CURLOPT_URL, to.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_PROXY, to.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::min<long long>(left, kDialTimeout.count())));
  if (curl_easy_perform(e) != CURLE_OK) return {};
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CERTINFO, &info) != CURLE_OK) return {};
  return readCertInfo(info);
}

std::string certificateCause(CURL* easy, const Endpoint& to, Deadline deadline) {
  CertFacts facts;
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) == CURLE_OK) facts = readCertInfo(info);
  if (!facts.seen) facts = probeCertificate(to, deadline);
  long verify = 0;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
  return verificationCause(facts, to.host, verify, std::time(nullptr));
}

// A reset or broken connection: "read tcp LOCAL->REMOTE: read: REASON".
std::string connectionCause(const std::string& local, CURLcode code, int osErrno,
                            const std::string& remote) {
  const char* op = code == CURLE_RECV_ERROR ? "read" : "write";
  return std::string(op) + " tcp " + local + "->" + remote + ": " + op + ": " + errnoText(osErrno);
}

// "IP:PORT" of the connection's own end, or "" when curl does not know it.
std::string localEnd(CURL* easy, const ConnectionEnds* on) {
  if (on != nullptr) {
    return on->localIp.empty() ? ""
                               : bracketHost(on->localIp) + ":" + std::to_string(on->localPort);
  }
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &port);
  return (ip && *ip) ? bracketHost(ip) + ":" + std::to_string(port) : "";
}

// The description of a TLS alert, as TLS clients word it.
std::string alertText(int alert) {
  static constexpr std::pair<int, const char*> kTexts[] = {
      {0, "close notify"},
      {10, "unexpected message"},
      {20, "bad record MAC"},
      {21, "decryption failed"},
      {22, "record overflow"},
      {30, "decompression failure"},
      {40, "handshake failure"},
      {42, "bad certificate"},
      {43, "unsupported certificate"},
      {44, "revoked certificate"},
      {45, "expired certificate"},
      {46, "unknown certificate"},
      {47, "illegal parameter"},
      {48, "unknown certificate authority"},
      {49, "access denied"},
      {50, "error decoding message"},
      {51, "error decrypting message"},
      {60, "export restriction"},
      {70, "protocol version not supported"},
      {71, "insufficient security level"},
      {80, "internal error"},
      {86, "inappropriate fallback"},
      {90, "user canceled"},
      {100, "no renegotiation"},
      {109, "missing extension"},
      {110, "unsupported extension"},
      {111, "certificate unobtainable"},
      {112, "unrecognized name"},
      {113, "bad certificate status response"},
      {114, "bad certificate hash value"},
      {115, "unknown PSK identity"},
      {116, "certificate required"},
      {120, "no application protocol"},
  };
  for (const auto& [code, text] : kTexts) {
    if (code == alert) return std::string("tls: ") + text;
  }
  return "tls: alert(" + std::to_string(alert) + ")";
}

// The longest record a TLS client reads: 16 KiB of data and what a cipher
// may add to it.
constexpr long kMaxRecordBytes = 16384 + 2048;

unsigned readBig(const unsigned char* p, int n) {
  unsigned v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Whether `der` is one DER SEQUENCE element at its start, with a length in
// its shortest form that fits in it: what any certificate is.
bool startsWithSequence(const unsigned char* der, size_t n) {
  if (n < 2 || der[0] != 0x30) return false;
  size_t length = der[1];
  size_t headerBytes = 2;
  if (length & 0x80) {
    const size_t lengthBytes = length & 0x7f;
    if (lengthBytes == 0 || lengthBytes > 4 || n < 2 + lengthBytes || der[2] == 0) return false;
    length = readBig(der + 2, static_cast<int>(lengthBytes));
    if (length < 0x80) return false;
    headerBytes += lengthBytes;
  }
  return length <= n - headerBytes;
}

// Whether some certificate of the chain in the body of a certificate
// message is no DER SEQUENCE. TLS 1.3 puts a request context before the
// chain and extensions after each certificate.
bool hasMalformedCertificate(const unsigned char* body, size_t n, bool tls13) {
  size_t at = 0;
  if (tls13) {
    if (n < 1) return false;
    at = 1 + body[0];
  }
  if (n < at + 3) return false;
  const size_t end = std::min(n, at + 3 + readBig(body + at, 3));
  at += 3;
  while (at + 3 <= end) {
    const size_t length = readBig(body + at, 3);
    at += 3;
    if (length > end - at) return false;
    if (!startsWithSequence(body + at, length)) return true;
    at += length;
    if (tls13) {
      if (at + 2 > end) return false;
      at += 2 + readBig(body + at, 2);
    }
  }
  return false;
}

}  // namespace

bool isShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

std::vector<std::string> nameservers() {
  static std::mutex mu;
  static std::vector<std::string> last;
  std::ifstream in("/etc/resolv.conf");
  std::lock_guard<std::mutex> lock(mu);
  if (!in) return last;
  std::vector<std::string> found;
  std::string line;
  while (std::getline(in, line) && found.size() < 3) {
    if (line.rfind("nameserver", 0) != 0) continue;
    size_t b = line.find_first_not_of(" \t", 10);
    if (b == std::string::npos || b == 10) continue;
    size_t e = line.find_first_of(" \t#", b);
    std::string ip = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    found.push_back(bracketHost(ip) + ":53");
  }
  last = found;
  return found;
}

void noteTlsRecord(TlsPeer& peer, const unsigned char* header) {
  const int type = header[0];
  const unsigned version = readBig(header + 1, 2);
  const long length = readBig(header + 3, 2);
  peer.recordBytes += 5 + length;
  if (peer.record != TlsPeer::Record::kFine) return;
  constexpr int kAlert = 21, kHandshake = 22;
  if (type == 0x80 && peer.serverVersion == 0) {
    peer.record = TlsPeer::Record::kSslV2;
  } else if (peer.serverVersion == 0 &&
             ((type != kAlert && type != kHandshake) || version >= 0x1000)) {
    // Not a TLS server; an HTTP one when it answers with a status line.
    peer.record = std::string_view(reinterpret_cast<const char*>(header), 5) == "HTTP/"
                      ? TlsPeer::Record::kHttp
                      : TlsPeer::Record::kNotTls;
  } else if (length > kMaxRecordBytes) {
    peer.record = TlsPeer::Record::kOversized;
    peer.recordLength = length;
  }
}

void noteTlsMessage(TlsPeer& peer, bool written, const unsigned char* msg, size_t len, bool tls13) {
  constexpr int kClientHello = 1, kServerHello = 2, kCertificate = 11;
  if (len < 4) return;
  const unsigned char* body = msg + 4;
  const size_t n = std::min<size_t>(len - 4, readBig(msg + 1, 3));
  // Both hellos: version (2), random (32), session id (1 + its length),
  // then the cipher suites (2 + theirs) or the one chosen (2).
  constexpr size_t kSessionAt = 2 + 32;
  if (written) {
    if (msg[0] != kClientHello || n < kSessionAt + 1) return;
    const size_t suitesAt = kSessionAt + 1 + body[kSessionAt];
    if (n < suitesAt + 2) return;
    const size_t bytes = std::min<size_t>(readBig(body + suitesAt, 2), n - suitesAt - 2);
    peer.offeredCount = 0;
    for (size_t i = 0;
         i + 1 < bytes && peer.offeredCount < static_cast<int>(std::size(peer.offered)); i += 2) {
      peer.offered[peer.offeredCount++] =
          static_cast<unsigned short>(readBig(body + suitesAt + 2 + i, 2));
    }
    return;
  }
  if (msg[0] == kServerHello && n >= 2) {
    peer.serverVersion = static_cast<int>(readBig(body, 2));
    if (n < kSessionAt + 1) return;
    const size_t suiteAt = kSessionAt + 1 + body[kSessionAt];
    if (n < suiteAt + 2 || peer.offeredCount == 0) return;
    const auto suite = static_cast<unsigned short>(readBig(body + suiteAt, 2));
    const unsigned short* begin = peer.offered;
    const unsigned short* end = begin + peer.offeredCount;
    peer.unofferedSuite = std::find(begin, end, suite) == end;
  } else if (msg[0] == kCertificate) {
    peer.malformedCertificate = hasMalformedCertificate(body, n, tls13);
  }
}

std::string handshakeCause(const TlsPeer& peer) {
  switch (peer.record) {
    case TlsPeer::Record::kSslV2:
      return "tls: unsupported SSLv2 handshake received";
    case TlsPeer::Record::kNotTls:
      return "tls: first record does not look like a TLS handshake";
    case TlsPeer::Record::kHttp:
      return "http: server gave HTTP response to HTTPS client";
    case TlsPeer::Record::kOversized:
      return "tls: oversized record received with length " + std::to_string(peer.recordLength);
    case TlsPeer::Record::kFine:
      break;
  }
  if (peer.serverVersion != 0 && peer.serverVersion < 0x0303) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(peer.serverVersion));
    return std::string("tls: server selected unsupported protocol version ") + hex;
  }
  if (peer.unofferedSuite) return "tls: server chose an unconfigured cipher suite";
  if (peer.malformedCertificate) {
    return "tls: failed to parse certificate from server: x509: malformed certificate";
  }
  if (peer.alert >= 0) return "remote error: " + alertText(peer.alert);
  // A close between records ends the stream; one inside a record cuts it.
  if (peer.ended) return peer.bytesRead == peer.recordBytes ? "EOF" : "unexpected EOF";
  return "";
}

std::string addressText(const sockaddr_storage& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(in.sin_port));
}

std::string socketCause(const Endpoint& to, const std::string& peer, int err) {
  return std::string(to.proxy.empty() ? "" : "proxyconnect tcp: ") + "dial tcp " + peer +
         ": socket: " + errnoText(err);
}

std::string handshakeConnectionCause(CURL* easy, const TlsPeer& peer) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  const std::string local = localEnd(easy, nullptr);
  if (!peer.failed || peer.failedErrno == 0 || local.empty() || ip == nullptr || *ip == 0) {
    return "";
  }
  return connectionCause(local, peer.failedWrite ? CURLE_SEND_ERROR : CURLE_RECV_ERROR,
                         peer.failedErrno, bracketHost(ip) + ":" + std::to_string(port));
}

std::string failureCause(CURL* easy, CURLcode code, bool inBody, const Endpoint& to,
                         const char* errbuf, Deadline deadline, const ConnectionEnds* on) {
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  const bool viaProxy = !to.proxy.empty();
  // Worked out only where a text shows it: without curl's word for it, it
  // takes a name lookup.
  auto remote = [&]() -> std::string {
    if (on != nullptr && !on->peerIp.empty()) {
      return bracketHost(on->peerIp) + ":" + std::to_string(on->peerPort);
    }
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip && *ip) return bracketHost(ip) + ":" + std::to_string(port);
    return viaProxy ? firstAddress(to.proxyHost, to.proxyPort) : firstAddress(to.host, to.port);
  };
  const std::string proxyPrefix = viaProxy ? "proxyconnect tcp: " : "";
  // A proxy that refuses the tunnel: the error is the status text of its
  // answer alone.
  long connectCode = 0;
  if (viaProxy && curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
      connectCode != 0 && connectCode != 200) {
    std::string_view text = statusText(static_cast<int>(connectCode));
    return text.empty() ? "unknown status code" : std::string(text);
  }
  // curl bounds the headers of a reply by itself, and counts them all.
  long headerBytes = 0;
  if (code == CURLE_RECV_ERROR && !inBody &&
      curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes) == CURLE_OK &&
      headerBytes > kMaxHeaderBytes) {
    return "net/http: server response headers exceeded " + std::to_string(kMaxHeaderBytes) +
           " bytes; aborted";
  }
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return proxyPrefix + "dial tcp " + remote() +
             ": connect: " + errnoText(osErrno ? static_cast<int>(osErrno) : ECONNREFUSED);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: {
      const std::string& host = code == CURLE_COULDNT_RESOLVE_PROXY ? to.proxyHost : to.host;
      std::vector<std::string> servers = nameservers();
      if (int err = lookupShortage()) {
        // Every server was tried, and the last one's failure is told; with
        // none configured, the local ones (127.0.0.1, then ::1) are tried.
        const std::string ns = servers.empty() ? "[::1]:53" : servers.back();
        return proxyPrefix + "dial tcp: lookup " + host + " on " + ns + ": dial udp " + ns +
               ": socket: " + errnoText(err);
      }
      const std::string ns = servers.empty() ? "" : servers.front();
      return proxyPrefix + "dial tcp: lookup " + host + (ns.empty() ? "" : " on " + ns) +
             ": no such host";
    }
    case CURLE_OPERATION_TIMEDOUT:
      return proxyPrefix + "dial tcp " + remote() + ": i/o timeout";
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_PEER_FAILED_VERIFICATION:
      return certificateCause(easy, to, deadline);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErrno == ECONNRESET || osErrno == EPIPE) {
        return connectionCause(localEnd(easy, on), code, static_cast<int>(osErrno), remote());
      }
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      return "gzip: invalid header";
    case CURLE_OUT_OF_MEMORY:
      // curl holds each header line in a buffer of bounded size and fails
      // with this code when a line outgrows it: say so, not "out of memory".
      if (!inBody) {
        return "net/http: server response header line exceeded " +
               std::to_string(kMaxHeaderLineBytes) + " bytes; aborted";
      }
      return "out of memory";
    default:
      break;
  }
  if (inBody && code != CURLE_OK) return "unexpected EOF";
  std::string text = errbuf && errbuf[0] ? errbuf : curl_easy_strerror(code);
  // Lower-case like the other causes, but leave a word in capitals alone.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace nextboot::http
