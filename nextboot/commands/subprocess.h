#pragma once

#include <string>
#include <vector>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"

namespace nextboot::commands {

// Finds `file` (no "/" in it, not empty) in the directories of PATH as it
// is now: the first candidate that exists, is not a directory and has an
// execute bit. An empty PATH entry is the current directory; with PATH
// unset or empty nothing is found. On failure the error reads
// exec: "file": executable file not found in $PATH.
Error lookPath(const std::string& file, std::string* path);

// Runs `argv` as a child process and waits for it: the program is argv[0]
// (looked up on PATH when it holds no "/"), argv[0] is passed as written,
// standard input is /dev/null, standard output and error are the caller's,
// and the environment and working directory are the process's own now.
// When `deadline` passes first, the child alone gets SIGKILL.
//
// A word with a NUL byte starts nothing: the system would cut it short.
//
// Returns none when the child exited with status 0, else the run error:
// the lookup error, "open /dev/null: reason" when the null device cannot
// be opened, "fork/exec PATH: reason" ("invalid argument" for a word with
// a NUL), "exit status N", or
// "signal: killed" and the like (with " (core dumped)" when it dumped
// core). The child is always reaped before this returns.
// How runProcess watches a child's deadline: from the one thread of the
// process that kills children whose deadlines have passed (else by
// polling), or by polling the child's state alone, as when no such thread
// can be had.
enum class ChildWatch { kThread, kPolling };
Error runProcess(const std::vector<std::string>& argv, Deadline deadline,
                 ChildWatch watch = ChildWatch::kThread);

// Closes the descriptor kept for the next commands (the null device); the
// next command opens it again. Not while a command is being started or
// waited for.
void closeKeptDescriptors();

// The description of signal `sig` ("killed", "segmentation fault", and
// "signal N" for one without a name).
std::string signalText(int sig);

// The run error for wait status `status`; none for exit status 0.
Error waitStatusError(int status);

}  // namespace nextboot::commands
