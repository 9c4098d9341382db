#pragma once

// The command list: its entries run one after another (this file), each a
// child process under a deadline (subprocess.h), with the configuration's
// environment laid over the process's own (environment.h).

#include <vector>

#include "nextboot/base/error.h"
#include "nextboot/base/platform.h"
#include "nextboot/json/value.h"

namespace nextboot::commands {

// Runs the command entries in list order, each of whose words (a list
// entry's elements in their default text form) are logged as
// Command: "ls" "-l" "/" (the words not escaped) and then, unless
// `dryRun`, run under a deadline of the platform's command limit. Entries
// without words are skipped. The first failure ends the list and is
// returned: the quoted words, " : " and the run error (subprocess.h),
// ["false"] : exit status 1.
Error runCommandList(Platform& platform, const std::vector<json::Value>& commands, bool dryRun);

}  // namespace nextboot::commands
