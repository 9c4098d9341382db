#include "nextboot/commands/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "nextboot/v1.h"
#include "tests/download_servers.h"
#include "tests/test_platform.h"
#include "tests/testutil.h"

namespace nextboot {
namespace {

using std::chrono::milliseconds;

std::optional<std::string> env(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The V1 record has to exist even for an empty list: without one, runCommands returns success
// before it does anything.
Config withCommands(std::vector<Value> commands) {
  Config c;
  c.V1 = std::make_unique<V1>();
  c.V1->Commands = std::move(commands);
  return c;
}

// Log lines with their date and time taken off.
std::string stopCapture() {
  // The date and time differ from run to run, so only without them can a log be compared as a
  // whole.
  return testutil::stripLogPrefixes(testing::internal::GetCapturedStderr());
}

TEST(CommandRunner, RunsInOrderAndStopsAtTheFirstFailure) {
  testutil::TempDir dir;
  const std::string out = dir.file("out");
  // With `sh -c`, the word after the script becomes its $0, which is how the output path gets in.
  // The second entry is one string and must be split by its quotes into the same kind of words as
  // the lists.
  Config c = withCommands({
      List{"sh", "-c", "echo one >> \"$0\"", out},
      "sh -c 'echo two >> \"$0\"' " + out,
      List{"sh", "-c", "exit 2"},
      List{"sh", "-c", "echo three >> \"$0\"", out},
  });
  testing::internal::CaptureStderr();
  Error err = c.runCommands(false);
  std::string log = stopCapture();
  // The error escapes and brackets its words, while the log below keeps the inner quotes of "$0"
  // as they are.
  EXPECT_EQ(err.text(), "[\"sh\" \"-c\" \"exit 2\"] : exit status 2");
  EXPECT_EQ(testutil::readFile(out), "one\ntwo\n");
  EXPECT_EQ(log, "Command: \"sh\" \"-c\" \"echo one >> \"$0\"\" \"" + out +
                     "\"\n"
                     "Command: \"sh\" \"-c\" \"echo two >> \"$0\"\" \"" +
                     out +
                     "\"\n"
                     "Command: \"sh\" \"-c\" \"exit 2\"\n");

  Config ok = withCommands({List{"true"}, "sh -c 'exit 0'"});
  EXPECT_FALSE(ok.runCommands(false));
  Config empty = withCommands({});
  EXPECT_FALSE(empty.runCommands(false));
}

TEST(CommandRunner, SkipsEntriesWithoutWordsAndRunsNothingInADryRun) {
  testutil::TempDir dir;
  const std::string marker = dir.file("marker");
  // The first six entries give no words and must leave no log line. The number shows the default
  // text form, 1000000 becoming 1e+06, and the last entry would fail if it were run.
  Config c = withCommands({List{}, 5, true, nullptr, Map{{"a", "b"}}, " # nothing\n",
                           List{"touch", marker}, List{"echo", 1000000, "a b"}, "false"});
  testing::internal::CaptureStderr();
  Error err = c.runCommands(true);
  std::string log = stopCapture();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(log, "Command: \"touch\" \"" + marker +
                     "\"\nCommand: \"echo\" \"1e+06\" \"a b\"\nCommand: \"false\"\n");
  EXPECT_FALSE(testutil::fileExists(marker));

  // Run for real, the skipped entries still do not stop the list.
  Config real = withCommands({List{}, 5, nullptr, List{"touch", marker}});
  EXPECT_FALSE(real.runCommands(false));
  EXPECT_TRUE(testutil::fileExists(marker));
}

TEST(CommandRunner, StartFailures) {
  struct Case {
    Value command;
    std::string want;
  };
  const Case cases[] = {
      {"nosuch-zelvo-cmd -x",
       "[\"nosuch-zelvo-cmd\" \"-x\"] : exec: \"nosuch-zelvo-cmd\": executable file not found in "
       "$PATH"},
      {List{"/nonexistent", "a\"b"},
       "[\"/nonexistent\" \"a\\\"b\"] : fork/exec /nonexistent: no such file or directory"},
      {"''", "[\"\"] : fork/exec : no such file or directory"},
      {List{"sh", "-c", "kill -TERM $$"}, "[\"sh\" \"-c\" \"kill -TERM $$\"] : signal: terminated"},
  };
  for (const Case& tc : cases) {
    Config c = withCommands({tc.command, List{"true"}});
    testing::internal::CaptureStderr();
    Error err = c.runCommands(false);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.text(), tc.want);
  }
}

TEST(CommandRunner, OverlaysTheEnvironmentAndRestoresIt) {
  testutil::TempDir dir;
  const std::string bin = dir.file("bin"), out = dir.file("env");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  // In the shell, ${X-unset} gives "unset" only when X is not set at all, so an empty value and a
  // missing one print differently.
  testutil::writeFile(
      bin + "/showenv",
      "#!/bin/sh\n"
      "echo \"$ZT_SET|${ZT_EMPTY-unset}|$ZT_NEW|${ZT_OTHER-unset}|$PATH\" > \"$1\"\n");
  ASSERT_EQ(::chmod((bin + "/showenv").c_str(), 0755), 0);

  const std::string oldPath = env("PATH").value_or("");
  ::setenv("ZT_SET", "before", 1);
  ::setenv("ZT_EMPTY", "", 1);
  ::unsetenv("ZT_NEW");
  ::setenv("ZT_OTHER", "other", 1);

  // The environment must come back both when the list succeeds and when its last command fails.
  for (bool fail : {false, true}) {
    // The script is named without a slash and lies only in the test's bin directory, so it is
    // found only if the overlaid PATH is already in force during the search.
    Config c = withCommands({List{"showenv", out}, List{fail ? "false" : "true"}});
    // /bin stays on PATH for the shell that runs the script.
    c.V1->Env = {{"PATH", bin + ":/bin:/usr/bin"},
                 {"ZT_SET", "s"},
                 {"ZT_EMPTY", "e"},
                 {"ZT_NEW", "n"},
                 {"ZT_BAD=NAME", "x"}};
    c.V1->Vars = {{"v", "from-var"}};
    // Replaces the plain "s" from above by a template, which needs the variables to be evaluated
    // before the environment.
    c.V1->Env["ZT_SET"] = "{{.vars.v}}";
    testing::internal::CaptureStderr();
    Error err = c.runCommands(false);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.text(), fail ? "[\"false\"] : exit status 1" : "");
    EXPECT_EQ(testutil::readFile(out), "from-var|e|n|other|" + bin + ":/bin:/usr/bin\n");
    EXPECT_EQ(env("PATH"), oldPath);
    EXPECT_EQ(env("ZT_SET"), "before");
    EXPECT_EQ(env("ZT_EMPTY"), "");
    EXPECT_EQ(env("ZT_NEW"), std::nullopt);
    EXPECT_EQ(env("ZT_OTHER"), "other");
    EXPECT_EQ(env("ZT_BAD"), std::nullopt);
    // The evaluated values stay in the record for the report.
    EXPECT_EQ(c.V1->Env["ZT_SET"], "from-var");
  }

