#include "nextboot/http/client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "nextboot/http/post.h"
#include "tests/scripted_server.h"
#include "tests/testutil.h"

namespace nextboot::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string readAll(Reader& r, Error* err) {
  std::string out;
  char buf[8192];
  for (;;) {
    size_t got = 0;
    *err = r.read(buf, sizeof buf, &got);
    if (*err || got == 0) return out;
    out.append(buf, got);
  }
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// The lines of the server log `path` that contain `tag`, waiting up to 5 s
// for `count` of them (the server logs a request once its reply is done).
std::vector<std::string> loggedIn(const std::string& path, const std::string& tag, size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    lines.clear();
    std::string log = testutil::readFile(path);
    size_t start = 0;
    while (start < log.size()) {
      size_t nl = log.find('\n', start);
      std::string line = log.substr(start, nl - start);
      if (contains(line, tag)) lines.push_back(line);
      start = nl == std::string::npos ? log.size() : nl + 1;
    }
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return lines;
}

// The "conn" field of each of the logged `lines`.
std::vector<int> connectionsOf(const std::vector<std::string>& lines) {
  std::vector<int> conns;
  for (const std::string& line : lines) {
    size_t at = line.find("\"conn\": ");
    conns.push_back(at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 8));
  }
  return conns;
}

// One odd_server for the whole suite, with its request log.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    server_ = new testutil::LocalServer("odd_server.py",
                                        {"--lifetime", "600", "--log", dir_->file("log")});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    if (!server_->ok()) ZELVO_SKIP("the python3 test server did not start");
  }
  static std::string url(const std::string& path) { return server_->url(path); }
  // The logged requests whose path contains `tag`, waiting up to 5 s for
  // `count` of them (the server logs a request once its reply is done).
  static std::vector<std::string> logged(const std::string& tag, size_t count = 1) {
    return loggedIn(dir_->file("log"), tag, count);
  }
  static testutil::TempDir* dir_;
  static testutil::LocalServer* server_;
};
testutil::TempDir* HttpTest::dir_ = nullptr;
testutil::LocalServer* HttpTest::server_ = nullptr;

