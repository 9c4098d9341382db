#include "cmd/zelvo_client/supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <new>

#include "nextboot/base/guard.h"
#include "nextboot/commands/subprocess.h"
#include "nextboot/http/client.h"
#include "util/fd.h"

namespace zelvo_client {
namespace {

// Made before it is needed: when memory has run out, the text of the
// error cannot count on any more of it.
const nextboot::Error kOutOfMemory("out of memory");

nextboot::Error readWholeFile(const std::string& path, std::string* out) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return nextboot::systemError("open", path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return nextboot::systemError("read", path, errno);
    }
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  *out = std::move(data);
  return {};
}

// Each step of an attempt runs guarded, so that every attempt still gets
// its result line, report and decision. Memory that ran out (a document
// too large for what the machine has left, say) fails the attempt like any
// other cause, and the next one may find it again.
const nextboot::CaughtTexts kStepTexts{.outOfMemory = &kOutOfMemory};

// Descriptors 0, 1 and 2 are the standard input, output and error of the
// client and of its commands. One left closed by whoever started the
// client would be taken by the next file it opens, a connection say: log
// lines would be sent into it and commands would inherit it. Each closed
// one gets the null device, or where there is none the root directory,
// on which every read and write fails at once.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = ::open("/dev/null", O_RDWR);
    if (got < 0) got = ::open("/", O_RDONLY | O_DIRECTORY);
    if (got < 0) return;
    if (got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

}  // namespace

int supervise(const Options& options, nextboot::Config& config, nextboot::Platform& platform) {
  std::string cmdline;
  if (nextboot::Error err = readWholeFile(options.cmdline, &cmdline)) {
    platform.log(err.text());
    return 1;
  }
  (void)config.ParseCmdline(cmdline);

  const auto deadline = platform.now() + platform.limits().retryWindow;
  nextboot::Error result;
  for (;;) {
    result = nextboot::guarded(
        [&] { return config.Run(options.action, options.addKargs, options.dryRun); }, kStepTexts);
    // The result line and the report need memory too: short of it, the
    // loop still goes on to its decision.
    if (nextboot::Error err = nextboot::guarded(
            [&] {
              std::string message = result ? "error: " + result.text() : "success";
              platform.log("Result: " + message);
              nextboot::http::FormValues values;
              values["message"] = {message};
              return config.Report(options.report, values, options.dryRun);
            },
            kStepTexts)) {
      platform.log(err.text());
    }

    // At the very instant of the deadline one more attempt follows.
    if (!options.retry || !result || platform.now() > deadline) break;
    platform.log("Waiting 1 minute before retrying...");
    platform.sleep(platform.limits().retryPause);
  }
  if (result) {
    // The reboot opens its two files one after the other: it must find a
    // descriptor free, whatever the limit on them.
    nextboot::http::closeIdleConnections();
    nextboot::commands::closeKeptDescriptors();
    platform.reboot();
  }
  return 0;
}

int clientMain(const std::vector<std::string>& args, nextboot::Platform& platform) {
  FlagResult flags = parseFlags(args);
  if (flags.exitStatus >= 0) {
    (void)util::writeAll(STDERR_FILENO, flags.output);
    return flags.exitStatus;
  }
  nextboot::Config config(platform);
  return supervise(flags.options, config, platform);
}

int runClient(int argc, char** argv, nextboot::Platform& platform) {
  fillStandardDescriptors();
  // Standard output may be a pipe whose reader has gone: a failed write is
  // then an error to live with, not the end of the client before its
  // report. Commands start with SIGPIPE at its default again.
  std::signal(SIGPIPE, SIG_IGN);
  // A boot client must get to its report and its decision: nothing thrown
  // (out of memory, say) may end it silently.
  try {
    return clientMain(std::vector<std::string>(argv, argv + argc), platform);
  } catch (const std::exception& e) {
    platform.log(std::string("fatal: ") + e.what());
  } catch (...) {
    platform.log("fatal: unknown exception");
  }
  return 1;
}

}  // namespace zelvo_client
