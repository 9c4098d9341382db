/*
 * These tests run send() against a local Python server that shapes each reply by the query
 * parameters of the URL. They cover headers, bodies, streaming and deadlines. send() returns once
 * the response can be inspected and the body is then read through resp.body, so a failure can show
 * up at either stage.
 */
#include "nextboot/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/testutil.h"

namespace nextboot::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads until an empty read or an error and returns what was gathered before it. `*err` is
// overwritten by each read, so it ends up unset after a clean end.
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

// One server process serves the whole suite; it is started before the first test and deleted after
// the last.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testutil::LocalServer("odd_server.py", {"--lifetime", "300"}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the tests need not check the server
    // themselves.
    if (!server_->ok()) GTEST_SKIP() << "python3 test server did not start";
  }
  static std::string url(const std::string& path) { return server_->url(path); }
  static testutil::LocalServer* server_;
};
testutil::LocalServer* HttpTest::server_ = nullptr;

TEST_F(HttpTest, GetHeadAndPost) {
  Response resp;
  Request get{"GET", url("/x?body=hello&header=X-A:1"), {}, "", Deadline::max()};
  ASSERT_FALSE(send(get, &resp)) << "GET";
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header("x-a"), "1");
  EXPECT_EQ(resp.header("Content-Length"), "5");
  Error err;
  EXPECT_EQ(readAll(*resp.body, &err), "hello");
  EXPECT_FALSE(err);

  Request head{"HEAD", url("/x?body=hello"), {}, "", Deadline::max()};
  ASSERT_FALSE(send(head, &resp));
  EXPECT_EQ(resp.status, 200);
  // A HEAD reply announces the length of the body that GET would bring, yet the body itself must
  // read as empty.
  EXPECT_EQ(resp.header("Content-Length"), "5");
  EXPECT_EQ(readAll(*resp.body, &err), "");

  Request post{"POST", url("/p?echo=1&status=201"), {{"Content-Type", "text/plain"}}, "a=b", Deadline::max()};
  ASSERT_FALSE(send(post, &resp));
  EXPECT_EQ(resp.status, 201);
  std::string echo = readAll(*resp.body, &err);
  EXPECT_NE(echo.find("\"method\": \"POST\""), std::string::npos) << echo;
  EXPECT_NE(echo.find("\"body\": \"a=b\""), std::string::npos) << echo;
  EXPECT_NE(echo.find("[\"Content-Type\", \"text/plain\"]"), std::string::npos) << echo;
  EXPECT_NE(echo.find("[\"User-Agent\", \"zelvo_client/1.0\"]"), std::string::npos) << echo;
  EXPECT_EQ(echo.find("Expect"), std::string::npos) << echo;
}

// The body is far larger than the 8192-byte buffer of readAll, so it takes at least 611 reads to
// collect.
TEST_F(HttpTest, LargeBodyStreamsInFull) {
  Response resp;
  Request get{"GET", url("/big?bytes=5000000"), {}, "", Deadline::max()};
  ASSERT_FALSE(send(get, &resp));
  Error err;
  EXPECT_EQ(readAll(*resp.body, &err).size(), 5000000u);
  EXPECT_FALSE(err);
}

// The first deadline passes while send() waits, so its error names the method and URL. The second
// passes after send() has succeeded, so the body reader reports the bare cause and only part of
// the 100 bytes arrives.
TEST_F(HttpTest, DeadlineDuringExchangeAndBody) {
  Response resp;
  Request hang{"POST", url("/d?delay=5"), {}, "", deadlineAfter(milliseconds(300))};
  auto t0 = Clock::now();
  Error err = send(hang, &resp);
  EXPECT_EQ(err.text(), "Post \"" + url("/d?delay=5") + "\": context deadline exceeded");
  EXPECT_LT(Clock::now() - t0, seconds(2));

  Request slow{"GET", url("/s?bytes=100&slow=0.05&chunk=1"), {}, "", deadlineAfter(milliseconds(500))};
  ASSERT_FALSE(send(slow, &resp));
  std::string got = readAll(*resp.body, &err);
  EXPECT_EQ(err.text(), "context deadline exceeded");
  EXPECT_LT(got.size(), 100u);
}

}  // namespace
}  // namespace nextboot::http
