#include "nextboot/command_runner.h"

#include <utility>

#include "nextboot/base/quote.h"
#include "nextboot/commands/environment.h"
#include "nextboot/commands/subprocess.h"
#include "nextboot/evaluate.h"
#include "nextboot/v1.h"
#include "util/scope_exit.h"

namespace nextboot {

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
  util::ScopeExit removeFiles([this] { cleanupFiles(); });
  if (staged) return staged;

  if (Error err = evaluateEnv()) return err;
  if (Error err = evaluateCommands()) return err;

  const EnvRecord overlay = updateCurrentEnv(V1->Env, {});
  util::ScopeExit restoreEnv(
      [&overlay] { (void)updateCurrentEnv(overlay.saved, overlay.wasUnset); });

  for (const Value& entry : V1->Commands) {
    const std::vector<std::string> words = interfaceToStringArray(entry);
    if (words.empty()) continue;
    platform().log(commandLogLine(words));
    if (dryRun) continue;
    if (Error err = runCommand(words, deadlineAfter(platform().limits().command))) return err;
  }
  return {};
}

}  // namespace nextboot
