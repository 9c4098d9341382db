#include "nextboot/commands/runner.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_platform.h"
#include "tests/testutil.h"

namespace nextboot::commands {
namespace {

using json::List;
using json::Map;
using json::Value;
using std::chrono::milliseconds;

TEST(CommandList, RunsInOrderAndStopsAtTheFirstFailure) {
  testutil::TempDir dir;
  const std::string out = dir.file("out");
  testutil::TestPlatform platform;
  const std::vector<Value> commands = {
      List{"sh", "-c", "echo one >> \"$0\"", out},
      List{"sh", "-c", "exit 2"},
      List{"sh", "-c", "echo two >> \"$0\"", out},
  };
  Error err = runCommandList(platform, commands, false);
  EXPECT_EQ(err.text(), "[\"sh\" \"-c\" \"exit 2\"] : exit status 2");
  EXPECT_EQ(testutil::readFile(out), "one\n");
  // The words are written as they are, quotes and all.
  EXPECT_EQ(testutil::stripLogPrefixes(platform.takeLog()),
            "Command: \"sh\" \"-c\" \"echo one >> \"$0\"\" \"" + out +
                "\"\n"
                "Command: \"sh\" \"-c\" \"exit 2\"\n");

  EXPECT_FALSE(runCommandList(platform, {List{"true"}, List{"sh", "-c", "exit 0"}}, false));
  EXPECT_FALSE(runCommandList(platform, {}, false));
}

TEST(CommandList, SkipsEntriesWithoutWordsAndRunsNothingInADryRun) {
  testutil::TempDir dir;
  const std::string marker = dir.file("marker");
  testutil::TestPlatform platform;
  // Only a list has words; its elements in their default text form.
  const std::vector<Value> commands = {List{},
                                       5,
                                       true,
                                       nullptr,
                                       Map{{"a", "b"}},
                                       "touch x",
                                       List{"touch", marker},
                                       List{"echo", 1000000, true, "a b"},
                                       List{"false"}};
  EXPECT_FALSE(runCommandList(platform, commands, true));
  EXPECT_EQ(testutil::stripLogPrefixes(platform.takeLog()),
            "Command: \"touch\" \"" + marker +
                "\"\nCommand: \"echo\" \"1e+06\" \"true\" \"a b\"\nCommand: \"false\"\n");
  EXPECT_FALSE(testutil::fileExists(marker));

  // Run for real, the skipped entries still do not stop the list.
  EXPECT_FALSE(runCommandList(platform, {List{}, 5, nullptr, List{"touch", marker}}, false));
  EXPECT_TRUE(testutil::fileExists(marker));
}

TEST(CommandList, StartFailures) {
  // Under qemu-user a failed exec shows as exit status 127.
  const bool execErrors =
      !testutil::passedOverUnderEmulation("qemu-user hides the error of a failed exec");
  struct Case {
    Value command;
    std::string want;
  };
  const Case cases[] = {
      {List{"nosuch-zelvo-cmd", "-x"},
       "[\"nosuch-zelvo-cmd\" \"-x\"] : exec: \"nosuch-zelvo-cmd\": executable file not found in "
       "$PATH"},
      {List{"/nonexistent", "a\"b"},
       execErrors
           ? "[\"/nonexistent\" \"a\\\"b\"] : fork/exec /nonexistent: no such file or directory"
           : "[\"/nonexistent\" \"a\\\"b\"] : exit status 127"},
      {List{"sh", "-c", "kill -TERM $$"}, "[\"sh\" \"-c\" \"kill -TERM $$\"] : signal: terminated"},
  };
  for (const Case& tc : cases) {
    testutil::TestPlatform platform;
    EXPECT_EQ(runCommandList(platform, {tc.command, List{"true"}}, false).text(), tc.want);
  }
}

TEST(CommandList, DeadlinePerCommand) {
  testutil::TempDir dir;
  const std::string marker = dir.file("marker");
  nextboot::Limits limits;
  limits.command = milliseconds(2500);
  testutil::TestPlatform platform(limits);
  // Each command gets its own deadline: two short ones fit although together
  // they take longer than one. A second of slack each way keeps this true
  // on a loaded machine.
  const std::vector<Value> commands = {List{"sleep", "1.5"}, List{"sleep", "1.5"},
                                       List{"sleep", "30"}, List{"touch", marker}};
  auto start = std::chrono::steady_clock::now();
  Error err = runCommandList(platform, commands, false);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.text(), "[\"sleep\" \"30\"] : signal: killed");
  EXPECT_GE(took, milliseconds(5500));
  EXPECT_LT(took, milliseconds(20000));
  EXPECT_FALSE(testutil::fileExists(marker));
}

TEST(CommandList, ChildInheritsNoDescriptorOfTheClient) {
  testutil::TempDir dir;
  const std::string out = dir.file("fds");
  // ls lists its own descriptors; the one it reads the listing through is
  // left out below. A shell that execs keeps no saved copies.
  // A descriptor without close-on-exec, as libcurl makes some for itself:
  // the child must not get it either.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  testutil::TestPlatform platform;
  const std::vector<Value> commands = {List{"sh", "-c", "exec ls -l /proc/self/fd > \"$0\"", out}};
  Error err = runCommandList(platform, commands, false);
  ASSERT_FALSE(err) << err.text();
  std::istringstream lines(testutil::readFile(out));
  std::set<std::string> got;
  std::string line, stdinTarget;
  while (std::getline(lines, line)) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    const std::string fd =
        line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    if (fd == "0") stdinTarget = target;
    got.insert(fd);
  }
  ::close(leaky[0]);
  ::close(leaky[1]);
  EXPECT_EQ(stdinTarget, "/dev/null");
  EXPECT_EQ(got, (std::set<std::string>{"0", "1", "2"}));
}

}  // namespace
}  // namespace nextboot::commands
