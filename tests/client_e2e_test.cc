// End-to-end runs of the real binary. Every run that could request a
// reboot goes through runClientIsolated, where /proc is a private tmpfs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/client_child.h"
#include "tests/scripted_server.h"
#include "tests/testutil.h"

namespace {

using testutil::ClientRun;
using testutil::runClientIsolated;
using testutil::stripLogPrefixes;
using testutil::TempDir;
using testutil::writeFile;

#define SKIP_IF_NOT_ISOLATED(run) \
  if ((run).skipped) ZELVO_SKIP("needs root and a private mount namespace")

TEST(ClientE2E, UsageAndOptionErrors) {
  testutil::ProcResult help = testutil::runProcess({testutil::clientBinary(), "-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind("Usage of " + testutil::clientBinary() + ":\n  -action string\n", 0),
            0u);
  EXPECT_EQ(help.out, "");

  testutil::ProcResult bad = testutil::runProcess({testutil::clientBinary(), "-x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -x\nUsage of ", 0), 0u);
}

TEST(ClientE2E, UnreadableCmdlineFileEndsWithStatusOne) {
  ClientRun run = runClientIsolated({"-cmdline", "/nonexistent/cmdline"});
  SKIP_IF_NOT_ISOLATED(run);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(stripLogPrefixes(run.err), "open /nonexistent/cmdline: no such file or directory\n");
  EXPECT_FALSE(run.rebootWritten);
}

TEST(ClientE2E, LocalChainIsFollowedAndEachLoadPrintsTheKernelParameters) {
  TempDir dir;
  writeFile(dir.file("action.json"), R"({"kargs":{"new":"n","b":"other"},"v1":{"chain":"file://)" +
                                         dir.file("a.json") + R"("}})");
  writeFile(dir.file("a.json"), R"({"v1":{"chain":"file://)" + dir.file("b.json") + R"("}})");
  writeFile(dir.file("b.json"), R"({"v1":{"vars":{"x":"1"}}} trailing text is never read)");
  writeFile(dir.file("cmdline"),
            "b=2 a=1 quiet zelvo.stage2=file://" + dir.file("action.json") + " zelvo.report=\n");
  ClientRun run =
      runClientIsolated({"--cmdline=" + dir.file("cmdline"), "-add-kargs", "-retry=false"});
  SKIP_IF_NOT_ISOLATED(run);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string kargs = "map[a:1 b:2 new:n quiet: zelvo.report: zelvo.stage2:file://" +
                            dir.file("action.json") + "]\n";
  EXPECT_EQ(run.out, kargs + kargs + kargs);
  std::string log = stripLogPrefixes(run.err);
  EXPECT_NE(log.find("Loading config from: file://" + dir.file("action.json") + "\n"),
            std::string::npos);
  EXPECT_NE(log.find("Warning: ignoring \"b\"=\"other\"; preserving current value \"2\"\n"),
            std::string::npos);
  EXPECT_NE(log.find("Info: \"new\"=\"n\"\n"), std::string::npos);
  EXPECT_NE(log.find("Running chain file://" + dir.file("a.json") + "\nRunning chain file://" +
                     dir.file("b.json") + "\nRunning commands\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Result: success\n"), std::string::npos);
  EXPECT_EQ(log.find("Waiting"), std::string::npos);
  EXPECT_FALSE(run.rebootWritten);
}

TEST(ClientE2E, AFileWithTwoLengthsFailsAndLeavesNothing) {
  // The file's reply announces two lengths and carries the shorter body:
  // the attempt fails, nothing is left staged and no command runs.
  testutil::ScriptedServer file(
      "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\nContent-Length: 100\r\n\r\n" +
          std::string(100, 'f'),
      "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
  testutil::LocalServer report("fault_server.py", {"--root", dir.path(), "--lifetime", "60"});
  ASSERT_TRUE(report.ok());
  writeFile(dir.file("action.json"), R"({"v1":{"files":{"f":{"url":")" + file.url("/f") +
                                         R"("}},"commands":["/bin/touch )" + dir.file("ran") +
                                         R"("]}})");
  writeFile(dir.file("cmdline"), "zelvo.stage2=file://" + dir.file("action.json") +
                                     " zelvo.report=" + report.url("/report/cl") + "\n");
  ClientRun run = runClientIsolated({"-cmdline", dir.file("cmdline"), "-retry=false"},
                                    {"TMPDIR=" + dir.file("tmp")});
  SKIP_IF_NOT_ISOLATED(run);
  const std::string cause =
      "Get \"" + file.url("/f") +
      "\": net/http: HTTP/1.x transport connection broken: http: message cannot contain "
      "multiple Content-Length headers; got [\"10240\" \"100\"]";
  const std::string log = stripLogPrefixes(run.err);
  EXPECT_NE(log.find("Download failed: " + cause + "\n"), std::string::npos) << log;
  EXPECT_EQ(testutil::readFile(dir.file("cl.message")), "error: " + cause + "\n");
  EXPECT_EQ(testutil::listDir(dir.file("tmp")), std::vector<std::string>{});
  EXPECT_FALSE(testutil::fileExists(dir.file("ran")));
  EXPECT_TRUE(run.rebootWritten);
}

