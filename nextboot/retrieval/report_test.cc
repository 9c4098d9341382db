#include "nextboot/retrieval/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/report_server.h"
#include "tests/test_platform.h"
#include "tests/testutil.h"

namespace nextboot::retrieval {
namespace {

using std::chrono::seconds;

class SendReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ok()) ZELVO_SKIP("the python3 test server did not start");
  }
  testutil::ReportServer server_;
  testutil::TestPlatform platform_;
};

TEST_F(SendReportTest, PostsTheFormAndLogsNothing) {
  const http::FormValues values = {{"message", {"error: x & y"}}, {"a", {"1", "2"}}};
  Error err = sendReport(platform_, server_.url("/report?echo=1"), values, seconds(30), false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(platform_.logged(), "");
  const std::string sent = server_.lastRequest();
  EXPECT_NE(sent.find("\"body\": \"a=1&a=2&message=error%3A+x+%26+y\""), std::string::npos) << sent;
  EXPECT_NE(sent.find("[\"Content-Type\", \"application/x-www-form-urlencoded\"]"),
            std::string::npos)
      << sent;
}

TEST_F(SendReportTest, ARejectedReportIsTheStatusError) {
  Error err = sendReport(platform_, server_.url("/r?status=500&bytes=100000"),
                         {{"message", {"success"}}}, seconds(30), false);
  EXPECT_EQ(err.text(), "Bad status code: got 500, expected 200 code");
}

TEST(SendReport, ADryRunLogsTheFormWithPasswordsMasked) {
  testutil::TestPlatform platform;
  const http::FormValues values = {
      {"message", {"error: Get \"http://n:m@h/\": EOF"}},
      {"debug.config", {"{\"kargs\": {\"r\": \"https://a:b:c@[::1]:8/x\"}}"}},
      {"empty", {}},
      {"two", {"x", "y"}}};
  // The URL is never looked at.
  EXPECT_FALSE(sendReport(platform, "http://127.0.0.1:1/", values, seconds(30), true));
  EXPECT_EQ(testutil::stripLogPrefixes(platform.takeLog()),
            "map[debug.config:[{\"kargs\": {\"r\": \"https://a:***@[::1]:8/x\"}}] empty:[] "
            "message:[error: Get \"http://n:***@h/\": EOF] two:[x y]]\n");
}

}  // namespace
}  // namespace nextboot::retrieval
