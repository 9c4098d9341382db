/*
 * Checks which error text handshakeCause draws from what a server sent during a TLS handshake. The
 * helpers build handshake messages and record headers byte by byte, so no socket or TLS library
 * takes part. Each test feeds those bytes through noteTlsMessage or noteTlsRecord into a TlsPeer,
 * or sets its fields directly, then compares the resulting cause. An empty cause means that
 * nothing noted so far explains a failure. The peer accumulates state, so the order in which
 * messages and records are noted matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nextboot/http/internal/causes.h"

namespace nextboot::http {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The low n bytes of v, most significant first: big(5, 3) gives 00 00 05. Higher bits are dropped
// silently, and n must stay within the width of unsigned, since a larger shift is undefined.
Bytes big(unsigned v, int n) {
  Bytes out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The length covers the body alone, not the four header bytes: a body of 3 bytes under type 2
// starts 02 00 00 03.
Bytes message(int type, const Bytes& body) {
  return Bytes{static_cast<unsigned char>(type)} + big(static_cast<unsigned>(body.size()), 3) +
         body;
}

// A client hello offering `suites`, with a session id of 32 bytes.
Bytes clientHello(const std::vector<unsigned>& suites) {
  Bytes list;
  for (unsigned s : suites) list = list + big(s, 2);
  // Parentheses repeat a byte and braces list bytes: Bytes(32, 9) is the 32-byte session id,
  // Bytes{32} its length. The suite list's length counts bytes, so three suites give 6.
  return message(1, big(0x0303, 2) + Bytes(32, 7) + Bytes{32} + Bytes(32, 9) +
                        big(static_cast<unsigned>(list.size()), 2) + list + Bytes{1, 0});
}

Bytes serverHello(unsigned version, unsigned suite) {
  // The session id is empty here, so the suite follows its zero length byte directly.
  return message(2, big(version, 2) + Bytes(32, 1) + Bytes{0} + big(suite, 2) + Bytes{0});
}

// A certificate message; TLS 1.3 frames it with a request context and
// extensions after each certificate.
Bytes certificates(const std::vector<Bytes>& chain, bool tls13) {
  Bytes list;
  for (const Bytes& c : chain) {
    // Each certificate carries its own 3-byte length, inside the 3-byte length of the whole list.
    list = list + big(static_cast<unsigned>(c.size()), 3) + c;
    if (tls13) list = list + big(0, 2);
  }
  return message(11,
                 (tls13 ? Bytes{0} : Bytes{}) + big(static_cast<unsigned>(list.size()), 3) + list);
}

// `written` is true for what the client sent and false for what the server sent.
void note(TlsPeer& peer, bool written, const Bytes& msg, bool tls13 = false) {
  noteTlsMessage(peer, written, msg.data(), msg.size(), tls13);
}

TEST(HandshakeCause, RecordsNoClientReadsOn) {
  // Each header is five bytes: type, two of version, two of length. The limit is 0x4800, or 18432,
  // so 0x4801 is the first length refused.
  struct Case {
    const char* name;
    Bytes header;
    bool afterHello;
    std::string want;
  } cases[] = {
      {"an HTTP server's answer", text("HTTP/"), false,
       "http: server gave HTTP response to HTTPS client"},
      {"garbage", Bytes{0, 1, 2, 3, 'g'}, false,
       "tls: first record does not look like a TLS handshake"},
      {"application data first", Bytes{23, 3, 3, 0, 5}, false,
       "tls: first record does not look like a TLS handshake"},
      {"a version from no TLS", Bytes{22, 0x10, 0, 0, 5}, false,
       "tls: first record does not look like a TLS handshake"},
      {"SSLv2", Bytes{0x80, 0x2e, 4, 0, 1}, false, "tls: unsupported SSLv2 handshake received"},
      {"longest record", Bytes{22, 3, 3, 0x48, 0x00}, false, ""},
      {"a byte longer", Bytes{22, 3, 3, 0x48, 0x01}, false,
       "tls: oversized record received with length 18433"},
      {"oversized later", Bytes{23, 3, 3, 0xff, 0xff}, true,
       "tls: oversized record received with length 65535"},
      {"an alert first", Bytes{21, 3, 1, 0, 2}, false, ""},
      {"application data after the hello", Bytes{23, 3, 3, 0, 5}, true, ""},
  };
  for (const Case& c : cases) {
    TlsPeer peer;
    // With a server hello noted, application data is no longer refused as a first record, but the
    // length limit still holds.
    if (c.afterHello) note(peer, false, serverHello(0x0303, 0xc02f));
    noteTlsRecord(peer, c.header.data());
    EXPECT_EQ(handshakeCause(peer), c.want) << c.name;
  }
  // The first such record is the one a client stops at.
  TlsPeer peer;
  noteTlsRecord(peer, text("HTTP/").data());
  noteTlsRecord(peer, Bytes{22, 3, 3, 0xff, 0xff}.data());
  EXPECT_EQ(handshakeCause(peer), "http: server gave HTTP response to HTTPS client");
}

TEST(HandshakeCause, CipherSuiteNotOffered) {
  struct Case {
    unsigned version, suite;
    std::string want;
  } cases[] = {
      {0x0303, 0xc02f, ""},
      {0x0303, 0x1301, ""},
      {0x0303, 0x0005, "tls: server chose an unconfigured cipher suite"},
      // The version goes first.
      {0x0302, 0x0005, "tls: server selected unsupported protocol version 302"},
  };
  for (const Case& c : cases) {
    TlsPeer peer;
    // The client hello goes in first, because the server's suite is judged against the offered
    // list; 0x0005 is not in it.
    note(peer, true, clientHello({0x1301, 0xc02f, 0x00ff}));
    note(peer, false, serverHello(c.version, c.suite));
    EXPECT_EQ(handshakeCause(peer), c.want) << std::hex << c.suite;
  }
  // Nothing offered seen: no judgement.
  TlsPeer peer;
  note(peer, false, serverHello(0x0303, 0x0005));
  EXPECT_EQ(handshakeCause(peer), "");
}

TEST(HandshakeCause, CertificateThatIsNone) {
  const std::string malformed =
      "tls: failed to parse certificate from server: x509: malformed certificate";
  // A tag, a length of 3 and three bytes of content: only the outer framing has to be right to
  // pass, not a whole certificate.
  Bytes sequence = Bytes{0x30, 0x03, 2, 1, 0};
  // 0x81 announces one length byte, and 0x80 is 128, the smallest length that needs the long form.
  // The same form with length 3 is refused below.
  Bytes longForm = Bytes{0x30, 0x81, 0x80} + Bytes(0x80, 0);
  struct Case {
    const char* name;
    std::vector<Bytes> chain;
    std::string want;
  } cases[] = {
      {"text", {text("not a certificate")}, malformed},
      {"a sequence", {sequence}, ""},
      {"long form", {longForm}, ""},
      {"long form of a short length", {Bytes{0x30, 0x81, 0x03, 2, 1, 0}}, malformed},
      {"a leading zero in the length", {Bytes{0x30, 0x82, 0x00, 0x80} + Bytes(0x80, 0)}, malformed},
      {"longer than it is", {Bytes{0x30, 0x05, 2, 1}}, malformed},
      {"indefinite length", {Bytes{0x30, 0x80, 0, 0}}, malformed},
      {"another tag", {Bytes{0x31, 0x00}}, malformed},
      {"the second one", {sequence, text("junk")}, malformed},
      {"empty", {Bytes{}}, malformed},
  };
  // The flag must agree between building and noting, since TLS 1.3 shifts the list by one byte and
  // adds two after each certificate.
  for (bool tls13 : {false, true}) {
    for (const Case& c : cases) {
      TlsPeer peer;
      note(peer, false, certificates(c.chain, tls13), tls13);
      EXPECT_EQ(handshakeCause(peer), c.want) << c.name << (tls13 ? " (TLS 1.3)" : "");
    }
  }
}

TEST(HandshakeCause, CloseBetweenOrInsideRecords) {
  TlsPeer peer;
  EXPECT_EQ(handshakeCause(peer), "");
  peer.ended = true;
  EXPECT_EQ(handshakeCause(peer), "EOF");  // right after the client's hello
  noteTlsRecord(peer, Bytes{22, 3, 3, 0, 40}.data());
  // The record noted above takes 5 header bytes and 40 of content, so 45 is exactly its end, while
  // 20 falls inside it.
  peer.bytesRead = 45;
  EXPECT_EQ(handshakeCause(peer), "EOF");
  peer.bytesRead = 20;
  EXPECT_EQ(handshakeCause(peer), "unexpected EOF");
  peer.bytesRead = 47;  // two bytes of the next record's header
  EXPECT_EQ(handshakeCause(peer), "unexpected EOF");
  // An alert before the close is the cause.
  peer.alert = 40;
  // The peer still holds the end at 47 bytes that gave "unexpected EOF" just before.
  EXPECT_EQ(handshakeCause(peer), "remote error: tls: handshake failure");
  // A reset is worded as on any connection, by its ends.
  TlsPeer reset;
  reset.failed = true;
  EXPECT_EQ(handshakeCause(reset), "");
}

}  // namespace
}  // namespace nextboot::http