TEST(ClientE2E, FailureWithoutRetryRequestsTheReboot) {
  TempDir dir;
  writeFile(dir.file("cmdline"), "zelvo.stage2=file://" + dir.file("missing.json") + "\n");
  ClientRun run = runClientIsolated({"-cmdline", dir.file("cmdline"), "-retry=false"});
  SKIP_IF_NOT_ISOLATED(run);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(stripLogPrefixes(run.err).find("Result: error: open " + dir.file("missing.json") +
                                           ": no such file or directory\n"),
            std::string::npos);
  EXPECT_TRUE(run.rebootWritten);
  EXPECT_EQ(run.sysrq, "1");
  EXPECT_EQ(run.trigger, "b");
}

TEST(ClientE2E, FailedRebootWriteEndsWithStatusOne) {
  TempDir dir;
  writeFile(dir.file("cmdline"), "quiet\n");
  ClientRun run = runClientIsolated({"-cmdline", dir.file("cmdline"), "-retry=false"},
                                    {"ZELVO_ISOLATE_NO_SYSRQ=1"});
  SKIP_IF_NOT_ISOLATED(run);
  EXPECT_EQ(run.status, 1);
  std::string log = stripLogPrefixes(run.err);
  EXPECT_NE(log.find("Result: error: Action URL key not found\n"), std::string::npos);
  EXPECT_NE(log.find("Error while writing sysrq (error: open /proc/sys/kernel/sysrq: no such "
                     "file or directory)\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(run.rebootWritten);
}

// Started with standard output and error closed, the client puts the null
// device there: its log goes nowhere, and its command finds the null
// device on 0 to 2 and nothing else of the client's.
TEST(ClientE2E, ClosedStandardDescriptorsGetTheNullDevice) {
  TempDir dir, out;
  writeFile(dir.file("action.json"),
            R"({"v1":{"commands":[["sh","-c","exec ls -l /proc/self/fd/ > \"$0\"",")" +
                dir.file("fds") + R"("]]}})");
  writeFile(dir.file("cmdline"), "zelvo.stage2=file://" + dir.file("action.json") + "\n");
  ClientRun run = testutil::runIsolated(
      out, {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&- 2>&-", testutil::clientBinary(), "-cmdline",
            dir.file("cmdline"), "-retry=false"});
  SKIP_IF_NOT_ISOLATED(run);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_FALSE(run.rebootWritten);
  // ls's own: 0 to 2 as it got them, 1 the listing, and the directory it reads.
  const std::string fds = testutil::readFile(dir.file("fds"));
  EXPECT_NE(fds.find(" 0 -> /dev/null\n"), std::string::npos) << fds;
  EXPECT_NE(fds.find(" 2 -> /dev/null\n"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("pipe:"), std::string::npos) << fds;
}

// The reboot of the real binary under a low limit on open files: what the
// commands keep open is closed before it.
TEST(ClientE2E, RebootUnderALowLimitOfOpenFiles) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  if (testutil::passedOverUnderEmulation("qemu-user needs descriptors of its own")) return;
  TempDir dir;
  writeFile(dir.file("action.json"), R"({"v1":{"commands":[["sh","-c","exit 3"]]}})");
  writeFile(dir.file("cmdline"), "zelvo.stage2=file://" + dir.file("action.json") + "\n");
  for (int limit = 4; limit <= 12; ++limit) {
    SCOPED_TRACE(limit);
    TempDir out;
    std::vector<std::string> argv = testutil::underFileLimit(limit);
    argv.insert(argv.end(),
                {testutil::clientBinary(), "-cmdline", dir.file("cmdline"), "-retry=false"});
    ClientRun run = testutil::runIsolated(out, argv);
    SKIP_IF_NOT_ISOLATED(run);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("sysrq"), std::string::npos) << run.err;
    EXPECT_EQ(run.sysrq, "1");
    EXPECT_EQ(run.trigger, "b");
  }
}

}  // namespace

namespace {

TEST(ClientE2E, FailedAttemptsAreRetriedUntilTheWindowEndsThenTheMachineReboots) {
  TempDir dir;
  writeFile(dir.file("cmdline"), "quiet\n");
  // With a pause of 100 ms and a window of 250 ms there are a few attempts
  // (how many depends on how fast each one is), then the reboot.
  TempDir out;
  std::vector<std::string> argv = testutil::clientChildCommand("pause=100,window=250", out.path());
  argv.insert(argv.end(), {"-cmdline", dir.file("cmdline"), "-dryrun"});
  ClientRun run = testutil::runIsolated(out, argv);
  SKIP_IF_NOT_ISOLATED(run);
  EXPECT_EQ(run.status, 0);
  std::string log = stripLogPrefixes(run.err);
  size_t attempts = 0, waits = 0;
  for (size_t p = log.find("Result: error: Action URL key not found\n"); p != std::string::npos;
       p = log.find("Result: error: Action URL key not found\n", p + 1)) {
    ++attempts;
  }
  for (size_t p = log.find("Waiting 1 minute before retrying...\n"); p != std::string::npos;
       p = log.find("Waiting 1 minute before retrying...\n", p + 1)) {
    ++waits;
  }
  EXPECT_GE(attempts, 2u) << log;
  EXPECT_LE(attempts, 4u) << log;
  EXPECT_EQ(waits, attempts - 1);
  EXPECT_TRUE(run.rebootWritten);
  // The last report is followed by the reboot, without a waiting line.
  EXPECT_EQ(log.substr(log.size() - 25), "Action URL key not found\n");
}

}  // namespace
