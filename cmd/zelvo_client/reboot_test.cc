#include "cmd/zelvo_client/reboot.h"

#include <gtest/gtest.h>

#include "tests/test_platform.h"
#include "tests/testutil.h"
#include "util/must.h"

namespace zelvo_client {
namespace {

// Logs Must's lines through a test platform, which keeps them, and records
// the exit status instead of ending the process.
struct RecordingOutput : util::FatalOutput {
  void logMessage(std::string_view message) override { platform.logMessage(message); }
  void exitProcess(int status) override { exitStatus = status; }
  testutil::TestPlatform platform;
  int exitStatus = -1;
};

// These tests only ever use paths inside a temporary directory.
TEST(Reboot, WritesOneBytePerFileInOrder) {
  testutil::TestPlatform platform;
  testutil::TempDir dir;
  SysrqPaths paths{dir.file("sysrq"), dir.file("trigger")};
  testutil::writeFile(paths.enable, "old contents");
  forceReboot(platform, paths);
  EXPECT_EQ(platform.logged(), "");
  EXPECT_EQ(testutil::readFile(paths.enable), "1");
  EXPECT_EQ(testutil::readFile(paths.trigger), "b");
}

TEST(Reboot, FailedEnableWriteEndsWithStatusOneAndLeavesTheTriggerAlone) {
  testutil::TempDir dir;
  // The directory "missing" does not exist, so the open fails even though it may create files.
  SysrqPaths paths{dir.file("missing/sysrq"), dir.file("trigger")};
  testutil::TestPlatform platform;
  // The call runs in a child process, but the files are shared, so the check below would see a
  // trigger written there.
  EXPECT_EXIT(
      forceReboot(platform, paths), testing::ExitedWithCode(1),
      "Error while writing sysrq \\(error: open .*/missing/sysrq: no such file or directory\\)");
  EXPECT_FALSE(testutil::fileExists(paths.trigger));
}

TEST(Reboot, FailedTriggerWrite) {
  testutil::TempDir dir;
  SysrqPaths paths{dir.file("sysrq"), dir.path()};  // a directory cannot be opened for writing
  testutil::TestPlatform platform;
  EXPECT_EXIT(forceReboot(platform, paths), testing::ExitedWithCode(1),
              "Error while sending sysrq \\(error: open .*: is a directory\\)");
}

TEST(Must, NoErrorDoesNothingAndPercentIsKeptWithoutArguments) {
  RecordingOutput out;
  util::Must(out, nextboot::Error(), "never shown");
  EXPECT_EQ(out.exitStatus, -1);
  util::Must(out, nextboot::Error("boom"), "100% sure %d");
  EXPECT_EQ(out.exitStatus, 1);
  util::Must(out, nextboot::Error("boom"), "step {} of {}", 2, 3);
  std::string log = testutil::stripLogPrefixes(out.platform.logged());
  EXPECT_EQ(log, "100% sure %d (error: boom)\nstep 2 of 3 (error: boom)\n");
}

}  // namespace
}  // namespace zelvo_client