  // A dry run overlays and restores as well, and an evaluation failure
  // leaves the environment alone.
  Config dry = withCommands({List{"showenv", out}});
  dry.V1->Env = {{"ZT_NEW", "n"}};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dry.runCommands(true));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(env("ZT_NEW"), std::nullopt);
  // The unclosed quote fails while the commands are evaluated, which comes before the overlay, so
  // ZT_NEW is never set.
  Config bad = withCommands({"echo 'unclosed"});
  bad.V1->Env = {{"ZT_NEW", "n"}};
  EXPECT_EQ(bad.runCommands(false).text(), "EOF found when expecting closing quote");
  EXPECT_EQ(env("ZT_NEW"), std::nullopt);

  for (const char* n : {"ZT_SET", "ZT_EMPTY", "ZT_OTHER"}) ::unsetenv(n);
}

TEST(CommandRunner, DeadlinePerCommand) {
  testutil::TempDir dir;
  const std::string marker = dir.file("marker");
  nextboot::Limits limits;
  limits.command = milliseconds(2500);
  testutil::TestPlatform platform(limits);
  // Each command gets its own deadline: two short ones fit although together
  // they take longer than one. A second of slack each way keeps this true
  // on a loaded machine.
  Config c(platform);
  // Only the V1 record is taken from the helper's config, since the helper offers no way to pass a
  // platform.
  c.V1 = withCommands({List{"sleep", "1.5"}, List{"sleep", "1.5"}, List{"sleep", "30"},
                       List{"touch", marker}})
             .V1;
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  Error err = c.runCommands(false);
  auto took = std::chrono::steady_clock::now() - start;
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.text(), "[\"sleep\" \"30\"] : signal: killed");
  // The least time is 1.5 s + 1.5 s for the two finished sleeps and 2.5 s until the third is
  // killed, 5.5 s in all. The upper bound stays well below the 30 s that the third would sleep if
  // left alone.
  EXPECT_GE(took, milliseconds(5500));
  EXPECT_LT(took, milliseconds(20000));
  EXPECT_FALSE(testutil::fileExists(marker));
}

