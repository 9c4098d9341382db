#pragma once

#include <string>
#include <vector>

// The client run as a child process of a test binary, on a platform whose
// time limits the test chooses: the fault and retry tests need minutes and
// hours to be milliseconds, and the client binary itself has no way to be
// told so.
namespace testutil {

// The start of an argument vector that runs the client inside this test
// binary (under the emulator of a cross build). `limits` shortens the time limits, as in
// "exchange=2000,download=3000,command=500,pause=100,window=1000,progress=1000"
// (milliseconds; names left out keep their value). The child's reboot
// writes "1" to `sysrqDir`/sysrq and "b" to `sysrqDir`/sysrq-trigger. The
// client's own arguments follow.
std::vector<std::string> clientChildCommand(const std::string& limits, const std::string& sysrqDir);

// For the main() of a test binary: when `argv` was made by
// clientChildCommand, runs the client and returns its exit status (2 for
// a bad limits text); otherwise returns -1.
int runClientChildIfAsked(int argc, char** argv);

}  // namespace testutil