TEST_F(HttpTest, GetHeadAndPost) {
  Response resp;
  ASSERT_FALSE(send({"GET", url("/x?body=hello&header=X-A:1"), {}, "", Deadline::max()}, &resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header("x-a"), "1");
  EXPECT_EQ(resp.header("Content-Length"), "5");
  Error err;
  EXPECT_EQ(readAll(*resp.body, &err), "hello");
  EXPECT_FALSE(err);

  ASSERT_FALSE(send({"HEAD", url("/x?body=hello"), {}, "", Deadline::max()}, &resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header("Content-Length"), "5");
  EXPECT_EQ(readAll(*resp.body, &err), "");

  ASSERT_FALSE(send({"POST",
                     url("/p?echo=1&status=201"),
                     {{"Content-Type", "text/plain"}},
                     "a=b",
                     Deadline::max()},
                    &resp));
  EXPECT_EQ(resp.status, 201);
  std::string echo = readAll(*resp.body, &err);
  EXPECT_TRUE(contains(echo, R"("method": "POST")")) << echo;
  EXPECT_TRUE(contains(echo, R"("body": "a=b")")) << echo;
  EXPECT_TRUE(contains(echo, R"(["Content-Type", "text/plain"])")) << echo;
  EXPECT_TRUE(contains(echo, R"(["User-Agent", "zelvo_client/1.0"])")) << echo;
  EXPECT_FALSE(contains(echo, "Expect")) << echo;
  EXPECT_FALSE(contains(echo, "Accept\"")) << echo;

  // The caller's own User-Agent and Range replace the defaults; with a
  // Range no compressed answer is offered.
  ASSERT_FALSE(send({"GET",
                     url("/r?echo=1"),
                     {{"User-Agent", "tok"}, {"Range", "bytes=0-"}},
                     "",
                     Deadline::max()},
                    &resp));
  echo = readAll(*resp.body, &err);
  EXPECT_TRUE(contains(echo, R"(["User-Agent", "tok"])")) << echo;
  EXPECT_TRUE(contains(echo, R"(["Range", "bytes=0-"])")) << echo;
  EXPECT_FALSE(contains(echo, "Accept-Encoding")) << echo;
}

TEST_F(HttpTest, UploadOutlivesTheRequest) {
  // The server answers before it has read the body; the upload goes on
  // while the caller reads the reply, after its request object is gone.
  Response resp;
  ASSERT_FALSE(
      send({"POST", url("/e?early=1&body=early"), {}, std::string(8 << 20, 'u'), Deadline::max()},
           &resp));
  Error err;
  EXPECT_EQ(readAll(*resp.body, &err), "early");
  EXPECT_FALSE(err) << err.text();
}

TEST_F(HttpTest, FormPostSendsTypeAndLength) {
  http::Response resp;
  ASSERT_FALSE(postWithTimeout(url("/form?echo=1"), {}, seconds(10), &resp));
  Error err;
  std::string echo = readAll(*resp.body, &err);
  EXPECT_TRUE(contains(echo, R"(["Content-Type", "application/x-www-form-urlencoded"])")) << echo;
  EXPECT_TRUE(contains(echo, R"(["Content-Length", "0"])")) << echo;
  EXPECT_TRUE(contains(echo, R"("method": "POST")")) << echo;

  ASSERT_FALSE(postWithTimeout(url("/form?echo=1"),
                               {{"message", {"a&b = c~d"}}, {"debug.config", {"{\n}"}}},
                               seconds(10), &resp));
  echo = readAll(*resp.body, &err);
  EXPECT_TRUE(contains(echo, R"("body": "debug.config=%7B%0A%7D&message=a%26b+%3D+c~d")")) << echo;
  EXPECT_TRUE(contains(echo, R"(["Content-Length", "44"])")) << echo;
}

TEST_F(HttpTest, StatusCodesOfPostDownload) {
  for (int code : {200, 201, 204, 299}) {
    std::unique_ptr<Reader> body;
    Error err =
        postDownload(url("/s?body=ok&status=" + std::to_string(code)), {}, seconds(10), &body);
    EXPECT_FALSE(err) << code << ": " << err.text();
    ASSERT_TRUE(body) << code;
    EXPECT_EQ(readAll(*body, &err), code == 204 ? "" : "ok") << code;
  }
  for (int code : {300, 304, 404, 500}) {
    std::unique_ptr<Reader> body;
    Error err = postDownload(url("/s?status=" + std::to_string(code)), {}, seconds(10), &body);
    EXPECT_EQ(err.text(), "Bad status code: got " + std::to_string(code) + ", expected 200 code");
    EXPECT_FALSE(body);
  }
}

TEST_F(HttpTest, LargeBodiesStreamAndAreDroppedUnread) {
  Response resp;
  ASSERT_FALSE(send({"GET", url("/big?bytes=5000000"), {}, "", Deadline::max()}, &resp));
  Error err;
  EXPECT_EQ(readAll(*resp.body, &err).size(), 5000000u);
  EXPECT_FALSE(err);

  // An accepted reply with a huge body: the caller drops it at once and
  // the server gets to send only what the socket buffers take.
  const long total = 1L << 30;
  std::unique_ptr<Reader> body;
  auto t0 = Clock::now();
  ASSERT_FALSE(postDownload(url("/unread?bytes=" + std::to_string(total)), {}, seconds(30), &body));
  body.reset();
  EXPECT_LT(Clock::now() - t0, seconds(5));
  auto lines = logged("/unread?");
  ASSERT_EQ(lines.size(), 1u);
  size_t at = lines[0].find("\"sent\": ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(std::atol(lines[0].c_str() + at + 8), total / 8) << lines[0];

  // A rejected one is released unread as well.
  EXPECT_TRUE(postDownload(url("/rejected?status=500&bytes=" + std::to_string(total)), {},
                           seconds(30), &body));
  lines = logged("/rejected?");
  ASSERT_EQ(lines.size(), 1u);
  at = lines[0].find("\"sent\": ");
  EXPECT_LT(std::atol(lines[0].c_str() + at + 8), total / 8) << lines[0];
}

TEST_F(HttpTest, DeadlineCoversExchangeAndBody) {
  Response resp;
  auto t0 = Clock::now();
  Error err = send({"POST", url("/d?delay=5"), {}, "", deadlineAfter(milliseconds(300))}, &resp);
  EXPECT_EQ(err.text(), "Post \"" + url("/d?delay=5") + "\": context deadline exceeded");
  EXPECT_LT(Clock::now() - t0, seconds(2));
  EXPECT_FALSE(resp.body);

  // Headers in time, body too slow: the read fails when the deadline set
  // before sending passes, not some time after the last byte.
  t0 = Clock::now();
  ASSERT_FALSE(send(
      {"GET", url("/s?bytes=100&slow=0.05&chunk=1"), {}, "", deadlineAfter(milliseconds(2000))},
      &resp));
  std::string got = readAll(*resp.body, &err);
  EXPECT_EQ(err.text(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - t0, milliseconds(4000));
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 100u);
  size_t n = 0;
  char c;
  EXPECT_EQ(resp.body->read(&c, 1, &n).text(), "context deadline exceeded")
      << "a later read fails the same";

  // Headers and then silence: send returns; the body read hits the deadline.
  ASSERT_FALSE(
      send({"GET", url("/h?hang=5&bytes=10"), {}, "", deadlineAfter(milliseconds(2000))}, &resp));
  readAll(*resp.body, &err);
  EXPECT_EQ(err.text(), "context deadline exceeded");
}

TEST_F(HttpTest, CancelEndsABodyRead) {
  // Headers and then silence: a read waiting for the body ends soon after
  // the flag is set from another thread, well before the deadline.
  std::atomic<bool> cancel{false};
  Request req{"GET", url("/h?hang=5&bytes=10"), {}, "", deadlineAfter(seconds(10))};
  req.cancel = &cancel;
  Response resp;
  ASSERT_FALSE(send(req, &resp));
  auto t0 = Clock::now();
  std::thread setter([&cancel] {
    std::this_thread::sleep_for(milliseconds(300));
    cancel.store(true);
  });
  Error err;
  readAll(*resp.body, &err);
  setter.join();
  EXPECT_EQ(err.text(), "context canceled");
  EXPECT_GT(Clock::now() - t0, milliseconds(250));
  EXPECT_LT(Clock::now() - t0, milliseconds(1500));
}

TEST_F(HttpTest, Redirects) {
  Response resp;
  Error err;
  // 302 and 303 turn the POST into a GET without body.
  for (std::string code : {"301", "302", "303"}) {
    ASSERT_FALSE(send({"POST",
                       url("/hops/1?echo=1&code=" + code),
                       {{"Content-Type", "x/y"}},
                       "data",
                       Deadline::max()},
                      &resp))
        << code;
    EXPECT_EQ(resp.url, url("/hops/0?echo=1&code=" + code));
    std::string echo = readAll(*resp.body, &err);
    EXPECT_TRUE(contains(echo, R"("method": "GET")")) << code << echo;
    EXPECT_TRUE(contains(echo, R"("body": "")")) << code << echo;
    EXPECT_TRUE(contains(echo, R"(["Referer", ")" + url("/hops/1?echo=1&code=" + code) + "\"]"))
        << echo;
  }
  // 307 and 308 repeat it with its body.
  for (std::string code : {"307", "308"}) {
    ASSERT_FALSE(
        send({"POST", url("/hops/2?echo=1&code=" + code), {}, "data", Deadline::max()}, &resp))
        << code;
    std::string echo = readAll(*resp.body, &err);
    EXPECT_TRUE(contains(echo, R"("method": "POST")")) << code << echo;
    EXPECT_TRUE(contains(echo, R"("body": "data")")) << code << echo;
  }
  // A HEAD stays a HEAD.
  ASSERT_FALSE(send({"HEAD", url("/hops/1?code=302"), {}, "", Deadline::max()}, &resp));
  EXPECT_EQ(logged("\"HEAD\", \"path\": \"/hops/0?code=302\"").size(), 1u);

  // Nine redirects are followed, the tenth is not.
  ASSERT_FALSE(send({"GET", url("/hops/9"), {}, "", Deadline::max()}, &resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(readAll(*resp.body, &err), "done");
  EXPECT_EQ(send({"POST", url("/hops/10"), {}, "", Deadline::max()}, &resp).text(),
            "Post \"/hops/0\": stopped after 10 redirects");

  // A 3xx without Location is the answer.
  ASSERT_FALSE(send({"GET", url("/n?status=302"), {}, "", Deadline::max()}, &resp));
  EXPECT_EQ(resp.status, 302);

  // Failures after a redirect name the request that failed.
  EXPECT_EQ(
      send({"POST", url("/r?status=302&location=ftp://x/"), {}, "", Deadline::max()}, &resp).text(),
      "Post \"ftp://x/\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(
      send({"POST", url("/r?status=302&location=%3A%3A"), {}, "", Deadline::max()}, &resp).text(),
      "Post \"" + url("/r?status=302&location=%3A%3A") +
          "\": failed to parse Location header \"::\": parse \"::\": missing protocol scheme");
  EXPECT_EQ(
      send({"POST",
            url("/r?status=307&location=http://u:secret@127.0.0.1:1/"),
            {},
            "",
            Deadline::max()},
           &resp)
          .text(),
      "Post \"http://u:***@127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST_F(HttpTest, ErrorTextsOfAStandardClient) {
  struct Case {
    std::string method, url, want;
  } cases[] = {
      {"POST", "http://127.0.0.1:1/",
       "Post \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection refused"},
      {"GET", "http://localhost:1/",
       "Get \"http://localhost:1/\": dial tcp 127.0.0.1:1: connect: connection refused"},
      {"HEAD", "http://127.0.0.1:/",
       "Head \"http://127.0.0.1/\": dial tcp 127.0.0.1:80: connect: connection refused"},
      {"POST", "http://u:pw@127.0.0.1:1/x",
       "Post \"http://u:***@127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: connection refused"},
      {"POST", "", "Post \"\": unsupported protocol scheme \"\""},
      {"POST", "FILE:///tmp/a.json",
       "Post \"file:///tmp/a.json\": unsupported protocol scheme \"file\""},
      {"POST", "http:///x", "Post \"http:///x\": http: no Host in request URL"},
      {"POST", "http://127.0.0.1:99999/",
       "Post \"http://127.0.0.1:99999/\": dial tcp: address 99999: invalid port"},
      {"POST", "http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"POST", "http://no-such-host.invalid/", ""},
      {"POST", url("/c?close=1"), "Post \"" + url("/c?close=1") + "\": EOF"},
  };
  for (const auto& c : cases) {
    Response resp;
    Error err = send({c.method, c.url, {}, "", deadlineAfter(seconds(20))}, &resp);
    if (c.want.empty()) {
      std::string prefix =
          "Post \"http://no-such-host.invalid/\": dial tcp: lookup no-such-host.invalid";
      EXPECT_EQ(err.text().substr(0, prefix.size()), prefix);
      EXPECT_TRUE(err.text().ends_with(": no such host")) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
  }
  // Endless headers are cut off.
  Response big;
  EXPECT_EQ(
      send({"GET", url("/hb?headerbytes=400000"), {}, "", deadlineAfter(seconds(20))}, &big).text(),
      "Get \"" + url("/hb?headerbytes=400000") +
          "\": net/http: HTTP/1.x transport connection broken: net/http: server response headers "
          "exceeded 307200 bytes; aborted");
  // So is a single header line longer than curl keeps (not "out of memory").
  EXPECT_EQ(
      send({"GET", url("/hl?headerline=200000"), {}, "", deadlineAfter(seconds(20))}, &big).text(),
      "Get \"" + url("/hl?headerline=200000") +
          "\": net/http: HTTP/1.x transport connection broken: net/http: server response header "
          "line exceeded 102400 bytes; aborted");

  // A body cut short.
  Response resp;
  ASSERT_FALSE(send({"GET", url("/cut?bytes=10&length=20"), {}, "", Deadline::max()}, &resp));
  Error err;
  EXPECT_EQ(readAll(*resp.body, &err), "xxxxxxxxxx");
  EXPECT_EQ(err.text(), "unexpected EOF");
}

TEST_F(HttpTest, DecodesGzipAndHidesTheEncodedLength) {
  Response resp;
  ASSERT_FALSE(send({"GET", url("/z?gzip=1&body=hello%20hello"), {}, "", Deadline::max()}, &resp));
  Error err;
  EXPECT_EQ(readAll(*resp.body, &err), "hello hello");
  EXPECT_FALSE(resp.header("Content-Length"));
  EXPECT_FALSE(resp.header("Content-Encoding"));
}

TEST_F(HttpTest, LeavesNoDescriptorOpen) {
  // One connection to the server stays open for the next exchange.
  auto exchange = [](const std::string& target, Deadline deadline) {
    Response resp;
    if (send({"GET", target, {}, "", deadline}, &resp)) return;
    Error err;
    readAll(*resp.body, &err);
  };
  exchange(url("/f?bytes=10"), Deadline::max());
  int before = openFds();
  for (int i = 0; i < 20; ++i) {
    Response resp;
    (void)send({"GET", url("/f?bytes=100000"), {}, "", Deadline::max()}, &resp);
    (void)send({"POST", "http://127.0.0.1:1/", {}, "", Deadline::max()}, &resp);
    exchange(url("/f?hang=5&bytes=10"), deadlineAfter(milliseconds(10)));
  }
  exchange(url("/f?bytes=10"), Deadline::max());
  EXPECT_EQ(openFds(), before);

  // The kept connection is not handed on to the commands the client runs.
  int kept = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != server_->port) {
      continue;
    }
    ++kept;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(HttpTest, KeepsOneConnectionAcrossExchanges) {
  Error err;
  auto get = [&](const std::string& path, bool readBody, Deadline deadline = Deadline::max()) {
    Response resp;
    Error e = send({"GET", url(path), {}, "", deadline}, &resp);
    EXPECT_FALSE(e) << path << ": " << e.text();
    if (!e && readBody) readAll(*resp.body, &err);
  };
  get("/keep-1?body=a", true);
  Response resp;
  ASSERT_FALSE(send({"POST", url("/keep-2?echo=1"), {}, "data", Deadline::max()}, &resp));
  EXPECT_TRUE(contains(readAll(*resp.body, &err), R"("body": "data")"));
  ASSERT_FALSE(send({"HEAD", url("/keep-3?body=abc"), {}, "", Deadline::max()}, &resp));
  get("/keep-4?body=dropped+unread", false);  // a short rest: read and thrown away
  get("/hops/3?tag=keep-5", true);            // every hop on it
  get("/keep-6?status=500&body=rejected", false);
  get("/keep-7?bytes=100", true);
  std::vector<int> kept = connectionsOf(logged("keep-", 10));
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), kept[0]), 10) << ::testing::PrintToString(kept);

  // Replaced after a body dropped with much of it still to come, after a
  // deadline, and after a server sent bytes beyond its reply.
  get("/renew-1?bytes=5000000", false);
  get("/renew-2?body=b", true);
  {
    Response slow;
    ASSERT_FALSE(send({"GET",
                       url("/renew-3?bytes=100&slow=0.05&chunk=1"),
                       {},
                       "",
                       deadlineAfter(milliseconds(300))},
                      &slow));
    EXPECT_EQ((readAll(*slow.body, &err), err.text()), "context deadline exceeded");
  }
  get("/renew-4?body=c&extra=7", true);
  std::this_thread::sleep_for(milliseconds(100));  // the extra bytes arrive while it is idle
  get("/renew-5?body=d", true);
  auto conn = [](const std::string& tag) {
    std::vector<int> c = connectionsOf(logged(tag));
    return c.size() == 1 ? c[0] : -1;
  };
  EXPECT_NE(conn("/renew-2?"), conn("/renew-1?"));
  EXPECT_EQ(conn("/renew-3?"), conn("/renew-2?"));
  EXPECT_NE(conn("/renew-4?"), conn("/renew-3?"));
  EXPECT_NE(conn("/renew-5?"), conn("/renew-4?"));
}

TEST_F(HttpTest, ReplacesAConnectionThatTheServerClosed) {
  Error err;
  Response resp;
  // Closed while idle: found dead before the next request goes out.
  ASSERT_FALSE(send({"GET", url("/closed-1?body=a&closeafter=1"), {}, "", Deadline::max()}, &resp));
  EXPECT_EQ(readAll(*resp.body, &err), "a");
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_FALSE(send({"POST", url("/closed-2?body=b"), {}, "x", Deadline::max()}, &resp));
  EXPECT_EQ(readAll(*resp.body, &err), "b");
  std::vector<int> c = connectionsOf(logged("/closed-", 2));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NE(c[0], c[1]);

  // The server wrote while it was idle: shut down before anything of the
  // next request went out, which goes once, on a new connection, a POST too.
  ASSERT_FALSE(send({"GET", url("/spoke-1?body=a&extra=7"), {}, "", Deadline::max()}, &resp));
  EXPECT_EQ(readAll(*resp.body, &err), "a");
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_FALSE(send({"POST", url("/spoke-2?body=b"), {}, "x", Deadline::max()}, &resp));
  EXPECT_EQ(readAll(*resp.body, &err), "b");
  c = connectionsOf(logged("/spoke-", 2));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NE(c[0], c[1]);
}

// The "port" field of a logged line.
int portOf(const std::string& line) {
  size_t at = line.find("\"port\": ");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 8);
}

TEST_F(HttpTest, SendsAgainOnlyWhatCanBeSentTwice) {
  // The server reads the second request on a kept connection and closes it
  // without a reply: a GET or a HEAD goes again on a new connection; a POST
  // reached the server and fails as it would on a fresh connection, whatever
  // its body (none, a short one sent with the headers, a long one sent
  // after them).
  const std::string longBody(100000, 'p');
  struct Case {
    std::string method, body, drop;
    bool again;
  } cases[] = {
      {"GET", "", "1", true},        {"HEAD", "", "1", true},   {"GET", "", "reset", true},
      {"POST", "", "1", false},      {"POST", "x", "1", false}, {"POST", longBody, "1", false},
      {"POST", "x", "reset", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string tag = "/again-" + std::to_string(++n) + "-";
    SCOPED_TRACE(tag + c.method + " " + c.drop);
    Error err;
    Response resp;
    ASSERT_FALSE(
        send({"GET", url(tag + "1?body=a&dropnext=" + c.drop), {}, "", Deadline::max()}, &resp));
    EXPECT_EQ(readAll(*resp.body, &err), "a");
    const std::string second = url(tag + "2?body=b");
    err = send({c.method, second, {}, c.body, Deadline::max()}, &resp);
    std::string got;
    if (!err) got = readAll(*resp.body, &err);
    // The server logs a request once its reply is written, so a request
    // sent after this one shows that nothing else went out; its own line may
    // come before the others', and is left out.
    Response after;
    ASSERT_FALSE(send({"GET", url(tag + "after"), {}, "", Deadline::max()}, &after));
    ASSERT_EQ(logged(tag + "after").size(), 1u);
    std::vector<std::string> lines;
    for (std::string& line : logged(tag, c.again ? 4 : 3))
      if (!contains(line, tag + "after")) lines.push_back(std::move(line));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(contains(lines[1], "\"dropped\": true")) << lines[1];
    EXPECT_TRUE(contains(lines[1], "\"body\": \"" + c.body + "\"")) << lines[1].substr(0, 200);
    std::vector<int> conns = connectionsOf(lines);
    EXPECT_EQ(conns[1], conns[0]);
    if (c.again) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(got, c.method == "HEAD" ? "" : "b");
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_TRUE(contains(lines[2], "\"path\": \"" + tag + "2?body=b\"")) << lines[2];
      EXPECT_NE(conns[2], conns[1]);
      continue;
    }
    EXPECT_EQ(lines.size(), 2u) << "sent twice";
    if (c.drop == "reset") {
      EXPECT_EQ(err.text(), "Post \"" + second +
                                "\": read tcp 127.0.0.1:" + std::to_string(portOf(lines[1])) +
                                "->127.0.0.1:" + std::to_string(server_->port) +
                                ": read: connection reset by peer");
    } else {
      EXPECT_EQ(err.text(), "Post \"" + second + "\": EOF");
    }
  }
}

TEST_F(HttpTest, ARequestSentAgainFailsWithItsOwnCause) {
  // The kept connection dies with a reset under a GET, which goes again on a
  // new connection and gets a status line curl refuses: the error is of that
  // reply (in curl's words for its result), not of the connection that died.
  Error err;
  Response resp;
  ASSERT_FALSE(send({"GET", url("/own-1?body=a&dropnext=reset"), {}, "", Deadline::max()}, &resp));
  EXPECT_EQ(readAll(*resp.body, &err), "a");
  const std::string second = url("/own-2?status=1000");
  EXPECT_EQ(send({"GET", second, {}, "", Deadline::max()}, &resp).text(),
            "Get \"" + second + "\": unsupported protocol");
  // Once on the connection that died, once on the new one (the server logs
  // a request once its reply is written: wait for the second line).
  std::vector<std::string> lines = logged("/own-2", 2);
  EXPECT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
}

// ---- Proxies: the variables are read once per process, so each case runs
// in a fresh copy of this test binary ----

// The outcome of a GET to `target` by tests/http_get.cc, a process of its
// own with `env` laid over the test's environment (proxy variables not
// named there are removed).
std::string runChild(const std::string& target, std::vector<std::string> env) {
  for (const char* v :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    bool set = false;
    for (const auto& e : env) set = set || e.rfind(std::string(v) + "=", 0) == 0;
    if (!set) env.emplace_back(v);
  }
  auto r = testutil::runProcess({ZELVO_HTTP_GET_BINARY, target}, env, 60);
  size_t at = r.out.find("RESULT:");
  if (at == std::string::npos) return "no result: " + r.out + r.err;
  return r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
}

int freePort() {
  testutil::LocalServer probe("odd_server.py", {"--lifetime", "1"});
  return probe.port;  // free again once the probe has gone
}

// A tinyproxy on 127.0.0.1 for the length of a test.
class Tinyproxy {
 public:
  Tinyproxy() {
    if (!testutil::haveProgram("tinyproxy")) return;
    port_ = freePort();
    testutil::writeFile(dir_.file("tp.conf"),
                        "Port " + std::to_string(port_) +
                            "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\n"
                            "LogFile \"" +
                            dir_.file("tp.log") + "\"\nLogLevel Info\n");
    proc_ = std::make_unique<testutil::BackgroundProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.file("tp.conf")});
    for (int i = 0; i < 50; ++i) {
      Response resp;
      if (!send({"GET", url() + "/", {}, "", deadlineAfter(seconds(2))}, &resp)) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return testutil::readFile(dir_.file("tp.log")); }

 private:
  testutil::TempDir dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<testutil::BackgroundProcess> proc_;
};

TEST_F(HttpTest, GoesThroughTheProxyOfTheEnvironment) {
  Tinyproxy tiny;
  if (!tiny.ready()) ZELVO_SKIP("tinyproxy is not installed or did not start");
  std::string proxyURL = tiny.url();
  int port = std::atoi(proxyURL.substr(proxyURL.rfind(':') + 1).c_str());
  // "vm" is this machine under a name that is not loopback by itself.
  std::string target = "http://vm:" + std::to_string(server_->port) + "/px?echo=1";
  std::string upper = runChild(target, {"HTTP_PROXY=" + proxyURL});
  if (contains(upper, "lookup vm")) ZELVO_SKIP("the name vm does not resolve here");
  EXPECT_TRUE(upper.starts_with("status 200 ")) << upper;
  EXPECT_TRUE(contains(upper, "tinyproxy")) << upper;  // its Via header
  std::string lower = runChild(target, {"http_proxy=127.0.0.1:" + std::to_string(port)});
  EXPECT_TRUE(contains(lower, "tinyproxy")) << lower;
  // Excluded, and loopback addresses are never proxied.
  std::string excluded = runChild(target, {"HTTP_PROXY=" + proxyURL, "NO_PROXY=vm"});
  EXPECT_TRUE(excluded.starts_with("status 200 ")) << excluded;
  EXPECT_FALSE(contains(excluded, "tinyproxy")) << excluded;
  std::string loopback = runChild(url("/px?echo=1"), {"HTTP_PROXY=" + proxyURL});
  EXPECT_FALSE(contains(loopback, "tinyproxy")) << loopback;
  // An HTTPS proxy variable does not apply to http URLs.
  std::string other = runChild(target, {"HTTPS_PROXY=" + proxyURL});
  EXPECT_FALSE(contains(other, "tinyproxy")) << other;
  EXPECT_EQ(runChild(target, {"HTTP_PROXY=http://127.0.0.1:1"}),
            "Get \"" + target +
                "\": proxyconnect tcp: dial tcp 127.0.0.1:1: connect: connection refused");
}

// ---- HTTPS with a certificate authority made for the test ----

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::haveProgram("openssl")) ZELVO_SKIP("openssl is not installed");
    auto run = [&](std::vector<std::string> argv) {
      auto r = testutil::runProcess(argv);
      ASSERT_EQ(r.status, 0) << argv[1] << ": " << r.err;
    };
    testutil::writeFile(dir_.file("ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"/usr/bin/openssl", "req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(), {"-keyout", dir_.file("ca.key"), "-out", dir_.file("ca.pem"), "-days", "2",
                         "-subj", "/CN=Test CA"});
    run(ca);
    std::vector<std::string> csr = {"/usr/bin/openssl", "req"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    csr.insert(csr.end(), {"-keyout", dir_.file("srv.key"), "-out", dir_.file("srv.csr"), "-subj",
                           "/CN=localhost"});
    run(csr);
    run({"/usr/bin/openssl", "x509", "-req", "-in", dir_.file("srv.csr"), "-CA",
         dir_.file("ca.pem"), "-CAkey", dir_.file("ca.key"), "-CAcreateserial", "-out",
         dir_.file("srv.pem"), "-days", "2", "-extfile", dir_.file("ext")});
    server_ = std::make_unique<testutil::LocalServer>(
        "odd_server.py",
        std::vector<std::string>{"--lifetime", "120", "--tls-cert", dir_.file("srv.pem"),
                                 "--tls-key", dir_.file("srv.key"), "--log", dir_.file("log")});
    if (!server_->ok()) ZELVO_SKIP("the python3 test server did not start");
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(server_->port) + path;
  }
  testutil::TempDir dir_;
  std::unique_ptr<testutil::LocalServer> server_;
};

TEST_F(HttpsTest, VerifiesAgainstTheConfiguredAuthorities) {
  Response resp;
  Error err = send({"POST", url("127.0.0.1", "/a"), {}, "", deadlineAfter(seconds(10))}, &resp);
  EXPECT_EQ(err.text(), "Post \"" + url("127.0.0.1", "/a") +
                            "\": x509: certificate signed by unknown authority");

  // The name is checked before the chain, as standard clients do.
  err = send({"GET", url("vm", "/a"), {}, "", deadlineAfter(seconds(10))}, &resp);
  if (!contains(err.text(), "lookup vm")) {
    EXPECT_EQ(err.text(),
              "Get \"" + url("vm", "/a") + "\": x509: certificate is valid for localhost, not vm");
  }

  setenv("SSL_CERT_FILE", dir_.file("ca.pem").c_str(), 1);
  err =
      send({"POST", url("127.0.0.1", "/a?body=secure"), {}, "", deadlineAfter(seconds(10))}, &resp);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(readAll(*resp.body, &err), "secure");
  ASSERT_FALSE(
      send({"GET", url("localhost", "/a?body=named"), {}, "", deadlineAfter(seconds(10))}, &resp));
  EXPECT_EQ(readAll(*resp.body, &err), "named");
  // "vm" resolves to 127.0.0.1 here but is not named by the certificate.
  err = send({"GET", url("vm", "/a"), {}, "", deadlineAfter(seconds(10))}, &resp);
  if (!contains(err.text(), "lookup vm")) {
    EXPECT_EQ(err.text(),
              "Get \"" + url("vm", "/a") + "\": x509: certificate is valid for localhost, not vm");
  }
  unsetenv("SSL_CERT_FILE");

  // A directory counts every file in it, whatever its name.
  testutil::TempDir certs;
  testutil::writeFile(certs.file("my-ca.pem"), testutil::readFile(dir_.file("ca.pem")));
  setenv("SSL_CERT_DIR", ("/nonexistent:" + certs.path()).c_str(), 1);
  ASSERT_FALSE(
      send({"GET", url("127.0.0.1", "/a?body=dir"), {}, "", deadlineAfter(seconds(10))}, &resp));
  EXPECT_EQ(readAll(*resp.body, &err), "dir");
}

TEST_F(HttpsTest, NewConnectionsResumeTheSession) {
  setenv("SSL_CERT_FILE", dir_.file("ca.pem").c_str(), 1);
  Error err;
  auto get = [&](const std::string& path) {
    Response resp;
    Error e = send({"GET", url("127.0.0.1", path), {}, "", deadlineAfter(seconds(10))}, &resp);
    if (!e) readAll(*resp.body, &err);
    return e.text();
  };
  EXPECT_EQ(get("/s1?body=1&closeafter=1"), "");
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(get("/s2?body=2"), "");
  EXPECT_EQ(get("/s3?body=3"), "");
  // Other trusted certificates: nothing made under the old ones is reused.
  testutil::TempDir certs;
  testutil::writeFile(certs.file("ca.pem"), testutil::readFile(dir_.file("ca.pem")));
  setenv("SSL_CERT_DIR", certs.path().c_str(), 1);
  EXPECT_EQ(get("/s4?body=4"), "");
  auto line = [&](const std::string& tag) {
    std::vector<std::string> l = loggedIn(dir_.file("log"), tag, 1);
    return l.size() == 1 ? l[0] : "";
  };
  std::string s1 = line("/s1?"), s2 = line("/s2?"), s3 = line("/s3?"), s4 = line("/s4?");
  EXPECT_TRUE(contains(s1, R"("tls": "new")")) << s1;
  EXPECT_TRUE(contains(s2, R"("tls": "resumed")")) << s2;
  EXPECT_TRUE(contains(s4, R"("tls": "new")")) << s4;
  std::vector<int> c = connectionsOf({s1, s2, s3, s4});
  EXPECT_NE(c[1], c[0]);
  EXPECT_EQ(c[2], c[1]);
  EXPECT_NE(c[3], c[2]);
}

TEST_F(HttpsTest, APostOnAKeptConnectionThatDiesIsNotSentAgain) {
  setenv("SSL_CERT_FILE", dir_.file("ca.pem").c_str(), 1);
  for (std::string how : {"1", "reset"}) {
    SCOPED_TRACE(how);
    const std::string tag = "/tls-drop-" + how + "-";
    Error err;
    Response resp;
    // The same failure on a new connection, for the text.
    const std::string fresh = url("127.0.0.1", tag + "fresh?close=" + how);
    std::string want = send({"POST", fresh, {}, "x", deadlineAfter(seconds(10))}, &resp).text();
    ASSERT_TRUE(want.starts_with("Post \"" + fresh + "\": ")) << want;
    want = want.substr(fresh.size() + 9);
    ASSERT_FALSE(send({"GET",
                       url("127.0.0.1", tag + "1?body=a&dropnext=" + how),
                       {},
                       "",
                       deadlineAfter(seconds(10))},
                      &resp));
    EXPECT_EQ(readAll(*resp.body, &err), "a");
    const std::string second = url("127.0.0.1", tag + "2?body=b");
    err = send({"POST", second, {}, "x", deadlineAfter(seconds(10))}, &resp);
    // The client's end differs from the other connection's.
    std::regex port("127\\.0\\.0\\.1:[0-9]+->");
    EXPECT_EQ(std::regex_replace(err.text(), port, "L->"),
              "Post \"" + second + "\": " + std::regex_replace(want, port, "L->"));
    ASSERT_FALSE(
        send({"GET", url("127.0.0.1", tag + "after"), {}, "", deadlineAfter(seconds(10))}, &resp));
    EXPECT_EQ(loggedIn(dir_.file("log"), tag + "after", 1).size(), 1u);
    EXPECT_EQ(loggedIn(dir_.file("log"), tag + "2?", 1).size(), 1u) << "sent twice";
  }
}

TEST_F(HttpsTest, TunnelsThroughTheProxy) {
  Tinyproxy tiny;
  if (!tiny.ready()) ZELVO_SKIP("tinyproxy is not installed or did not start");
  std::string target = url("vm", "/t?body=tunnel");
  std::string out =
      runChild(target, {"HTTPS_PROXY=" + tiny.url(), "SSL_CERT_FILE=" + dir_.file("ca.pem")});
  if (contains(out, "lookup vm")) ZELVO_SKIP("the name vm does not resolve here");
  // The handshake reached the server through the tunnel: its certificate,
  // which does not name vm, is what fails.
  EXPECT_EQ(out, "Get \"" + target + "\": x509: certificate is valid for localhost, not vm");
  EXPECT_TRUE(contains(tiny.log(), "CONNECT vm:" + std::to_string(server_->port))) << tiny.log();
}

TEST_F(HttpsTest, TrustsTheSameAuthoritiesForAProxyOverTls) {
  // The test server answers the proxy's request for an http URL itself.
  std::string target = "http://vm:1/p?body=proxied";
  std::string proxy = "HTTP_PROXY=https://localhost:" + std::to_string(server_->port);
  EXPECT_EQ(runChild(target, {proxy, "SSL_CERT_FILE=" + dir_.file("ca.pem")}),
            "status 200 proxied");
  testutil::TempDir certs;
  testutil::writeFile(certs.file("my-ca.pem"), testutil::readFile(dir_.file("ca.pem")));
  EXPECT_EQ(runChild(target, {proxy, "SSL_CERT_DIR=" + certs.path()}), "status 200 proxied");
  // The system's authorities do not know the test's.
  std::string untrusted = runChild(target, {proxy});
  EXPECT_FALSE(untrusted.starts_with("status ")) << untrusted;
}

// The handshake's ten seconds end with the handshake: an answer that takes
// longer once the proxy's handshake is done is waited for.
TEST_F(HttpsTest, SlowAnswerThroughAProxyOverTls) {
  std::string proxy = "HTTP_PROXY=https://localhost:" + std::to_string(server_->port);
  EXPECT_EQ(
      runChild("http://vm:1/p?delay=11&body=late", {proxy, "SSL_CERT_FILE=" + dir_.file("ca.pem")}),
      "status 200 late");
}

// A large body in TLS records of every size, some split across writes,
// with pauses between them: read in turns of large and small reads (a
// large one is filled from several records, a small one leaves the rest
// of a record held), every byte arrives, well before the deadline.
TEST_F(HttpsTest, LargeBodyInIrregularPieces) {
  setenv("SSL_CERT_FILE", dir_.file("ca.pem").c_str(), 1);
  const size_t total = 8'000'000;
  for (const char* seed : {"1", "2"}) {
    SCOPED_TRACE(seed);
    Response resp;
    const std::string path = "/p?bytes=" + std::to_string(total) + "&pieces=" + seed;
    Error err = send({"GET", url("127.0.0.1", path), {}, "", deadlineAfter(seconds(60))}, &resp);
    ASSERT_FALSE(err) << err.text();
    std::vector<char> buf(static_cast<size_t>(kReceiveBuffer));
    size_t got = 0, reads = 0, wrong = 0;
    for (;;) {
      const size_t n = reads++ % 3 == 2 ? 700 : buf.size();
      size_t k = 0;
      err = resp.body->read(buf.data(), n, &k);
      if (err || k == 0) break;
      wrong += static_cast<size_t>(std::count_if(buf.begin(), buf.begin() + static_cast<long>(k),
                                                 [](char c) { return c != 'x'; }));
      got += k;
    }
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(got, total);
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(NameLookupTest, EveryNewConnectionLooksTheNameUpAgain) {
  // The name moves between two servers at every lookup. The kept
  // connection serves the first four requests (the fourth closes it);
  // each of the last three comes on a new connection, to the name's
  // address of that moment.
  auto r = testutil::runProcess(
      {"/bin/bash", testutil::sourceDir() + "/tests/name_lookup_test.sh", ZELVO_HTTP_GET_BINARY},
      {}, 120);
  if (r.status == 77) ZELVO_SKIP(r.err);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "RESULT:status 200 k\nRESULT:status 200 k\nRESULT:status 200 k\n"
            "RESULT:status 200 c\nRESULT:status 200 c\nRESULT:status 200 c\nRESULT:status 200 c\n"
            "lookups 4\non 127.0.0.2 5\non 127.0.0.3 2\n");
}

// Short of descriptors, a lookup cannot send its query: that is its
// failure, not a name that does not exist.
TEST(NameLookupTest, NoSocketForTheQuery) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  if (testutil::passedOverUnderEmulation("qemu-user needs descriptors of its own")) return;
  auto r = testutil::runProcess({"/bin/bash", testutil::sourceDir() + "/tests/name_lookup_test.sh",
                                 ZELVO_HTTP_GET_BINARY, "short"},
                                {}, 120);
  if (r.status == 77) ZELVO_SKIP(r.err);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "RESULT:Get \"http://boot.zelvo.test:PORT/kept?body=k\": dial tcp: lookup "
      "boot.zelvo.test on 127.0.0.1:53: dial udp 127.0.0.1:53: socket: too many open files\n"
      "RESULT:Get \"http://missing.zelvo.test:PORT/\": dial tcp: lookup missing.zelvo.test on "
      "127.0.0.1:53: dial udp 127.0.0.1:53: socket: too many open files\n"
      "RESULT:Get \"http://missing.zelvo.test:PORT/\": dial tcp: lookup missing.zelvo.test on "
      "127.0.0.1:53: no such host\n"
      "RESULT:status 200 k\n")
      << r.err;
}