// Points TMPDIR at a fresh directory for the scope of a test.
class TmpDirGuard {
 public:
  TmpDirGuard() {
    // The value is copied before setenv replaces it, as getenv's pointer may not outlive the
    // change. `had_` tells an empty TMPDIR from one that was not set.
    if (const char* old = ::getenv("TMPDIR")) old_ = old, had_ = true;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // The body runs before the members are destroyed, so TMPDIR stops naming the directory before
  // `dir_` goes.
  ~TmpDirGuard() {
    if (had_) {
      ::setenv("TMPDIR", old_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testutil::TempDir dir_;
  std::string old_;
  bool had_ = false;
};

TEST(CommandRunner, StagedFilesLiveWhileTheCommandsRun) {
  testutil::PyServer server;
  if (!server.ok()) ZELVO_SKIP("no python3 test server");
  testutil::TempDir outDir;
  const std::string out = outDir.file("copy");
  for (bool dryRun : {false, true}) {
    TmpDirGuard tmp;
    Config c = withCommands({List{"sh", "-c", "cat \"$KERNEL\" > \"$0\"", out}});
    c.V1->Files = {{"kernel", FileSpec{{"url", server.url("/data/10")}}}};
    c.V1->Env = {{"KERNEL", "{{.files.kernel.name}}"}};
    testing::internal::CaptureStderr();
    Error err = c.runCommands(dryRun);
    std::string log = stopCapture();
    EXPECT_FALSE(err) << err.text();
    const std::string name = c.V1->Files["kernel"]["name"];
    EXPECT_TRUE(name.starts_with(tmp.path() + "/kernel-")) << name;
    EXPECT_EQ(c.V1->Env["KERNEL"], name);
    EXPECT_NE(log.find("Removing tmpfile: " + name + "\n"), std::string::npos) << log;
    EXPECT_TRUE(testutil::listDir(tmp.path()).empty());
    EXPECT_EQ(env("KERNEL"), std::nullopt);
    if (!dryRun) {
      EXPECT_EQ(testutil::readFile(out), "0123456789");
    }
  }

  // A failed staging still removes the files staged before it, and no
  // command runs. Files are staged in random order: try until "a" has
  // come before the failing "b".
  bool stagedBefore = false;
  for (int attempt = 0; attempt < 30 && !stagedBefore; ++attempt) {
    TmpDirGuard tmp;
    Config c = withCommands({List{"touch", outDir.file("marker")}});
    c.V1->Files = {{"a", FileSpec{{"url", server.url("/data/10")}}},
                   {"b", FileSpec{{"url", server.url("/status/404")}}}};
    c.V1->Env = {{"KERNEL", "x"}};
    testing::internal::CaptureStderr();
    Error err = c.runCommands(false);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err);
    EXPECT_FALSE(c.V1->Files["b"].count("name"));
    EXPECT_TRUE(testutil::listDir(tmp.path()).empty());
    EXPECT_FALSE(testutil::fileExists(outDir.file("marker")));
    EXPECT_EQ(env("KERNEL"), std::nullopt);
    stagedBefore = c.V1->Files["a"].count("name") > 0;
  }
  EXPECT_TRUE(stagedBefore);
}

TEST(CommandRunner, ChildInheritsNoDescriptorOfTheClient) {
  testutil::TempDir dir;
  const std::string out = dir.file("fds");
  // ls lists its own descriptors; the one it reads the listing through is
  // left out below. A shell that execs keeps no saved copies.
  // (No capture of the log here: the capture keeps a descriptor of its own.)
  // A descriptor without close-on-exec, as libcurl makes some for itself:
  // the child must not get it either.
  int leaky[2];
  // Plain pipe sets no close-on-exec flag, so these two would show up in the listing unless the
  // child's side marks them.
  ASSERT_EQ(::pipe(leaky), 0);
  Config c = withCommands({List{"sh", "-c", "exec ls -l /proc/self/fd > \"$0\"", out}});
  Error err = c.runCommands(false);
  ASSERT_FALSE(err) << err.text();
  std::istringstream lines(testutil::readFile(out));
  std::set<std::string> got;
  std::string line, stdinTarget;
  while (std::getline(lines, line)) {
    // Lines without an arrow, such as the total at the top, are no descriptors.
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    // The number lies between the last space before the arrow and the arrow itself: in "... 12:00
    // 3 -> /x" this cuts out "3".
    const std::string fd =
        line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    if (fd == "0") stdinTarget = target;
    got.insert(fd);
  }
  ::close(leaky[0]);
  ::close(leaky[1]);
  EXPECT_EQ(stdinTarget, "/dev/null");
  // The comparison is exact, so a single inherited descriptor fails it, as does a missing standard
  // one.
  EXPECT_EQ(got, (std::set<std::string>{"0", "1", "2"}));
}

}  // namespace
}  // namespace nextboot
