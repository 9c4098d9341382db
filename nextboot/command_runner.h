#pragma once

#include <string>
#include <vector>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"

namespace nextboot {

// Runs one command (the words of a command entry) under `deadline`. A
// failure reads the quoted words, " : " and the run error:
// ["false"] : exit status 1.
Error runCommand(const std::vector<std::string>& words, Deadline deadline);

// The log line of a command: Command: "ls" "-l" "/" (words not escaped).
std::string commandLogLine(const std::vector<std::string>& words);

}  // namespace nextboot
