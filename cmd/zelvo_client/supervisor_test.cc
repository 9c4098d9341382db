#include "cmd/zelvo_client/supervisor.h"

#include <gtest/gtest.h>

#include "tests/test_platform.h"
#include "tests/testutil.h"

namespace zelvo_client {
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
  EXPECT_EQ(supervise(options, world.config, world.platform), 0);
  std::string log = testutil::stripLogPrefixes(world.platform.logged());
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
  EXPECT_EQ(supervise(options, world.config, world.platform), 0);
  std::string log = world.platform.logged();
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
  EXPECT_EQ(supervise(options, world.config, world.platform), 1);
  EXPECT_EQ(testutil::stripLogPrefixes(world.platform.logged()),
            "open /nonexistent/cmdline: no such file or directory\n");
  EXPECT_EQ(world.reboots(), 0);
}

// An attempt that runs out of memory (here a document far larger than the
// room left) fails with a plain text, is reported, and ends in the reboot
// like any failed attempt: the client itself goes on.
TEST(Supervisor, AnAttemptOutOfMemoryFailsAndIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory leaves no room for an address-space limit";
#else
  if (testutil::passedOverUnderEmulation("qemu-user does not apply an address-space limit")) return;
  testutil::TempDir dir;
  const std::string big = "{\"v1\":{\"vars\":{\"x\":\"" + std::string(96 << 20, 'a') + "\"}}}";
  testutil::writeFile(dir.file("big.json"), big);
  testutil::writeFile(dir.file("cmdline"), "zelvo.stage2=file://" + dir.file("big.json"));
  Options options;
  options.cmdline = dir.file("cmdline");
  options.retry = false;
  const std::string got = testutil::inChild([&]() -> std::string {
    FakeWorld world;
    if (std::string failed = testutil::limitAddressSpace(32 << 20); !failed.empty()) {
      return failed;
    }
    const int status = supervise(options, world.config, world.platform);
    std::string log = testutil::stripLogPrefixes(world.platform.logged());
    return "status " + std::to_string(status) + ", reboots " + std::to_string(world.reboots()) +
           "\n" + log;
  });
  EXPECT_EQ(got,
            "status 0, reboots 1\n"
            "Parsing kernel parameters from: zelvo.stage2=file://" +
                dir.file("big.json") +
                "\n"
                "Loading config from: file://" +
                dir.file("big.json") +
                "\n"
                "Result: error: out of memory\n"
                "Reporting values using zelvo.report=\n"
                "Action URL key not found\n");
#endif
}

}  // namespace
}  // namespace zelvo_client
