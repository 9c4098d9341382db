#include "cmd/zelvo_client/supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "cmd/zelvo_client/reboot.h"
#include "nextboot/base/log.h"

namespace zelvo {
namespace {

nextboot::Error readWholeFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nextboot::systemError("open", path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return nextboot::systemError("read", path, err);
    }
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  *out = std::move(data);
  return {};
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = ::write(fd, s.data() + off, s.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(w);
  }
}

// Runs `step`, turning anything thrown (out of memory, say) into its error,
// so that every attempt still gets its result line, report and decision.
template <typename F>
nextboot::Error guarded(F step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return nextboot::Error(e.what());
  } catch (...) {
    return nextboot::Error("unknown failure");
  }
}

}  // namespace

int supervise(const Options& options, nextboot::Config& config, const Seams& seams) {
  std::string cmdline;
  if (nextboot::Error err = readWholeFile(options.cmdline, &cmdline)) {
    nextboot::logLine(err.text());
    return 1;
  }
  (void)config.ParseCmdline(cmdline);

  const auto deadline = seams.now() + seams.retryWindow;
  nextboot::Error result;
  for (;;) {
    result = guarded([&] { return config.Run(options.action, options.addKargs, options.dryRun); });
    std::string message = result ? "error: " + result.text() : "success";
    nextboot::logLine("Result: " + message);

    nextboot::FormValues values;
    values["message"] = {message};
    if (nextboot::Error err =
            guarded([&] { return config.Report(options.report, values, options.dryRun); })) {
      nextboot::logLine(err.text());
    }

    // At the very instant of the deadline one more attempt follows.
    if (!options.retry || !result || seams.now() > deadline) break;
    nextboot::logLine("Waiting 1 minute before retrying...");
    if (seams.sleep) {
      seams.sleep(seams.retryPause);
    } else {
      std::this_thread::sleep_for(seams.retryPause);
    }
  }
  if (result) {
    if (seams.reboot) {
      seams.reboot();
    } else {
      forceReboot(SysrqPaths{});
    }
  }
  return 0;
}

int clientMain(const std::vector<std::string>& args, const Seams& seams) {
  FlagResult flags = parseFlags(args);
  if (flags.exitStatus >= 0) {
    writeAll(STDERR_FILENO, flags.output);
    return flags.exitStatus;
  }
  nextboot::Config config;
  return supervise(flags.options, config, seams);
}

}  // namespace zelvo
