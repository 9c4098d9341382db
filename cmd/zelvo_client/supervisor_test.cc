#include "cmd/zelvo_client/supervisor.h"

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace zelvo {
namespace {

using nextboot::Clock;

// A clock that only moves when the run loop sleeps, and a reboot that
// counts instead of rebooting.
struct FakeWorld {
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1000);
  int sleeps = 0;
  int reboots = 0;
  Seams seams() {
    Seams s;
    s.now = [this] { return now; };
    s.sleep = [this](Clock::duration d) {
      EXPECT_EQ(d, std::chrono::seconds(60));
      now += d;
      ++sleeps;
    };
    s.reboot = [this] { ++reboots; };
    return s;
  }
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
  nextboot::Config config;
  testing::internal::CaptureStderr();
  EXPECT_EQ(supervise(options, config, world.seams()), 0);
  std::string log = testutil::stripLogPrefixes(testing::internal::GetCapturedStderr());
  EXPECT_EQ(log,
            "Parsing kernel parameters from: quiet\n"
            "Loading config from: \n"
            "Result: error: Action URL key not found\n"
            "Reporting values using zelvo.report=\n"
            "Action URL key not found\n");
  EXPECT_EQ(world.sleeps, 0);
  EXPECT_EQ(world.reboots, 1);
}

TEST(Supervisor, RetriesEveryMinuteUntilTheWindowHasPassed) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("cmdline"), "");
  Options options;
  options.cmdline = dir.file("cmdline");
  options.dryRun = true;  // a dry run is retried like any other
  FakeWorld world;
  nextboot::Config config;
  testing::internal::CaptureStderr();
  EXPECT_EQ(supervise(options, config, world.seams()), 0);
  std::string log = testing::internal::GetCapturedStderr();
  // Attempts at 0, 1, ..., 360 minutes: the one at exactly six hours is not
  // later than the deadline, so one more wait and attempt follow.
  EXPECT_EQ(world.sleeps, 361);
  EXPECT_EQ(count(log, "Result: error: Action URL key not found\n"), 362);
  EXPECT_EQ(count(log, "Waiting 1 minute before retrying...\n"), 361);
  EXPECT_EQ(world.reboots, 1);
  // The last attempt's report is followed directly by the reboot.
  EXPECT_NE(log.rfind("Action URL key not found\n"), std::string::npos);
  EXPECT_GT(log.rfind("Action URL key not found\n"), log.rfind("Waiting"));
}

TEST(Supervisor, UnreadableCmdlineEndsWithStatusOne) {
  Options options;
  options.cmdline = "/nonexistent/cmdline";
  FakeWorld world;
  nextboot::Config config;
  testing::internal::CaptureStderr();
  EXPECT_EQ(supervise(options, config, world.seams()), 1);
  EXPECT_EQ(testutil::stripLogPrefixes(testing::internal::GetCapturedStderr()),
            "open /nonexistent/cmdline: no such file or directory\n");
  EXPECT_EQ(world.reboots, 0);
}

}  // namespace
}  // namespace zelvo
