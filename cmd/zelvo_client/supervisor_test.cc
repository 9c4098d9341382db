#include "cmd/zelvo_client/supervisor.h"

#include <gtest/gtest.h>

#include "tests/test_platform.h"
#include "tests/testutil.h"

namespace zelvo {
namespace {

// A clock that only moves when the run loop sleeps, and a reboot that
// counts instead of rebooting; the standard limits.
struct FakeWorld {
  testutil::FakeClockPlatform platform;
  nextboot::Config config{platform};
  int sleeps() const {
    auto all = platform.sleeps();
    for (auto d : all) EXPECT_EQ(d, std::chrono::seconds(60));
    return static_cast<int>(all.size());
  }
  int reboots() const { return platform.reboots.load(); }
};

int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) {
    ++n;
  }
  return n;
}

TEST(Supervisor, FailureWithoutRetryReportsOnceThenReboots) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("cmdline"), "quiet\n");
  Options options;
  options.cmdline = dir.file("cmdline");
  options.retry = false;
  FakeWorld world;
  testing::internal::CaptureStderr();
  EXPECT_EQ(supervise(options, world.config, world.platform), 0);
  std::string log = testutil::stripLogPrefixes(testing::internal::GetCapturedStderr());
  EXPECT_EQ(log,
            "Parsing kernel parameters from: quiet\n"
            "Loading config from: \n"
            "Result: error: Action URL key not found\n"
            "Reporting values using zelvo.report=\n"
            "Action URL key not found\n");
  EXPECT_EQ(world.sleeps(), 0);
  EXPECT_EQ(world.reboots(), 1);
}

TEST(Supervisor, RetriesEveryMinuteUntilTheWindowHasPassed) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("cmdline"), "");
  Options options;
  options.cmdline = dir.file("cmdline");
  options.dryRun = true;  // a dry run is retried like any other
  FakeWorld world;
  testing::internal::CaptureStderr();
  EXPECT_EQ(supervise(options, world.config, world.platform), 0);
  std::string log = testing::internal::GetCapturedStderr();
  // Attempts at 0, 1, ..., 360 minutes: the one at exactly six hours is not
  // later than the deadline, so one more wait and attempt follow.
  EXPECT_EQ(world.sleeps(), 361);
  EXPECT_EQ(count(log, "Result: error: Action URL key not found\n"), 362);
  EXPECT_EQ(count(log, "Waiting 1 minute before retrying...\n"), 361);
  EXPECT_EQ(world.reboots(), 1);
  // The last attempt's report is followed directly by the reboot.
  EXPECT_NE(log.rfind("Action URL key not found\n"), std::string::npos);
  EXPECT_GT(log.rfind("Action URL key not found\n"), log.rfind("Waiting"));
}

TEST(Supervisor, UnreadableCmdlineEndsWithStatusOne) {
  Options options;
  options.cmdline = "/nonexistent/cmdline";
  FakeWorld world;
  testing::internal::CaptureStderr();
  EXPECT_EQ(supervise(options, world.config, world.platform), 1);
  EXPECT_EQ(testutil::stripLogPrefixes(testing::internal::GetCapturedStderr()),
            "open /nonexistent/cmdline: no such file or directory\n");
  EXPECT_EQ(world.reboots(), 0);
}

}  // namespace
}  // namespace zelvo
