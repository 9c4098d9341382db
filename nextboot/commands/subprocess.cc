#include "nextboot/commands/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "nextboot/base/quote.h"
#include "util/fd.h"

extern char** environ;

namespace nextboot {

namespace {

// The lexical clean-up of a joined path: "a//b" -> "a/b", "./ls" -> "ls",
// "/x/../y" -> "/y".
std::string cleanPath(const std::string& p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool isExecutableFile(const std::string& path) {
  // The system sees a name only up to its first NUL: such a name is no file.
  if (hasNul(path)) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

pid_t waitForChild(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Milliseconds until `deadline`, rounded up so that a poll never wakes
// just short of it; -1 for no deadline.
int remainingMillis(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until the child has exited or the deadline has passed, in which
// case the child gets SIGKILL. The child is not reaped here.
void awaitExitOrKill(pid_t pid, Deadline deadline, ChildWatch watch) {
  const long pidfd = watch == ChildWatch::kPolling ? -1 : ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    util::UniqueFd fd(static_cast<int>(pidfd));
    for (;;) {
      const int timeout = remainingMillis(deadline);
      if (timeout == 0) break;
      struct pollfd p = {fd.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r > 0) return;
      if (r < 0 && errno != EINTR) break;  // cannot watch: fall back below
    }
    if (remainingMillis(deadline) == 0) {
      ::kill(pid, SIGKILL);
      return;
    }
  }
  // No pidfd (older kernels): poll the child's state with short sleeps.
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return;
    }
    const int timeout = remainingMillis(deadline);
    if (timeout == 0) {
      ::kill(pid, SIGKILL);
      return;
    }
    auto sleep = step;
    if (timeout > 0 && std::chrono::milliseconds(timeout) < sleep)
      sleep = std::chrono::milliseconds(timeout);
    std::this_thread::sleep_for(sleep);
    if (step < std::chrono::milliseconds(50)) step *= 2;
  }
}

}  // namespace

std::string signalText(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(sizeof kNames / sizeof kNames[0])) return kNames[sig];
  return "signal " + std::to_string(sig);
}

Error waitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(std::move(text));
  }
  return Error("exit status " + std::to_string(status));
}

Error lookPath(const std::string& file, std::string* path) {
  const char* env = ::getenv("PATH");
  if (env && *env) {
    const std::string dirs = env;
    size_t i = 0;
    while (i <= dirs.size()) {
      size_t j = dirs.find(':', i);
      if (j == std::string::npos) j = dirs.size();
      std::string dir = dirs.substr(i, j - i);
      i = j + 1;
      std::string candidate = cleanPath((dir.empty() ? std::string(".") : dir) + "/" + file);
      if (isExecutableFile(candidate)) {
        *path = std::move(candidate);
        return {};
      }
    }
  }
  return Error("exec: " + quote(file) + ": executable file not found in $PATH");
}

Error runProcess(const std::vector<std::string>& argv, Deadline deadline, ChildWatch watch) {
  if (argv.empty()) return Error("exec: no command");
  std::string path = argv[0];
  if (!path.empty() && path.find('/') == std::string::npos) {
    if (Error err = lookPath(argv[0], &path)) return err;
  }
  // The system takes each word only up to its first NUL: cut short, a word
  // would start another command than the one written.
  if (hasNul(path)) return systemError("fork/exec", path, EINVAL);
  for (const std::string& a : argv) {
    if (hasNul(a)) return systemError("fork/exec", path, EINVAL);
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // posix_spawn starts the child with a shared-memory clone, far cheaper
  // than fork for a process of our size, and hands back the exec error.
  // The child gets the null device as input, an empty signal mask and
  // SIGPIPE at its default even when the client ignores it.
  posix_spawn_file_actions_t actions;
  if (int e = ::posix_spawn_file_actions_init(&actions)) return systemError("fork/exec", path, e);
  posix_spawnattr_t attr;
  if (int e = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return systemError("fork/exec", path, e);
  }
  sigset_t emptyMask, defaults;
  sigemptyset(&emptyMask);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int e = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!e) e = ::posix_spawnattr_setsigmask(&attr, &emptyMask);
  if (!e) e = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!e) e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (!e) e = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (e) return systemError("fork/exec", path, e);

  int status = 0;
  awaitExitOrKill(pid, deadline, watch);
  if (waitForChild(pid, &status) < 0) return systemError("wait", path, errno);
  return waitStatusError(status);
}

}  // namespace nextboot
