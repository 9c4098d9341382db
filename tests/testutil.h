#pragma once

#include <string>
#include <vector>

// Helpers for tests that run real processes and use real files.
namespace testutil {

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
// namespace cannot be made (not root): the test should then skip.
struct ClientRun : ProcResult {
  bool skipped = false;
  bool rebootWritten = false;  // both files were written
  std::string sysrq, trigger;
};
ClientRun runClientIsolated(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}, int timeoutSeconds = 60);

// The path of the client binary and of the source tree.
std::string clientBinary();
std::string sourceDir();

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

}  // namespace testutil
