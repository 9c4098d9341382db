/*
 * Runs the client's send() against a scripted server and compares what the caller gets: the exact
 * cause of a refusal, or the status and body of an accepted reply. Each test is a table of Case
 * rows that check() passes to fetch(), one server and one exchange per row. The replies are
 * written out byte by byte, because line ends, blanks and cuts are what is being tested. The last
 * test also looks at single header values, which Case has no field for.
 */
#include "nextboot/http/internal/reply_headers.h"

#include <gtest/gtest.h>

#include <string>

#include "nextboot/http/client.h"
#include "tests/scripted_server.h"

namespace nextboot::http {
namespace {

using std::chrono::seconds;

// A refusal by send() and a failure while the body is read are kept apart, so a case can tell that
// the headers were accepted but the body broke off.
struct Outcome {
  std::string error;  // the cause after `Op "URL": `, or "" on success
  int status = 0;
  std::string body;
  std::string bodyError;
};

// Serves `reply` to one request and records how it went. A failed send() leaves status and body at
// their defaults, since there is no body to read.
Outcome fetch(const std::string& method, const std::string& reply) {
  testutil::ScriptedServer server(reply);
  EXPECT_TRUE(server.ok());
  Outcome out;
  Response resp;
  const std::string url = server.url();
  // The deadline turns an exchange that hangs into a failed case after ten seconds.
  if (Error err = send({method, url, {}, "", deadlineAfter(seconds(10))}, &resp)) {
    std::string text = err.text();
    // Methods other than POST and HEAD are expected to be worded as "Get", so a case with a new
    // method needs its own branch here.
    const std::string prefix = (method == "POST"   ? "Post \""
                                : method == "HEAD" ? "Head \""
                                                   : "Get \"") +
                               url + "\": ";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    // substr() throws when its start lies past the end; the min() gives "" for a text shorter than
    // the prefix, which the line above has already reported.
    out.error = text.substr(std::min(prefix.size(), text.size()));
    return out;
  }
  out.status = resp.status;
  char buf[4096];
  for (;;) {
    size_t got = 0;
    Error err = resp.body->read(buf, sizeof buf, &got);
    if (err) {
      out.bodyError = err.text();
      break;
    }
    // No error and no bytes is the end of the body.
    if (got == 0) break;
    out.body.append(buf, got);
  }
  return out;
}

// check() puts this before the cause of every refused case, so the tables hold only the part that
// differs.
constexpr const char* kBroken = "net/http: HTTP/1.x transport connection broken: ";

// The defaults describe the usual accepted reply, status 200 with the body "hello", so such a row
// needs only a method, a reply and "". A row for an accepted reply without a body has to give ""
// as its body as well.
struct Case {
  const char* method;
  std::string reply;
  std::string error;  // without kBroken; "" when the reply is accepted
  int status = 200;
  std::string body = "hello";
};

void check(const Case& c) {
  Outcome got = fetch(c.method, c.reply);
  SCOPED_TRACE(std::string(c.method) + " " + c.reply);
  // For a refused reply only the cause is compared; the status and body of the row are not looked
  // at.
  if (!c.error.empty()) {
    EXPECT_EQ(got.error, kBroken + c.error);
    return;
  }
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.body, c.body);
  EXPECT_EQ(got.bodyError, "");
}

// Only the status line: the header lines of a case are appended to it.
const std::string k200 = "HTTP/1.1 200 OK\r\n";
// Holds the blank line that ends the block, so further header lines must go before it.
const std::string kHello = "Content-Length: 5\r\n\r\nhello";

// Conflicting lengths are refused even for a HEAD or a 204, whereas a single unreadable length is
// refused for the HEAD and passed over for the 204 and 304. The pair of lengths of 3 shows that
// the length really frames the body: of "hello" only "hel" arrives. 9223372036854775808 is 2^63
// itself, the first value out of range.
TEST(ReplyFramingTest, ContentLength) {
  const Case cases[] = {
      // Two lengths that differ: none of them is taken.
      {"GET", k200 + "Content-Length: 5\r\nContent-Length: 3\r\n\r\nhello",
       R"(http: message cannot contain multiple Content-Length headers; got ["5" "3"])"},
      {"POST", k200 + "Content-Length: 10240\r\nContent-Length: 100\r\n\r\nhello",
       R"(http: message cannot contain multiple Content-Length headers; got ["10240" "100"])"},
      {"HEAD", k200 + "Content-Length: 5\r\ncontent-length: 3\r\n\r\n",
       R"(http: message cannot contain multiple Content-Length headers; got ["5" "3"])"},
      {"GET", k200 + "Content-Length: 5\r\nContent-Length: 05\r\n\r\nhello",
       R"(http: message cannot contain multiple Content-Length headers; got ["5" "05"])"},
      {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\n",
       R"(http: message cannot contain multiple Content-Length headers; got ["5" "3"])"},
      // A value folded onto the next line belongs to it.
      {"GET", k200 + "Content-Length: 5\r\nContent-Length: 5\r\n  3\r\n\r\nhello",
       R"(http: message cannot contain multiple Content-Length headers; got ["5" "5 3"])"},
      {"GET", k200 + "Content-Length: 2\r\n 3\r\n\r\nhello", R"(bad Content-Length "2 3")"},
      // Equal values are one length; blanks around them do not count.
      {"GET", k200 + "Content-Length: 5\r\nContent-Length:  5 \r\n\r\nhello", ""},
      {"GET", k200 + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nhello", "", 200, "hel"},
      {"GET", k200 + "Content-Length:5\t\r\n\r\nhello", ""},
      // Only plain decimal digits below 2^63.
      {"GET", k200 + "Content-Length: 99999999999999999999\r\n\r\nhello",
       R"(bad Content-Length "99999999999999999999")"},
      {"GET", k200 + "Content-Length: 9223372036854775808\r\n\r\nhello",
       R"(bad Content-Length "9223372036854775808")"},
      {"GET", k200 + "Content-Length: +5\r\n\r\nhello", R"(bad Content-Length "+5")"},
      {"POST", k200 + "Content-Length: 25, 25\r\n\r\nhello", R"(bad Content-Length "25, 25")"},
      {"GET", k200 + "Content-Length: 5,5\r\n\r\nhello", R"(bad Content-Length "5,5")"},
      {"GET", k200 + "Content-Length: 0x5\r\n\r\nhello", R"(bad Content-Length "0x5")"},
      {"GET", k200 + "Content-Length: 5 5\r\n\r\nhello", R"(bad Content-Length "5 5")"},
      {"HEAD", k200 + "Content-Length: +5\r\n\r\n", R"(bad Content-Length "+5")", 200, ""},
      // Replies without a body are not framed by it.
      {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: +5\r\n\r\n", "", 204, ""},
      {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: +5\r\n\r\n", "", 304, ""},
      // A name with a blank in it is another header.
      {"GET", k200 + "Content-Length: 5\r\nContent-Length : 3\r\n\r\nhello", ""},
  };
  for (const Case& c : cases) check(c);
}

// Unlike a bad length, an unknown coding is refused in a 204 as well. Codings are compared without
// regard to case and after trimming, so "Chunked " is accepted, but "gzip, chunked" is one value
// and not the single word asked for.
TEST(ReplyFramingTest, TransferEncoding) {
  // One chunk of 5 bytes, then the chunk of size 0 and the blank line that end the body: it
  // decodes to "hello".
  const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
  const Case cases[] = {
      {"GET", k200 + "Transfer-Encoding: foo\r\n\r\nhello",
       R"(unsupported transfer encoding: "foo")"},
      {"POST", k200 + "Transfer-Encoding: gzip, chunked\r\n\r\nhello",
       R"(unsupported transfer encoding: "gzip, chunked")"},
      {"GET", k200 + "Transfer-Encoding: identity\r\n\r\nhello",
       R"(unsupported transfer encoding: "identity")"},
      {"GET", k200 + "Transfer-Encoding: \r\n\r\nhello", R"(unsupported transfer encoding: "")"},
      {"HEAD", k200 + "Transfer-Encoding: foo\r\n\r\n", R"(unsupported transfer encoding: "foo")"},
      {"GET", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: foo\r\n\r\n",
       R"(unsupported transfer encoding: "foo")"},
      {"GET", k200 + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       R"(too many transfer encodings: ["chunked" "chunked"])"},
      // The coding is checked before the lengths.
      {"GET",
       k200 + "Transfer-Encoding: chunked\r\nTransfer-Encoding: foo\r\nContent-Length: 1\r\n"
              "Content-Length: 2\r\n\r\nhello",
       R"(too many transfer encodings: ["chunked" "foo"])"},
      // Chunks frame the body; a length beside them is ignored, a bad one too.
      {"GET", k200 + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, ""},
      {"GET", k200 + "Content-Length: +3\r\nTransfer-Encoding: Chunked \r\n\r\n" + chunked, ""},
      {"GET",
       k200 + "Content-Length: 3\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked,
       ""},
  };
  for (const Case& c : cases) check(c);
}

// The version must be eight characters in capitals, so "HTTP/2" and "http/1.1" both fail. Only a
// space ends the status code, which is why a tab makes "200\tOK" the code that is quoted. The row
// with "nonsense" shows that a status line is due again after an interim block.
TEST(ReplyFramingTest, StatusLine) {
  const Case cases[] = {
      {"GET", "HTTP/2 200 OK\r\n" + kHello, R"(malformed HTTP version "HTTP/2")"},
      {"POST", "HTTP/2 200 OK\r\n" + kHello, R"(malformed HTTP version "HTTP/2")"},
      {"GET", "HTTP/3 200\r\n" + kHello, R"(malformed HTTP version "HTTP/3")"},
      {"GET", "http/1.1 200 OK\r\n" + kHello, R"(malformed HTTP version "http/1.1")"},
      {"GET", "http/1.1 404 Not Found\r\n" + kHello, R"(malformed HTTP version "http/1.1")"},
      {"GET", "HTTP 200 OK\r\n" + kHello, R"(malformed HTTP version "HTTP")"},
      {"GET", "HTTP/1.1 200\tOK\r\n" + kHello, R"(malformed HTTP status code "200\tOK")"},
      {"GET", "garbage", R"(malformed HTTP response "garbage")"},
      {"POST", "garbage\r\n" + kHello, R"(malformed HTTP response "garbage")"},
      {"GET", "\r\n" + k200 + kHello, R"(malformed HTTP response "")"},
      {"GET", " HTTP/1.1 200 OK\r\n" + kHello, R"(malformed HTTP status code "HTTP/1.1")"},
      {"GET", "HTTP/1.1 100 Continue\r\n\r\nnonsense\r\n" + kHello,
       R"(malformed HTTP response "nonsense")"},
      // Accepted as they are.
      {"GET", "HTTP/1.1 200\r\n" + kHello, ""},
      {"GET", "HTTP/1.1  200 OK\r\n" + kHello, ""},
      {"GET", "HTTP/1.0 200 OK\r\n" + kHello, ""},
      {"GET", "HTTP/1.1 200 OK\n" + std::string("Content-Length: 5\n\nhello"), ""},
      {"GET", "HTTP/1.1 999 Odd\r\n" + kHello, "", 999},
      {"POST", "HTTP/1.1 404 Not Found\r\n" + kHello, "", 404},
  };
  for (const Case& c : cases) check(c);
}

// Covers folding, odd bytes, the limit on interim replies and replies that end too early.
TEST(ReplyFramingTest, HeaderLines) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string five, six;
  for (int i = 0; i < 5; ++i) five += interim;
  // Five interim replies are at the limit; this 103 is the sixth and goes over it, which also
  // shows that the limit counts any such status and not just 100.
  six = five + "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
  const Case cases[] = {
      // Folded lines join the field before them.
      {"GET", k200 + "Content-Length: 5\r\nX-A: a\r\n  b\r\n\tc\r\n\r\nhello", ""},
      {"GET", five + k200 + kHello, ""},
      // Bytes that no token or text holds are taken as they are (a NUL is
      // refused by curl before the line is seen).
      {"GET", k200 + "X-A: a\x01b\x7f\xff\rc\r\nX B: ab\r\nX(C: \r\n: ab\r\n" + kHello, ""},
      {"GET", six + k200 + kHello, "net/http: too many 1xx informational responses"},
      {"POST", six + k200 + kHello, "net/http: too many 1xx informational responses"},
      // Each interim block is held to the same rules.
      {"GET",
       "HTTP/1.1 100 Continue\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n" + k200 + kHello,
       R"(http: message cannot contain multiple Content-Length headers; got ["1" "2"])"},
      {"GET", interim + "HTTP/2 200 OK\r\n" + kHello, R"(malformed HTTP version "HTTP/2")"},
      {"GET", "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       R"(http: message cannot contain multiple Content-Length headers; got ["3" "4"])"},
  };
  for (const Case& c : cases) check(c);

  // Cut before the headers are complete.
  const Case cut[] = {
      {"GET", k200 + "X: 1", "unexpected EOF"},
      {"POST", k200 + "Content-Length: 5\r\n", "unexpected EOF"},
      {"GET", "HTTP/1.1 100 Continue\r\n\r\n", "unexpected EOF"},
  };
  // The last of these ends cleanly after an interim block, yet is still cut short, because the
  // final reply never came.
  for (const Case& c : cut) check(c);
  // Nothing at all.
  EXPECT_EQ(fetch("GET", "").error, "EOF");

  // The folded value, as the caller sees it.
  testutil::ScriptedServer server(
      k200 + "Content-Length: 5\r\nX-A: a \r\n  b\r\n\tc\r\n: x\r\n y\r\n\r\nhello");
  Response resp;
  ASSERT_FALSE(send({"GET", server.url(), {}, "", deadlineAfter(seconds(10))}, &resp));
  // The value "a " is trimmed to "a", then each folded line adds one space and its own trimmed
  // text.
  EXPECT_EQ(resp.header("X-A"), "a b c");
  // Content-Length and X-A. The line without a name is dropped, and its continuation " y" with it,
  // rather than being joined to X-A.
  EXPECT_EQ(resp.headers.size(), 2u);
  testutil::ScriptedServer late(k200 + "Content-Length: 5\r\nX-A:\r\n b\r\nX-B: a\r\n \r\n" +
                                "\r\nhello");
  ASSERT_FALSE(send({"GET", late.url(), {}, "", deadlineAfter(seconds(10))}, &resp));
  // The value was empty when the folded line came, so no space is put before "b".
  EXPECT_EQ(resp.header("X-A"), "b");
  // The line of a single blank does not end the block: it continues X-B, adding the joining space
  // and no text.
  EXPECT_EQ(resp.header("X-B"), "a ");
}

}  // namespace
}  // namespace nextboot::http
