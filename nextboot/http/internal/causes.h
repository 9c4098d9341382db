#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "nextboot/base/deadline.h"

// The causes of failed exchanges, worded as standard HTTP clients word them
// ("dial tcp 127.0.0.1:1: connect: connection refused", "unexpected EOF",
// "x509: certificate signed by unknown authority"), worked out from curl's
// result code and what the easy handle tells of the transfer.
namespace nextboot::http {

// The most header bytes of one reply that curl accepts.
inline constexpr long kMaxHeaderBytes = 300 * 1024;
// The longest header line of a reply that curl accepts.
inline constexpr long kMaxHeaderLineBytes = CURL_MAX_HTTP_HEADER;
// The longest a connection may take to be made (a default client's dial
// limit); a certificate probe is bounded by it as well.
inline constexpr std::chrono::milliseconds kDialTimeout{30000};

// Where an exchange went: the server of its URL and the proxy, if any.
struct Endpoint {
  std::string url;    // as curl was given it
  std::string host;   // the URL's host name, without brackets
  std::string port;   // the URL's port or its scheme's default
  std::string proxy;  // the proxy URL, "" for a direct connection
  std::string proxyHost, proxyPort;
  bool proxyTls = false;  // the proxy is spoken to over TLS
};

// The two ends of a connection, as curl writes them.
struct ConnectionEnds {
  std::string localIp, peerIp;
  long localPort = 0, peerPort = 0;
};

// What the server said in a TLS handshake, and how reading it ended.
struct TlsPeer {
  int serverVersion = 0;  // the version of its hello, 0 before it came
  int alert = -1;         // the last alert it sent, -1 for none
  // The first record header that no TLS client reads on from: a record
  // before the server's hello that is not a handshake or an alert, one in
  // the old SSLv2 form, or one longer than any record may be.
  enum class Record { kFine, kSslV2, kNotTls, kHttp, kOversized } record = Record::kFine;
  long recordLength = 0;  // the length that header gave
  // The bytes of the records whose headers came (headers and bodies).
  long recordBytes = 0;
  // The bytes read from the connection, and how it ended: a read that
  // found it closed (`ended`), or a read or write (`failedWrite`) that
  // failed with `failedErrno` (`failed`).
  long bytesRead = 0;
  bool ended = false, failed = false, failedWrite = false;
  int failedErrno = 0;
  // The cipher suites of the client's hello.
  unsigned short offered[128] = {};
  int offeredCount = 0;
  bool unofferedSuite = false;        // the server's hello chose another
  bool malformedCertificate = false;  // a certificate it sent is no DER SEQUENCE
};

// Notes a record header (5 bytes) the server sent.
void noteTlsRecord(TlsPeer& peer, const unsigned char* header);
// Notes a handshake message (with its 4-byte header) of the client
// (`written`) or the server; `tls13` when TLS 1.3 frames it.
void noteTlsMessage(TlsPeer& peer, bool written, const unsigned char* msg, size_t len, bool tls13);

// The cause of a TLS handshake that failed on what the server sent: a
// record no client reads ("tls: first record does not look like a TLS
// handshake", "http: server gave HTTP response to HTTPS client"), a version
// older than TLS 1.2 ("tls: server selected unsupported protocol version
// 302"), a cipher suite or certificate it cannot have sent, an alert
// ("remote error: tls: handshake failure"), or the connection's close in
// the middle of it ("EOF" between records, "unexpected EOF" inside one).
// "" when it was none of these.
std::string handshakeCause(const TlsPeer& peer);

// Whether errno `err` tells of a shortage of descriptors or memory: too
// many open files (in the process or the system), no buffer space, no
// memory.
bool isShortage(int err);

// "IP:PORT" of an IPv4 or IPv6 socket address, the IPv6 one in brackets.
std::string addressText(const sockaddr_storage& address);

// The cause of a connection to `peer` ("IP:PORT") that never began because
// the system would not open a socket for it, `err` being its errno: "dial
// tcp 127.0.0.1:80: socket: too many open files".
std::string socketCause(const Endpoint& to, const std::string& peer, int err);

// The name servers of /etc/resolv.conf, "IP:53" each, at most the three
// that a lookup asks. Read anew each time; when the file cannot be read
// (short of descriptors, say), the servers it last named.
std::vector<std::string> nameservers();

// The cause of a TLS handshake on `easy` whose connection failed under it
// ("read tcp LOCAL->REMOTE: read: connection reset by peer"), "" when it
// did not.
std::string handshakeConnectionCause(CURL* easy, const TlsPeer& peer);

// The cause of the failure `code` of the transfer on `easy` to `to`;
// `inBody` when it happened while the body was read. `errbuf` is curl's
// message, the cause of last resort. A certificate that failed to verify
// is fetched again for the text when curl did not keep it, within
// `deadline`. `on` names the connection that failed when the easy handle
// may have moved on from it; otherwise the handle's own ends are shown.
std::string failureCause(CURL* easy, CURLcode code, bool inBody, const Endpoint& to,
                         const char* errbuf, Deadline deadline, const ConnectionEnds* on = nullptr);

}  // namespace nextboot::http