TEST_F(HttpsTest, RefusesVersionsBeforeTls12) {
  setenv("SSL_CERT_FILE", dir_.file("ca.pem").c_str(), 1);
  // A server that picks TLS 1.1 or 1.0 in its hello (with no extensions).
  for (const auto& [version, number] :
       {std::pair{std::string("\x03\x02"), "302"}, std::pair{std::string("\x03\x01"), "301"}}) {
    std::string hello = version + std::string(32, '\x11') + std::string("\0\0\x2f\0", 4);
    std::string message = "\x02" + std::string("\0\0", 2) + char(hello.size()) + hello;
    std::string record = "\x16" + version + '\0' + char(message.size()) + message;
    testutil::ScriptedServer server(record, "", true);
    const std::string target = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    Response resp;
    EXPECT_EQ(
        send({"GET", target, {}, "", deadlineAfter(seconds(10))}, &resp).text(),
        "Get \"" + target + "\": tls: server selected unsupported protocol version " + number);
  }

  // A server that knows nothing newer than TLS 1.1 (or 1.0) refuses the
  // client's hello with an alert.
  if (!testutil::haveProgram("openssl")) ZELVO_SKIP("openssl is not installed");
  for (const char* only : {"-tls1_1", "-tls1"}) {
    const int port = freePort();
    testutil::BackgroundProcess server({"openssl", "s_server", "-quiet", "-www", "-accept",
                                        "127.0.0.1:" + std::to_string(port), "-cert",
                                        dir_.file("srv.pem"), "-key", dir_.file("srv.key"), only,
                                        "-cipher", "DEFAULT@SECLEVEL=0"});
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (!up) std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(up) << "openssl s_server " << only << " did not start";
    const std::string target = "https://127.0.0.1:" + std::to_string(port) + "/";
    Response resp;
    EXPECT_EQ(send({"POST", target, {}, "", deadlineAfter(seconds(10))}, &resp).text(),
              "Post \"" + target + "\": remote error: tls: protocol version not supported");
  }
}

