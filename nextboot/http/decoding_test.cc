// Reply bodies through the HTTP layer, against a server of scripted bytes:
// which codings are offered and decoded, and how every framing of a cut
// or broken body ends.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "nextboot/http/client.h"
#include "tests/raw_server.h"

namespace nextboot::http {
namespace {

using testutil::gzipped;
using testutil::inChunks;
using testutil::RawServer;

// The outcome of one exchange. `body` and `err` can both be set, because bytes decoded before a
// failure are kept beside the error that followed them.
struct Got {
  std::string body, err;
  Response resp;
};

// Sends one request and reads its body to the end or to the first error. The deadline is fixed
// before sending, so `limit` spans the exchange as a whole rather than each read.
Got get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {},
        const std::string& method = "GET",
        std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  Got g;
  Request req{method, url, std::move(headers), "", deadlineAfter(limit)};
  // A failed send returns before the body is touched, so `body` stays empty and `err` tells why.
  if (Error err = send(req, &g.resp)) {
    g.err = err.text();
    return g;
  }
  char buf[4096];
  for (;;) {
    size_t n = 0;
    Error err = g.resp.body->read(buf, sizeof buf, &n);
    // Append before looking at `err`: bytes that arrive together with an error would otherwise be
    // lost. A clean end is a read of zero bytes without an error.
    g.body.append(buf, n);
    if (err) g.err = err.text();
    if (err || n == 0) return g;
  }
}

// Repeatable text of 3000 different numbers: 0, 7919, 5831 (15838 - 10007) and so on. It is longer
// than the 4096-byte buffer in get(), so decoding it takes several reads.
std::string text() {
  std::string t;
  for (int i = 0; i < 3000; ++i) t += std::to_string(i * 7919 % 10007) + "\n";
  return t;
}

// `head` must be empty or whole header lines, each with its CRLF. The length counts the bytes as
// sent, so for a gzip body it is the compressed size.
std::string withLength(const std::string& head, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + head + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The server sends the same gzip reply whatever was asked. A case that made no offer must
// therefore get the compressed bytes back untouched, which shows that decoding hangs on the
// client's own offer and not on the reply alone.
TEST(HttpDecoding, GzipIsOfferedAndDecodedOnlyWhereTheCallerLeftTheCodingOpen) {
  const std::string g = gzipped("hello");
  const std::string reply = withLength("Content-Encoding: gzip\r\n", g);
  struct Case {
    std::string name, method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"plain GET", "GET", {}, true},
      {"a part of the file", "GET", {{"Range", "bytes=0-"}}, false},
      {"the caller's coding", "GET", {{"Accept-Encoding", "identity"}}, false},
      {"an empty Accept-Encoding counts as none", "GET", {{"Accept-Encoding", ""}}, true},
      {"POST", "POST", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({{reply}});
    Got r = get(server.url(), c.headers, c.method);
    ASSERT_EQ(r.err, "");
    // Fatal on purpose: the next line indexes the first request, and a second one would mean the
    // client had repeated itself.
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    // The CRLF on both sides makes this match a whole header line, so the caller's own "identity"
    // line does not count as an offer.
    EXPECT_EQ(has(request, "\r\nAccept-Encoding: gzip\r\n"), c.offered) << request;
    EXPECT_EQ(r.body, c.offered ? "hello" : g);
    // Both fields describe the compressed bytes. They must vanish once the body is decoded, since
    // a caller trusting the old length would expect the wrong size, and must stay when it is
    // passed through.
    EXPECT_EQ(r.resp.header("Content-Encoding").has_value(), !c.offered);
    EXPECT_EQ(r.resp.header("Content-Length").has_value(), !c.offered);
  }
  RawServer server({{reply}});
  Got head = get(server.url(), {}, "HEAD");
  EXPECT_EQ(head.err, "");
  // Looks for the bare field name, so a HEAD request may carry no Accept-Encoding of any value.
  EXPECT_FALSE(has(server.requests().at(0), "Accept-Encoding")) << server.requests()[0];
  EXPECT_EQ(head.resp.header("Content-Encoding"), "gzip");
}

// Every case sends the same gzip bytes and varies only the header lines. Letter case and
// surrounding blanks do not matter, but lists, parameters and aliases do not match. The first line
// decides alone: gzip before br is decoded, while an empty line or br before gzip is not.
TEST(HttpDecoding, OnlyAFirstContentEncodingOfGzipIsDecoded) {
  const std::string g = gzipped("hello");
  struct Case {
    std::string codings;  // the Content-Encoding lines
    bool decoded;
  };
  const std::vector<Case> cases = {
      {"Content-Encoding: gzip\r\n", true},
      {"Content-Encoding: GZIP\r\n", true},
      {"Content-Encoding:  gzip \r\n", true},
      {"Content-Encoding: gzip\r\nContent-Encoding: br\r\n", true},
      {"Content-Encoding: x-gzip\r\n", false},
      {"Content-Encoding: gzip, gzip\r\n", false},
      {"Content-Encoding: gzip;q=1\r\n", false},
      {"Content-Encoding: br\r\n", false},
      {"Content-Encoding: deflate\r\n", false},
      {"Content-Encoding: identity\r\n", false},
      {"Content-Encoding:\r\nContent-Encoding: gzip\r\n", false},
      {"Content-Encoding: br\r\nContent-Encoding: gzip\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codings);
    RawServer server({{withLength(c.codings, g)}});
    Got r = get(server.url());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.body, c.decoded ? "hello" : g);
  }
}

TEST(HttpDecoding, CutAndBrokenBodiesFailInEveryFraming) {
  const std::string t = text();
  const std::string g = gzipped(t);
  // The last 8 bytes hold the CRC-32 and the length. Without them the deflate data is still whole,
  // so all the text comes out and only then does the read fail.
  const std::string noTrailer = g.substr(0, g.size() - 8);
  // Ends inside the deflate data, so how much text comes out depends on the inflater.
  const std::string half = g.substr(0, g.size() / 2);
  std::string badCrc = g;
  // Flips one bit in the first byte of the stored CRC-32; the data itself still decodes in full.
  badCrc[g.size() - 8] ^= 1;
  const std::string gz = "Content-Encoding: gzip\r\n";
  const std::string chunkedGz = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + gz + "\r\n";
  const std::string closedGz = "HTTP/1.1 200 OK\r\nConnection: close\r\n" + gz + "\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // `body` is what must have been handed out before `err`; "*" stands for some proper prefix of
  // the text. An empty `err` means a complete body.
  struct Case {
    std::string name, reply, body, err;
  };
  // Several framing cases turn on one detail. The 17-digit chunk size has the value 3, yet fails
  // because digits are counted, leading zeros included. In "3\r\nabcX" the X stands where the CRLF
  // must be, so "abc" is delivered first.
  const std::vector<Case> cases = {
      {"gzip by length", withLength(gz, g), t, ""},
      {"gzip in chunks", chunkedGz + inChunks(g, 1000), t, ""},
      {"gzip to the close", closedGz + g, t, ""},
      {"two gzip members", withLength(gz, gzipped("hello ") + gzipped("world")), "hello world", ""},
      {"gzip without its trailer, by length", withLength(gz, noTrailer), t, "unexpected EOF"},
      {"gzip without its trailer, in chunks", chunkedGz + inChunks(noTrailer, 1000), t,
       "unexpected EOF"},
      {"gzip without its trailer, to the close", closedGz + noTrailer, t, "unexpected EOF"},
      {"gzip cut, by length", withLength(gz, half), "*", "unexpected EOF"},
      {"gzip cut, in chunks", chunkedGz + inChunks(half, 1000), "*", "unexpected EOF"},
      {"gzip cut, to the close", closedGz + half, "*", "unexpected EOF"},
      {"gzip shorter than its length",
       "HTTP/1.1 200 OK\r\n" + gz + "Content-Length: 100000\r\n\r\n" + g, t, "unexpected EOF"},
      {"gzip with a bad checksum", withLength(gz, badCrc), t, "gzip: invalid checksum"},
      {"gzip that is not", withLength(gz, "0123456789 plain"), "", "gzip: invalid header"},
      {"plain shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "abc",
       "unexpected EOF"},
      {"chunk without its CRLF", chunked + "3\r\nabcX\r\n0\r\n\r\n", "abc",
       "malformed chunked encoding"},
      {"chunk size not hexadecimal", chunked + "zz\r\nabc\r\n0\r\n\r\n", "",
       "invalid byte in chunk length"},
      {"chunk size of 17 digits", chunked + "00000000000000003\r\nabc\r\n0\r\n\r\n", "",
       "http chunk length too large"},
      {"chunks cut", chunked + "5\r\nabc", "abc", "unexpected EOF"},
      {"last chunk without the trailer's end", chunked + "3\r\nabc\r\n0\r\n", "abc",
       "http: unexpected EOF reading trailer"},
      {"a trailer field without a colon", chunked + "3\r\nabc\r\n0\r\nbad\r\n\r\n", "abc",
       "malformed MIME header: missing colon: \"bad\""},
      {"chunk extensions and a trailer", chunked + "3;x=y\r\nabc\r\n0\r\nX: 1\r\n\r\n", "abc", ""},
      // No transfer codings in HTTP/1.0: the body is what came.
      {"HTTP/1.0 with chunks",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "3\r\nabc\r\n0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({{c.reply}});
    Got r = get(server.url());
    EXPECT_EQ(r.err, c.err);
    if (c.body == "*") {
      // An empty body would pass too; what is ruled out is the full text or any wrong byte.
      EXPECT_LT(r.body.size(), t.size());
      EXPECT_EQ(r.body, t.substr(0, r.body.size()));
    } else {
      // Compared inside EXPECT_TRUE, so a mismatch prints the size instead of the whole text.
      EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
    }
  }
}

TEST(HttpDecoding, TheDeadlineEndsABodyThatDoesNotEnd) {
  // Chunks whose trailer never comes, and a gzip stream whose length is
  // never reached: the read waits for the rest until the deadline.
  const std::string g = gzipped("hello");
  // In both replies the payload is complete: the first lacks just the final CRLF, the second has a
  // whole gzip member but a Content-Length of 1000.
  const std::vector<std::string> replies = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n",
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1000\r\n\r\n" + g,
  };
  for (const std::string& reply : replies) {
    RawServer server({{reply, 5000}});
    auto started = std::chrono::steady_clock::now();
    Got r = get(server.url(), {}, "GET", std::chrono::milliseconds(700));
    EXPECT_EQ(r.err, "context deadline exceeded");
    // A loose bound: far above the 700 ms limit, yet well below the 10 s default of get(), so it
    // fails if the given limit is ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  }
}

}  // namespace
}  // namespace nextboot::http
