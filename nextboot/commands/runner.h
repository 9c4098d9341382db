#pragma once

// The command list: its entries run one after another (this file), each a
// child process under a deadline (subprocess.h), with the configuration's
// environment laid over the process's own (environment.h).

#include <string>
#include <vector>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/base/platform.h"
#include "nextboot/json/value.h"

namespace nextboot {

// Runs the command entries in list order, each of whose words (a list
// entry's elements in their default text form) are logged as
// Command: "ls" "-l" "/" and then, unless `dryRun`, run under a deadline
// of the platform's command limit. Entries without words are skipped. The
// first failure ends the list and is returned.
Error runCommandList(Platform& platform, const std::vector<json::Value>& commands, bool dryRun);

// Runs one command (the words of a command entry) under `deadline`. A
// failure reads the quoted words, " : " and the run error:
// ["false"] : exit status 1.
Error runCommand(const std::vector<std::string>& words, Deadline deadline);

// The log line of a command: Command: "ls" "-l" "/" (words not escaped).
std::string commandLogLine(const std::vector<std::string>& words);

}  // namespace nextboot
