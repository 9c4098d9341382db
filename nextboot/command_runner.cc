/*
 * Runs the commands of a config from start to end: values are evaluated, files staged, the
 * environment overlaid, and the commands run one by one until one fails. Scope guards undo the
 * overlay and remove the files on whichever path the run ends. The order of the evaluations
 * matters, as environment values may refer to variables and staged files.
 */
#include "nextboot/command_runner.h"

#include <utility>

#include "nextboot/base/log.h"
#include "nextboot/base/quote.h"
#include "nextboot/commands/environment.h"
#include "nextboot/commands/subprocess.h"
#include "nextboot/evaluate.h"
#include "nextboot/v1.h"

namespace nextboot {

namespace {

// Runs `fn` when the scope is left, by whatever path.
template <typename Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

}  // namespace

std::string commandLogLine(const std::vector<std::string>& words) {
  std::string line = "Command: \"";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) line += "\" \"";
    line += words[i];
  }
  line += '"';
  return line;
}

Error runCommand(const std::vector<std::string>& words, Deadline deadline) {
  Error err = runProcess(words, deadline);
  if (!err) return {};
  return Error(quoteList(words) + " : " + err.text());
}

Error Config::runCommands(bool dryRun) {
  if (!V1) return {};
  if (Error err = evaluateVars()) return err;

  Error staged = evaluateAndDownloadFiles(dryRun);
  // Made before `staged` is looked at, so that a staging which failed halfway also has its files
  // removed.
  ScopeExit removeFiles([this] { cleanupFiles(); });
  if (staged) return staged;

  if (Error err = evaluateEnv()) return err;
  if (Error err = evaluateCommands()) return err;

  const EnvRecord overlay = updateCurrentEnv(V1->Env, {});
  // Guards run in reverse order of their making: the environment is put back first, then the files
  // go.
  ScopeExit restoreEnv([&overlay] { (void)updateCurrentEnv(overlay.saved, overlay.wasUnset); });

  for (const Value& entry : V1->Commands) {
    const std::vector<std::string> words = interfaceToStringArray(entry);
    if (words.empty()) continue;
    logLine(commandLogLine(words));
    if (dryRun) continue;
    if (Error err = runCommand(words, deadlineAfter(limits().command))) return err;
  }
  return {};
}

}  // namespace nextboot