TEST_F(HttpsTest, ExpiredCertificate) {
  // Issued by the test's authority for 2020-01-01 only.
  std::string d = dir_.file("ca");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  testutil::writeFile(d + "/index.txt", "");
  testutil::writeFile(d + "/serial", "01\n");
  testutil::writeFile(dir_.file("ca.cnf"),
                      "[ca]\ndefault_ca = d\n[d]\ndatabase = " + d + "/index.txt\nserial = " + d +
                          "/serial\nnew_certs_dir = " + d + "\ncertificate = " +
                          dir_.file("ca.pem") + "\nprivate_key = " + dir_.file("ca.key") +
                          "\ndefault_md = sha256\npolicy = p\ncopy_extensions = copy\n"
                          "unique_subject = no\n[p]\ncommonName = supplied\n");
  auto r =
      testutil::runProcess({"/usr/bin/openssl", "ca", "-batch", "-config", dir_.file("ca.cnf"),
                            "-in", dir_.file("srv.csr"), "-out", dir_.file("old.pem"), "-startdate",
                            "20200101000000Z", "-enddate", "20200102000000Z", "-notext"});
  ASSERT_EQ(r.status, 0) << r.err;
  testutil::LocalServer old(
      "odd_server.py",
      {"--lifetime", "60", "--tls-cert", dir_.file("old.pem"), "--tls-key", dir_.file("srv.key")});
  ASSERT_TRUE(old.ok());
  setenv("SSL_CERT_FILE", dir_.file("ca.pem").c_str(), 1);
  std::string target = "https://127.0.0.1:" + std::to_string(old.port) + "/";
  Response resp;
  Error err = send({"GET", target, {}, "", deadlineAfter(seconds(10))}, &resp);
  std::string prefix =
      "Get \"" + target + "\": x509: certificate has expired or is not yet valid: current time ";
  EXPECT_EQ(err.text().substr(0, prefix.size()), prefix);
  EXPECT_TRUE(err.text().ends_with(" is after 2020-01-02T00:00:00Z")) << err.text();
}

}  // namespace
}  // namespace nextboot::http
