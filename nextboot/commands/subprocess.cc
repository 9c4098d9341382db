#include "nextboot/commands/subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "nextboot/base/quote.h"
#include "util/fd.h"

extern char** environ;

namespace nextboot {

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

// How a child tells its parent that its exec failed: it writes its pid and
// errno to a pipe of the process, then exits with status 127. A pipe, not
// the memory that a vfork child shares with its parent: where vfork is a
// fork in disguise (under ThreadSanitizer, in emulators) the parent would
// not see what the child wrote there. The parent looks only when a child
// exited with 127, so a start that works costs nothing.
class ExecErrors {
 public:
  static ExecErrors& get() {
    static ExecErrors* errors = new ExecErrors;  // never destroyed
    return *errors;
  }
  // The end a child writes to, the pipe made at the first call; -1 when
  // there is no pipe (a child that cannot exec then just exits with 127).
  // Closed on exec.
  int writeEnd() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fds_[1] < 0 && ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    return fds_[1];
  }
  // The errno that the child `pid` reported, or 0: it exec'd, and the
  // program exited with 127 by itself.
  int take(pid_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fds_[0] < 0) return 0;
    // Reports of other threads' children wait here for those threads.
    Report r;
    while (::read(fds_[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) seen_[r.pid] = r.err;
    auto it = seen_.find(pid);
    if (it == seen_.end()) return 0;
    int err = it->second;
    seen_.erase(it);
    return err;
  }
  // Closes the pipe, when no child is being started or waited for.
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    seen_.clear();
  }

  struct Report {
    int32_t pid;
    int32_t err;
  };

 private:
  int fds_[2] = {-1, -1};
  std::mutex mu_;
  std::map<pid_t, int> seen_;
};

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// No descriptor of the client reaches a command: not a kept connection to
// the boot server, nor the ones libcurl makes for itself without
// close-on-exec. The child marks every descriptor from 3 up close-on-exec
// in its own table just before its exec: with one close_range call where
// the kernel has its flag (Linux 5.11), else one by one up to the highest
// descriptor the client has open, which the parent finds beforehand.
bool closeRangeMarks() {
  static const bool works =
      ::syscall(SYS_close_range, ~0U, ~0U, CLOSE_RANGE_CLOEXEC) == 0;  // an empty range
  return works;
}

// The highest open descriptor, for kernels without close_range's flag. Not
// inlined: its variables stay out of the function that calls vfork.
[[gnu::noinline]] int highestDescriptor() {
  int high = 2;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (struct dirent* e = ::readdir(d)) high = std::max(high, std::atoi(e->d_name));
    ::closedir(d);
  } else {
    high = static_cast<int>(std::min(::sysconf(_SC_OPEN_MAX), 65536L)) - 1;
  }
  return high;
}

// In the child: close-on-exec for 3 and up (`high` < 0: by close_range).
void markCloseOnExec(int high) {
  if (high < 0) {
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    return;
  }
  for (int fd = 3; fd <= high; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The child's side of startChild, between vfork and exec: it runs on the
// client's memory, so it only makes system calls.
[[noreturn]] void execChild(const char* path, char* const* argv, int null, const sigset_t* mask,
                            int report, int high) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  if (::dup2(null, 0) == 0) {
    markCloseOnExec(high);
    ::sigprocmask(SIG_SETMASK, mask, nullptr);
    ::execve(path, argv, environ);
  }
  ExecErrors::Report r = {static_cast<int32_t>(::getpid()), errno};
  if (report >= 0) (void)!::write(report, &r, sizeof r);
  ::_exit(127);
}

// Starts `path` with the arguments `argv` as a child process, with `null`
// (the null device) as its input, the client's output and error, the process's
// environment, an empty signal mask and SIGPIPE at its default even when
// the client ignores it. Returns 0, or the errno of a failed vfork; a
// failed exec shows as a child that exits with 127 (ExecErrors).
//
// vfork, not fork or posix_spawn: the child borrows the client's memory
// until its exec instead of a copy of the page tables, and does no more
// than the few calls above (posix_spawn would also go through every
// signal's disposition, a hundred calls, on every start). All signals are
// blocked while the child runs on the borrowed memory, so that no handler
// of the client's runs in it.
int startChild(const char* path, char* const* argv, int null, pid_t* pid) {
  const int report = ExecErrors::get().writeEnd();
  const int high = closeRangeMarks() ? -1 : highestDescriptor();
  sigset_t all, old, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (int e = ::pthread_sigmask(SIG_SETMASK, &all, &old)) return e;
  pid_t child = ::vfork();
  if (child == 0) execChild(path, argv, null, &none, report, high);
  const int e = child < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (e == 0) *pid = child;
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
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    if (int e = ExecErrors::get().take(pid)) return systemError("fork/exec", path, e);
  }
  return waitStatusError(status);
}

void closeKeptDescriptors() {
  NullDevice::get().close();
  ExecErrors::get().close();
}

}  // namespace nextboot
