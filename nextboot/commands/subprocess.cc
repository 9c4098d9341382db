#include "nextboot/commands/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "nextboot/base/quote.h"
#include "util/fd.h"
#include "util/scope_exit.h"

extern char** environ;

namespace nextboot::commands {

namespace {

// Whether `p` is already in its cleaned form: not empty, no empty, "." or
// ".." element, no "/" at the end but for the root. Most joined PATH
// entries are, and are taken as they stand.
bool isClean(const std::string& p) {
  if (p.empty()) return false;
  size_t start = p[0] == '/' ? 1 : 0;
  if (start == p.size()) return true;  // "/"
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const size_t n = end - start;
    if (n == 0 || (n == 1 && p[start] == '.') ||
        (n == 2 && p[start] == '.' && p[start + 1] == '.')) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// The lexical clean-up of a joined path: "a//b" -> "a/b", "./ls" -> "ls",
// "/x/../y" -> "/y".
std::string cleanPath(const std::string& p) {
  if (isClean(p)) return p;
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

// Kills the children whose deadlines pass: one thread for the whole
// process, made at the first command and kept. It sleeps until the
// earliest deadline among the children it watches, so that watching one
// more child costs no system call (a pidfd per child costs a file).
class DeadlineWatch {
 public:
  // The watch; null when no thread can be had.
  static DeadlineWatch* get() {
    // Never destroyed: the thread lives as long as the process.
    static DeadlineWatch* const watch = [] {
      auto* w = new DeadlineWatch;
      try {
        std::thread([w] { w->run(); }).detach();
        return w;
      } catch (...) {
        delete w;
        return static_cast<DeadlineWatch*>(nullptr);
      }
    }();
    return watch;
  }

  void watch(pid_t pid, Deadline deadline) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      children_[pid] = deadline;
      wake = deadline < wakeAt_;
    }
    if (wake) cv_.notify_one();
  }

  // Call while the child is not yet reaped, so that its pid cannot have
  // gone to another process when it is killed.
  void forget(pid_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    children_.erase(pid);
  }

 private:
  void run() noexcept {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const Deadline now = Clock::now();
      Deadline next = Deadline::max();
      for (auto& [pid, deadline] : children_) {
        if (deadline <= now) {
          ::kill(pid, SIGKILL);
          deadline = Deadline::max();  // killed once
        } else {
          next = std::min(next, deadline);
        }
      }
      wakeAt_ = next;
      if (next == Deadline::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<pid_t, Deadline> children_;
  Deadline wakeAt_ = Deadline::max();
};

// Waits until the child has exited (not reaping it) or, when the deadline
// passes first, has been killed.
void awaitExitOrKill(pid_t pid, Deadline deadline, ChildWatch how) {
  DeadlineWatch* watch = nullptr;
  if (deadline != Deadline::max() && how == ChildWatch::kThread) watch = DeadlineWatch::get();
  if (watch != nullptr || deadline == Deadline::max()) {
    if (watch) watch->watch(pid, deadline);
    siginfo_t info = {};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    if (watch) watch->forget(pid);
    return;
  }
  // No thread: poll the child's state with short sleeps.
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

// The null device for the children's input, opened at the first command
// and kept at 3 or above (closed on exec: never handed on itself).
class NullDevice {
 public:
  static NullDevice& get() {
    static NullDevice* null = new NullDevice;  // never destroyed
    return *null;
  }
  // The descriptor; -1 with errno set when the device cannot be opened,
  // which is tried again at the next command.
  int fd() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) return fd_;
    int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (f >= 0 && f < 3) {
      int high = ::fcntl(f, F_DUPFD_CLOEXEC, 3);
      const int e = errno;
      ::close(f);
      errno = e;
      f = high;
    }
    fd_ = f;
    return fd_;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_ = -1;
};

// The signals that a child starts with at their default: SIGPIPE, which
// the client ignores, and the C library's own two (32 and 33). posix_spawn
// would leave those two ignored in the child, and sigaddset refuses them,
// so their bits are set in the set's words (bit N-1 for signal N, as the
// kernel has it).
sigset_t signalsToDefault() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  auto* words = reinterpret_cast<unsigned long*>(&set);
  constexpr int kBits = 8 * sizeof(unsigned long);
  for (int sig : {32, 33}) words[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  return set;
}

// Starts `path` with the arguments `argv` as a child process: `null` (the
// null device) as its input, the client's output and error and no other
// descriptor of the client (not a kept connection to the boot server, nor
// the ones libcurl makes for itself without close-on-exec), the process's
// environment, an empty signal mask and SIGPIPE at its default even when
// the client ignores it; it stays in the client's process group. Returns 0,
// or the errno of the failed start, a failed exec included: posix_spawn
// reports that itself.
//
// Where vfork is a fork in disguise (qemu-user), posix_spawn cannot see an
// exec error: such a start shows as a child that exited with status 127.
//
// A hand-made vfork start was 2-6 % quicker (bench/commands_bench.sh, 1000
// runs of `true` through the client: 506 against 537 us each), about 30 us
// a command, which a boot's few commands never notice; posix_spawn is kept
// for the 130 lines of signal masks and error pipes it saves.
int startChild(const char* path, char* const* argv, int null, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  if (int e = ::posix_spawn_file_actions_init(&actions)) return e;
  util::ScopeExit destroyActions([&actions] { ::posix_spawn_file_actions_destroy(&actions); });
  posix_spawnattr_t attr;
  if (int e = ::posix_spawnattr_init(&attr)) return e;
  util::ScopeExit destroyAttr([&attr] { ::posix_spawnattr_destroy(&attr); });

  sigset_t none;
  sigemptyset(&none);
  const sigset_t defaults = signalsToDefault();
  int e = ::posix_spawn_file_actions_adddup2(&actions, null, 0);
  if (!e) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!e) e = ::posix_spawnattr_setsigmask(&attr, &none);
  if (!e) e = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!e) e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!e) e = ::posix_spawn(pid, path, &actions, &attr, argv, environ);
  return e;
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
  // The input comes first: without it nothing is started.
  const int null = NullDevice::get().fd();
  if (null < 0) return systemError("open", "/dev/null", errno);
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

  pid_t pid = -1;
  if (int e = startChild(path.c_str(), args.data(), null, &pid))
    return systemError("fork/exec", path, e);

  int status = 0;
  awaitExitOrKill(pid, deadline, watch);
  if (waitForChild(pid, &status) < 0) return systemError("wait", path, errno);
  return waitStatusError(status);
}

void closeKeptDescriptors() { NullDevice::get().close(); }

}  // namespace nextboot::commands
