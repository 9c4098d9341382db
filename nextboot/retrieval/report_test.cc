#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "nextboot/http/form.h"
#include "nextboot/v1.h"
#include "tests/testutil.h"

namespace nextboot {
namespace {

// Runs `fn` and returns what it logged, without the date prefixes.
template <typename Fn>
std::string logOf(Fn fn) {
  testing::internal::CaptureStderr();
  fn();
  return testutil::stripLogPrefixes(testing::internal::GetCapturedStderr());
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testutil::LocalServer>(
        "odd_server.py", std::vector<std::string>{"--lifetime", "60", "--log", dir_.file("log")});
    if (!server_->ok()) ZELVO_SKIP("the python3 test server did not start");
  }
  std::string lastRequest() {
    for (int i = 0; i < 100; ++i) {
      std::string log = testutil::readFile(dir_.file("log"));
      if (!log.empty()) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  testutil::TempDir dir_;
  std::unique_ptr<testutil::LocalServer> server_;
};

TEST_F(ReportTest, PostsTheRecordAndTheMessage) {
  Config cfg;
  std::string url = server_->url("/report?echo=1");
  cfg.Kargs = {{"zelvo.report", url}};
  http::FormValues values = {{"message", {"error: Action URL key not found"}},
                             {"debug.config", {"stale"}}};
  Error err;
  std::string log = logOf([&] { err = cfg.Report("zelvo.report", values, false); });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(log, "Reporting values using zelvo.report=" + url + "\n");
  // The field is replaced by the rendering taken now.
  ASSERT_EQ(values["debug.config"], std::vector<std::string>{cfg.String()});
  std::string sent = lastRequest();
  std::string body = "debug.config=" + http::escapeFormText(cfg.String()) +
                     "&message=error%3A+Action+URL+key+not+found";
  EXPECT_NE(sent.find("\"body\": \"" + body + "\""), std::string::npos) << sent;
  EXPECT_NE(sent.find("[\"Content-Type\", \"application/x-www-form-urlencoded\"]"),
            std::string::npos)
      << sent;
}

TEST_F(ReportTest, MasksThePasswordInTheLogOnly) {
  Config cfg;
  std::string url = "http://op:s3cret@127.0.0.1:" + std::to_string(server_->port) + "/r";
  cfg.Kargs = {{"zelvo.report", url}};
  http::FormValues values = {{"message", {"success"}}};
  Error err;
  std::string log = logOf([&] { err = cfg.Report("zelvo.report", values, false); });
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(log, "Reporting values using zelvo.report=http://op:***@127.0.0.1:" +
                     std::to_string(server_->port) + "/r\n");
  // The boot server gets the credentials and the record as they are.
  std::string sent = lastRequest();
  EXPECT_NE(sent.find("[\"Authorization\", \"Basic b3A6czNjcmV0\"]"), std::string::npos) << sent;
}

TEST_F(ReportTest, RejectedReportReturnsTheStatusError) {
  Config cfg;
  cfg.Kargs = {{"zelvo.report", server_->url("/r?status=500&bytes=100000")}};
  http::FormValues values = {{"message", {"success"}}};
  Error err;
  logOf([&] { err = cfg.Report("zelvo.report", values, false); });
  EXPECT_EQ(err.text(), "Bad status code: got 500, expected 200 code");
}

TEST(ReportNoServerTest, MissingParameterAndDryRun) {
  Config cfg;
  cfg.Kargs = {{"other", "1"}};
  http::FormValues values = {{"message", {"success"}}};
  for (bool dryRun : {false, true}) {
    Error err;
    std::string log = logOf([&] { err = cfg.Report("zelvo.report", values, dryRun); });
    EXPECT_TRUE(err.is(ErrActionURLKeyNotFound)) << err.text();
    EXPECT_EQ(log, "Reporting values using zelvo.report=\n");
    EXPECT_EQ(values.count("debug.config"), 0u);
  }

  // A dry run logs the form and never looks at the URL beyond the log line.
  cfg.Kargs = {{"zelvo.report", "http://127.0.0.1:1/"}};
  Error err;
  std::string log = logOf([&] { err = cfg.Report("zelvo.report", values, true); });
  EXPECT_FALSE(err);
  EXPECT_EQ(log, "Reporting values using zelvo.report=http://127.0.0.1:1/\nmap[debug.config:[" +
                     cfg.String() + "] message:[success]]\n");

  // Credentials in the logged record are masked too.
  cfg.Kargs = {{"zelvo.report", "http://op:pw@127.0.0.1:1/"},
               {"zelvo.stage2", "https://a:b:c@[::1]:8/x"},
               {"plain", "http://user@h/ ftp://x:y@h"}};
  values = {{"message", {"error: Get \"http://n:m@h/\": EOF"}}};
  log = logOf([&] { err = cfg.Report("zelvo.report", values, true); });
  EXPECT_FALSE(err);
  std::string rendering = cfg.String();
  for (auto [from, to] : {std::pair<std::string, std::string>{"op:pw@", "op:***@"},
                          {"a:b:c@", "a:***@"},
                          {"x:y@", "x:***@"}}) {
    if (size_t at = rendering.find(from); at != std::string::npos)
      rendering.replace(at, from.size(), to);
  }
  EXPECT_EQ(log,
            "Reporting values using zelvo.report=http://op:***@127.0.0.1:1/\nmap[debug.config:[" +
                rendering + "] message:[error: Get \"http://n:***@h/\": EOF]]\n");
  EXPECT_EQ(values["debug.config"][0], cfg.String()) << "the form itself keeps them";
}

}  // namespace
}  // namespace nextboot
