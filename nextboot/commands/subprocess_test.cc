#include "nextboot/commands/subprocess.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "tests/testutil.h"

namespace nextboot::commands {
namespace {

using std::chrono::milliseconds;

// Sets PATH for the scope of a test.
class PathGuard {
 public:
  explicit PathGuard(const char* value) {
    // Copied at once, because the pointer from getenv may not outlive the setenv below. The flag
    // keeps an unset PATH apart from an empty one.
    if (const char* old = ::getenv("PATH")) old_ = old, had_ = true;
    if (value) {
      ::setenv("PATH", value, 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  // Runs also when a failed ASSERT returns early, so later tests see the PATH they started with.
  ~PathGuard() {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Under qemu-user the child of posix_spawn is a fork, whose exec error the
// parent never sees: such a start shows as exit status 127 there.
bool execErrorPassedOver(const std::string& want) {
  return want.starts_with("fork/exec ") && !want.ends_with(": invalid argument") &&
         testutil::passedOverUnderEmulation("qemu-user hides the error of a failed exec");
}

// The mode is set by chmod, which the umask does not alter. A failed ASSERT here leaves only this
// helper; the calling test goes on.
void writeExecutable(const std::string& path, const std::string& body, mode_t mode) {
  testutil::writeFile(path, body);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(Subprocess, RunErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  const Case cases[] = {
      {{"true"}, ""},
      {{"sh", "-c", "exit 0"}, ""},
      {{"false"}, "exit status 1"},
      {{"sh", "-c", "exit 3"}, "exit status 3"},
      {{"sh", "-c", "exit 255"}, "exit status 255"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
      {{"sh", "-c", "ulimit -c 0; kill -SEGV $$"}, "signal: segmentation fault"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
      {{"sh", "-c", "kill -34 $$"}, "signal: signal 34"},
      {{"nosuch-zelvo-cmd"}, "exec: \"nosuch-zelvo-cmd\": executable file not found in $PATH"},
      {{"/nonexistent/x"}, "fork/exec /nonexistent/x: no such file or directory"},
      {{"/etc/passwd"}, "fork/exec /etc/passwd: permission denied"},
      {{"/tmp"}, "fork/exec /tmp: permission denied"},
      {{""}, "fork/exec : no such file or directory"},
      // A NUL byte would cut a word short: nothing starts.
      {{"/bin/echo", std::string("a\0b", 3), "c"}, "fork/exec /bin/echo: invalid argument"},
      {{std::string("/bin/true\0x", 11)},
       "fork/exec " + std::string("/bin/true\0x", 11) + ": invalid argument"},
      {{std::string("true\0x", 6)}, "exec: \"true\\x00x\": executable file not found in $PATH"},
      // stdin is the null device: cat ends at once.
      {{"sh", "-c", "test \"$(cat)\" = '' && test \"$0\" = sh"}, ""},
  };
  for (const Case& c : cases) {
    // qemu-user keeps the host's first real-time signals for itself.
    if (c.want == "signal: signal 34" &&
        testutil::passedOverUnderEmulation("qemu-user cannot report a child ended by signal 34")) {
      continue;
    }
    if (execErrorPassedOver(c.want)) continue;
    EXPECT_EQ(runProcess(c.argv, Deadline::max()).text(), c.want) << c.argv[0];
  }
}

TEST(Subprocess, StatusTexts) {
  EXPECT_EQ(waitStatusError(0).text(), "");
  // The exit code sits in the second byte of a wait status: 2 << 8 is 512, read back as 2.
  EXPECT_EQ(waitStatusError(2 << 8).text(), "exit status 2");
  // The low seven bits hold the signal and 0x80 marks a core dump: 11 | 0x80 is 139.
  EXPECT_EQ(waitStatusError(SIGSEGV | 0x80).text(), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(waitStatusError(SIGABRT).text(), "signal: aborted");
  const std::pair<int, const char*> names[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGUSR1, "user defined signal 1"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGSYS, "bad system call"},
      {64, "signal 64"},
  };
  for (auto [sig, text] : names) EXPECT_EQ(signalText(sig), text) << sig;
}

void doNothing(int) {}

// What a child starts with: no signal blocked, SIGPIPE at its default
// although the client ignores it, another ignored signal still ignored, a
// handled one back at its default, the C library's own signals (32, 33) at
// their default, and the client's process group. In a
// forked child, whose signal settings the test may change.
TEST(Subprocess, SignalsAndProcessGroupOfTheChild) {
  testutil::TempDir dir;
  const std::string out = dir.file("status");
  const std::string got = testutil::inChild([&out] {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGUSR1, doNothing);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    Error err = runProcess({"sh", "-c",
                            "{ read pid comm state ppid pgrp rest < /proc/$$/stat; echo $pgrp; "
                            "grep -E '^(SigBlk|SigIgn):' /proc/$$/status; } > \"$0\"",
                            out},
                           Deadline::max());
    return err.text() + "|" + std::to_string(::getpgrp());
  });
  const std::string status = testutil::readFile(out);
  EXPECT_EQ(got, "|" + status.substr(0, status.find('\n'))) << status;
  // SIGHUP is bit 0; SIGPIPE (bit 12), SIGUSR1 (bit 9), SIGUSR2 (bit 11)
  // and 32, 33 are neither ignored nor blocked.
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  // qemu-user keeps host signals of its own ignored in what it starts.
  if (testutil::passedOverUnderEmulation("qemu-user ignores signals of its own in the child"))
    return;
  EXPECT_NE(status.find("SigIgn:\t0000000000000001\n"), std::string::npos) << status;
}

TEST(Subprocess, DeadlineKillsTheChild) {
  // Both ways of watching must give the same results.
  for (ChildWatch watch : {ChildWatch::kThread, ChildWatch::kPolling}) {
    const bool thread = watch == ChildWatch::kThread;
    auto start = std::chrono::steady_clock::now();
    Error err = runProcess({"sleep", "30"}, deadlineAfter(milliseconds(200)), watch);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.text(), "signal: killed") << thread;
    // The lower bound leaves 10 ms of slack under the 200 ms deadline; the upper one is far below
    // the 30 s sleep, so only a kill can meet it.
    EXPECT_GE(took, milliseconds(190)) << thread;
    EXPECT_LT(took, milliseconds(5000)) << thread;
    // A deadline already passed still starts the child, then kills it.
    EXPECT_EQ(runProcess({"sleep", "30"}, deadlineAfter(milliseconds(0)), watch).text(),
              "signal: killed");
    // A child that ends in time is not touched, and its end is seen at once.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        runProcess({"sh", "-c", "exit 4"}, deadlineAfter(std::chrono::hours(2)), watch).text(),
        "exit status 4");
    // With a deadline two hours away, a quick return shows that the wait ends with the child.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000)) << thread;
  }
}

TEST(Subprocess, PathLookup) {
  testutil::TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b"), empty = dir.file("empty");
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((a + "/tool").c_str(), 0755), 0);          // a directory: passed over
  writeExecutable(a + "/plain", "#!/bin/sh\nexit 7\n", 0644);  // no execute bit: passed over
  writeExecutable(b + "/tool", "#!/bin/sh\nexit 5\n", 0755);
  writeExecutable(b + "/plain", "#!/bin/sh\nexit 6\n", 0500);
  // Any execute bit counts for the lookup, even one the caller cannot use.
  writeExecutable(b + "/others", "#!/bin/sh\nexit 8\n", 0601);
  writeExecutable(b + "/noshebang", "exit 0\n", 0755);

  {
    PathGuard p((a + ":" + b).c_str());
    std::string found;
    ASSERT_FALSE(lookPath("tool", &found));
    EXPECT_EQ(found, b + "/tool");
    EXPECT_EQ(runProcess({"tool"}, Deadline::max()).text(), "exit status 5");
    EXPECT_EQ(runProcess({"plain"}, Deadline::max()).text(), "exit status 6");
    ASSERT_FALSE(lookPath("others", &found));
    EXPECT_EQ(found, b + "/others");
    // Found, but the kernel will not run it; the error names the path.
    const std::string noExec = "fork/exec " + b + "/noshebang: exec format error";
    if (!execErrorPassedOver(noExec)) {
      EXPECT_EQ(runProcess({"noshebang"}, Deadline::max()).text(), noExec);
    }
    EXPECT_EQ(runProcess({"true"}, Deadline::max()).text(),
              "exec: \"true\": executable file not found in $PATH");
    // The path found is the one named when a later word holds a NUL.
    EXPECT_EQ(runProcess({"tool", std::string("x\0", 2)}, Deadline::max()).text(),
              "fork/exec " + b + "/tool: invalid argument");
  }
  {
    PathGuard p((b + "/..//b/:/bin").c_str());
    std::string found;
    ASSERT_FALSE(lookPath("tool", &found));
    EXPECT_EQ(found, b + "/tool");
  }
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    PathGuard p(path);
    std::string found;
    EXPECT_EQ(lookPath("sh", &found).text(), "exec: \"sh\": executable file not found in $PATH");
    // A word with a slash is not looked up.
    EXPECT_EQ(runProcess({b + "/tool"}, Deadline::max()).text(), "exit status 5");
  }
  {
    // An empty entry is the current directory.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(b.c_str()), 0);
    PathGuard p((empty + "::" + a).c_str());
    std::string found;
    Error err = lookPath("tool", &found);
    Error run = runProcess({"tool"}, Deadline::max());
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_FALSE(err);
    EXPECT_EQ(found, "tool");
    EXPECT_EQ(run.text(), "exit status 5");
  }
}

// With no /dev/null, nothing starts: the input is opened before anything
// but the lookup. Run in a child process with a mount namespace of its own,
// whose /dev is an empty tmpfs; once /dev/null is back, commands run again.
TEST(Subprocess, NoNullDeviceFailsBeforeTheStart) {
  if (::geteuid() != 0) ZELVO_SKIP("a mount namespace needs root");
  const std::vector<std::vector<std::string>> commands = {
      {"/bin/echo", "hi"},
      {"zelvo-no-such-program"},
      {"/bin/sh", "-c", std::string("a\0b", 3)},
      {"/nonexistent/x"},
  };
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("zelvo-dev", "/dev", "tmpfs", 0, "size=16k") != 0) {
      out = "skip";
    } else {
      closeKeptDescriptors();  // the null device this process may hold already
      for (const auto& argv : commands) out += runProcess(argv, Deadline::max()).text() + "\n";
      ::umount2("/dev", MNT_DETACH);
      out += runProcess({"sh", "-c", "test \"$(cat)\" = ''"}, Deadline::max()).text() + "\n";
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (got == "skip") ZELVO_SKIP("no private mount namespace here");
  EXPECT_EQ(got,
            "open /dev/null: no such file or directory\n"
            "exec: \"zelvo-no-such-program\": executable file not found in $PATH\n"
            "open /dev/null: no such file or directory\n"
            "open /dev/null: no such file or directory\n"
            "\n");
}

}  // namespace
}  // namespace nextboot::commands
