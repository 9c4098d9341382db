/*
 * Starts child processes for tests, collects what they print, and handles the temporary files and
 * log text around them. Commands get an environment merged before the fork, and their output
 * returns through pipes that are read against a deadline. An isolated run wraps its command in a
 * script and then turns the files found in the output directory into result fields. Background
 * processes and temporary directories belong to objects whose destructors clean up. Setup failures
 * surface differently from helper to helper: as an exception, a text, an empty result or an object
 * that has not started.
 */
#include "tests/testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "util/fd.h"

extern char** environ;

namespace testutil {

bool inCI() {
  // Just the exact value "true" counts; "1" or "TRUE" is treated like an unset variable.
  const char* ci = getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string clientBinary() { return ZELVO_BINARY; }
std::string sourceDir() { return ZELVO_SOURCE_DIR; }

std::string emulator() {
  const char* e = std::getenv("ZELVO_EMULATOR");
  return e ? e : "";
}

bool passedOverUnderEmulation(const std::string& why) {
  if (emulator().empty()) return false;
  std::fprintf(stderr, "[ EMULATED ] a case is passed over: %s\n", why.c_str());
  return true;
}

namespace {

// The test's environment with `env` laid over it ("NAME=value" sets,
// "NAME" alone removes), as "NAME=value" strings.
std::vector<std::string> childEnvironment(const std::vector<std::string>& env) {
  // Keyed by name, so a later entry replaces an earlier one and the child gets no duplicates.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    size_t eq = s.find('=');
    vars[s.substr(0, eq)] = eq == std::string::npos ? "" : s.substr(eq + 1);
  }
  for (const std::string& s : env) {
    size_t eq = s.find('=');
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" sets A to "b=c", "A=" sets
    // it to empty, and "A" removes it.
    if (eq == std::string::npos) {
      vars.erase(s);
    } else {
      vars[s.substr(0, eq)] = s.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// NULL-terminated pointers into `strings`, for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  // The pointers lead into the strings' own buffers, so `strings` must stay alive and unchanged
  // until the exec.
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      int timeoutSeconds) {
  // Everything that allocates is done before the fork, which leaves the child with little more
  // than system calls before its exec.
  std::vector<std::string> envStrings = childEnvironment(env);
  std::vector<std::string> argvCopy = argv;
  std::vector<char*> envp = pointers(envStrings), args = pointers(argvCopy);

  int outPipe[2], errPipe[2];
  // Close-on-exec removes the original pipe ends from the new program; the copies dup2 makes at 1
  // and 2 do not carry the flag and survive.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // execve does not search PATH, so argv[0] must be a path. If it fails, the child leaves with
    // 127 through _exit, which does not flush stdio buffers copied from the test.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end open, its own reads would never reach end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  ProcResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // Past the deadline the child is killed once, and the next poll gets a full second for
    // remaining output. Later rounds have a negative `left`, which the clamp below turns into 1
    // ms, since poll takes a negative timeout as endless.
    if (left <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
      left = 1000;
    }
    int n = poll(fds, 2, static_cast<int>(std::max<long>(left, 1)));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // A hangup must lead to a read too, because only the read's 0 closes the descriptor and
      // counts it off. poll ignores entries whose fd is -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
    // A descendant that survived the kill may still hold a pipe open, so silence after the kill
    // ends the loop instead of end of file.
    if (killed && n == 0) break;
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

ClientRun runClientIsolated(const std::vector<std::string>& args,
                            const std::vector<std::string>& env, int timeoutSeconds) {
  // Lives until the result has been built, so the files are read before the directory goes.
  TempDir out;
  std::vector<std::string> argv = {clientBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runIsolated(out, argv, env, timeoutSeconds);
}

ClientRun runIsolated(const TempDir& out, const std::vector<std::string>& command,
                      const std::vector<std::string>& env, int timeoutSeconds) {
  std::vector<std::string> argv = {sourceDir() + "/tests/isolate.sh", out.path()};
  argv.insert(argv.end(), command.begin(), command.end());
  ClientRun run;
  // Assigns just the ProcResult part; the fields ClientRun adds keep their defaults until set
  // below.
  static_cast<ProcResult&>(run) = runProcess(argv, env, timeoutSeconds);
  if (run.status == 77) run.skipped = true;
  if (fileExists(out.file("sysrq"))) run.sysrq = readFile(out.file("sysrq"));
  if (fileExists(out.file("sysrq-trigger"))) run.trigger = readFile(out.file("sysrq-trigger"));
  // Presence decides here, not content: an empty file counts as written.
  run.rebootWritten = fileExists(out.file("sysrq")) && fileExists(out.file("sysrq-trigger"));
  return run;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env) {
  std::vector<std::string> envStrings = childEnvironment(env);
  std::vector<std::string> argvCopy = argv;
  std::vector<char*> envp = pointers(envStrings), args = pointers(argvCopy);
  int outPipe[2];
  // Returning early leaves pid_ and out_ at -1, so started() is false and readLine() gives "" at
  // once.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    // The new group takes the child's pid as its id, which lets the destructor signal descendants
    // as well.
    setpgid(0, 0);
    // Looks argv[0] up in the PATH of the test, not in the one from `env`. A failed exec comes
    // after the fork, so started() is still true and the failure shows as output that ends.
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    return;
  }
  pid_ = pid;
  out_ = outPipe[0];
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);  // its own process group: children go too
    // Reaches a child that has not yet got to setpgid, when no group with its id exists.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

std::string BackgroundProcess::readLine(int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (out_ >= 0) {
    // One read can bring several lines: "8080\nready\n" returns "8080" and keeps "ready\n" for the
    // next call. A partial line also stays buffered when time runs out.
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return "";
    struct pollfd p = {out_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    char buf[4096];
    ssize_t got = read(out_, buf, sizeof buf);
    if (got <= 0) return "";
    buffered_.append(buf, static_cast<size_t>(got));
  }
  return "";
}

LocalServer::LocalServer(const std::string& script, const std::vector<std::string>& args)
    : proc([&] {
        std::vector<std::string> argv = {"python3", sourceDir() + "/tests/servers/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      }()) {
  // Waits up to 20 seconds for the port. With no line, atoi turns "" into 0 and ok() is false.
  if (proc.started()) port = std::atoi(proc.readLine(20).c_str());
}

bool haveProgram(const std::string& program) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir =
        p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // Empty PATH elements are skipped and do not stand for the current directory.
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

TempDir::TempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelvo-test.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's writable buffer; the length stays
  // the same.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {
void removeTree(const std::string& path) {
  struct stat st;
  // lstat keeps a symbolic link from being followed: the link itself is unlinked and its target is
  // left alone.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken rights off the directory; without them its entries could not be listed
    // or removed. The entries go first because rmdir needs an empty directory.
    chmod(path.c_str(), 0700);
    for (const std::string& name : listDir(path)) removeTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}
}  // namespace

TempDir::~TempDir() { removeTree(path_); }

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives "", just like an empty one; fileExists() tells a missing one
// apart.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  // Because of lstat, a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir promises no order, so sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string stripLogPrefixes(const std::string& log) {
  // "YYYY/MM/DD HH:MM:SS " at the start of a line.
  auto isPrefix = [&](size_t at) {
    static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    // `at` never exceeds the size here, so the unsigned subtraction cannot wrap.
    if (log.size() - at < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      char c = log[at + i];
      if (shape[i] == 'd' ? !(c >= '0' && c <= '9') : c != shape[i]) return false;
    }
    return true;
  };
  std::string out;
  out.reserve(log.size());
  for (size_t at = 0; at < log.size();) {
    // 20 is the length of `shape` and must change with it. `at` is at a line start here, so a
    // timestamp further into a line is kept.
    if (isPrefix(at)) at += 20;
    size_t nl = log.find('\n', at);
    size_t end = nl == std::string::npos ? log.size() : nl + 1;
    out.append(log, at, end - at);
    at = end;
  }
  return out;
}

std::vector<std::string> logLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(stripLogPrefixes(log));
  // A closing newline adds no empty line, but blank lines inside stay: "a\n\nb\n" gives "a", ""
  // and "b".
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string inChild(const std::function<std::string()>& f) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    try {
      result = f();
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
    }
    (void)util::writeAll(fds[1], result);
    _exit(0);
  }
  // Needed for the read loop to end. Reading comes before waitpid because a child with more text
  // than the pipe holds would block until somebody reads.
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return "fork failed";
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return got;
}

std::string limitAddressSpace(size_t room) {
  unsigned long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (!statm) return "cannot read /proc/self/statm";
  const bool read = fscanf(statm, "%lu", &pages) == 1;
  fclose(statm);
  if (!read) return "cannot read /proc/self/statm";
  // The first statm field is the total size in pages: 1000 pages of 4096 bytes plus a `room` of
  // 1048576 give 5144576. The hard limit drops too, so an unprivileged process cannot raise it
  // again.
  rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
  rlimit as{limit, limit};
  if (setrlimit(RLIMIT_AS, &as) != 0) return "setrlimit failed";
  return "";
}

std::vector<std::string> underFileLimit(int limit) {
  // Python sees `limit` as argv[1] and the appended command from argv[2] on. That command must
  // start with a path, since os.execv does not search PATH.
  return {"python3", "-c",
          "import os, resource, sys\n"
          "n = int(sys.argv[1])\n"
          "os.closerange(3, 1 << 20)\n"
          "resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))\n"
          "os.execv(sys.argv[2], sys.argv[2:])\n",
          std::to_string(limit)};
}

}  // namespace testutil
