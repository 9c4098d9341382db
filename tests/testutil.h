#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Skips a test that cannot run on this machine (a program, a right or a
// name it needs is missing), except in CI (CI=true), where every test must
// run: there it fails, so that a missing install step cannot hide behind
// a skip. Use it as a statement: ZELVO_SKIP("needs root");
#define ZELVO_SKIP(why)                                                    \
  do {                                                                     \
    if (::testutil::inCI()) GTEST_FAIL() << "cannot run in CI: " << (why); \
    GTEST_SKIP() << (why);                                                 \
  } while (0)

// Helpers for tests that run real processes and use real files.
namespace testutil {

// True when the environment variable CI is "true", as in the CI run.
bool inCI();

struct ProcResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `argv` with standard input from /dev/null, capturing both outputs.
// `env` holds "NAME=value" entries laid over the test's own environment
// ("NAME" alone removes it). The process is killed after `timeoutSeconds`.
ProcResult runProcess(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {}, int timeoutSeconds = 60);

// A run of the client binary in a private mount namespace whose /proc is
// a tmpfs, so that a reboot request is harmless; `sysrq` and `trigger` hold
// what it wrote to the two sysrq files. `skipped` is set when the
// namespace cannot be made (not root): the test should then ZELVO_SKIP.
struct ClientRun : ProcResult {
  bool skipped = false;
  bool rebootWritten = false;  // both files were written
  std::string sysrq, trigger;
};
ClientRun runClientIsolated(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}, int timeoutSeconds = 60);
class TempDir;
// Runs the command `argv` in the same isolation, with `out` as the
// directory the sysrq files are copied to (and where a client child of
// clientChildCommand writes its own, see client_child.h).
ClientRun runIsolated(const TempDir& out, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {}, int timeoutSeconds = 60);

// A process that runs beside the test (a local server, a proxy), killed
// and reaped when the object goes. Its standard output is a pipe; its
// standard error goes to the test's.
class BackgroundProcess {
 public:
  // Starts `argv` (`env` as for runProcess). `started()` tells if it ran.
  explicit BackgroundProcess(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // The next line of its standard output without the newline; "" when
  // none comes within `timeoutSeconds` or the output ends.
  std::string readLine(int timeoutSeconds = 10);

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// A server started from tests/servers/: `script` is the file name and
// `args` its options; the first line it prints is its port.
struct LocalServer {
  LocalServer(const std::string& script, const std::vector<std::string>& args = {});
  bool ok() const { return port > 0; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  BackgroundProcess proc;
  int port = 0;
};

// True when `program` is found in PATH.
bool haveProgram(const std::string& program);

// The path of the client binary and of the source tree.
std::string clientBinary();
std::string sourceDir();

// The emulator that runs the programs of this build: ZELVO_EMULATOR, which
// ctest sets for a cross build run under user-mode qemu; "" when they run
// natively. A test that starts a copy of itself puts it in front.
std::string emulator();
// Under an emulator, notes on standard error that a case is passed over
// and why, and returns true; natively returns false and the case runs.
// Only for what the emulator cannot show.
bool passedOverUnderEmulation(const std::string& why);

// Runs `f` in a child process forked from this one: the text it returned,
// "exception: " and the text of what it threw, or what ended the child.
std::string inChild(const std::function<std::string()>& f);

// Run in such a child: lets its address space grow by only `room` bytes
// beyond what it holds. "" when the limit is in place, else why not.
std::string limitAddressSpace(size_t room);

// The start of an argument vector that runs the command after it with
// descriptors 0 to 2 alone (whatever the test inherited) under a limit of
// `limit` open files.
std::vector<std::string> underFileLimit(int limit);

// A new empty directory under TMPDIR or /tmp, removed with its contents
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// Names of the entries of a directory, sorted.
std::vector<std::string> listDir(const std::string& path);

// The log with the "YYYY/MM/DD HH:MM:SS " prefix taken off every line that
// has one (other lines, continuations of a message, stay as they are).
std::string stripLogPrefixes(const std::string& log);
// The same, cut into lines (without their newlines).
std::vector<std::string> logLines(const std::string& log);

}  // namespace testutil
