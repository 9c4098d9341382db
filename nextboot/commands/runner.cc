#include "nextboot/commands/runner.h"

#include "nextboot/base/quote.h"
#include "nextboot/commands/subprocess.h"
#include "nextboot/evaluate/evaluate.h"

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

Error runCommandList(Platform& platform, const std::vector<json::Value>& commands, bool dryRun) {
  for (const json::Value& entry : commands) {
    const std::vector<std::string> words = evaluate::interfaceToStringArray(entry);
    if (words.empty()) continue;
    platform.log(commandLogLine(words));
    if (dryRun) continue;
    if (Error err = runCommand(words, deadlineAfter(platform.limits().command))) return err;
  }
  return {};
}

}  // namespace nextboot
