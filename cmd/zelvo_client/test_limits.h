#pragma once

#include <string_view>

#include "cmd/zelvo_client/supervisor.h"

namespace zelvo {

// For the fault-injection build of the client only (never installed): reads
// shortened time limits from a text such as
// "exchange=2000,download=3000,command=500,pause=100,window=1000" (in
// milliseconds; names left out keep their value). Returns false on a text
// it cannot read.
bool applyTestLimits(std::string_view spec, Seams* seams);

}  // namespace zelvo
