#include "cmd/zelvo_client/reboot.h"

#include <gtest/gtest.h>

#include "tests/testutil.h"
#include "util/must.h"

namespace zelvo {
namespace {

// These tests only ever use paths inside a temporary directory.
TEST(Reboot, WritesOneBytePerFileInOrder) {
  testutil::TempDir dir;
  SysrqPaths paths{dir.file("sysrq"), dir.file("trigger")};
  testutil::writeFile(paths.enable, "old contents");
  testing::internal::CaptureStderr();
  forceReboot(paths);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testutil::readFile(paths.enable), "1");
  EXPECT_EQ(testutil::readFile(paths.trigger), "b");
}

TEST(Reboot, FailedEnableWriteEndsWithStatusOneAndLeavesTheTriggerAlone) {
  testutil::TempDir dir;
  SysrqPaths paths{dir.file("missing/sysrq"), dir.file("trigger")};
  EXPECT_EXIT(
      forceReboot(paths), testing::ExitedWithCode(1),
      "Error while writing sysrq \\(error: open .*/missing/sysrq: no such file or directory\\)");
  EXPECT_FALSE(testutil::fileExists(paths.trigger));
}

TEST(Reboot, FailedTriggerWrite) {
  testutil::TempDir dir;
  SysrqPaths paths{dir.file("sysrq"), dir.path()};  // a directory cannot be opened for writing
  EXPECT_EXIT(forceReboot(paths), testing::ExitedWithCode(1),
              "Error while sending sysrq \\(error: open .*: is a directory\\)");
}

TEST(Must, NoErrorDoesNothingAndPercentIsKeptWithoutArguments) {
  static int exitStatus = -1;
  auto saved = util::exitFunction;
  util::exitFunction = [](int status) { exitStatus = status; };
  testing::internal::CaptureStderr();
  util::Must(nextboot::Error(), std::string_view("never shown"));
  EXPECT_EQ(exitStatus, -1);
  util::Must(nextboot::Error("boom"), std::string_view("100% sure %d"));
  EXPECT_EQ(exitStatus, 1);
  util::Must(nextboot::Error("boom"), "step {} of {}", 2, 3);
  util::exitFunction = saved;
  std::string log = testutil::stripLogPrefixes(testing::internal::GetCapturedStderr());
  EXPECT_EQ(log, "100% sure %d (error: boom)\nstep 2 of 3 (error: boom)\n");
}

}  // namespace
}  // namespace zelvo
