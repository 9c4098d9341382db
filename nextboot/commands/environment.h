#pragma once

#include "nextboot/base/string_map.h"

namespace nextboot::commands {

// What an overlay of the process environment changed: the previous value
// of each overlaid name that was set (also to the empty string), and each
// overlaid name that was not set (mapped to the empty string).
struct EnvRecord {
  StringMap saved;
  StringMap wasUnset;
};

// Removes every key of `unset` from the process environment, then sets
// every name of `set` to its value, recording each name's state before.
// Names the platform refuses (empty, holding "=" or NUL) and values
// holding NUL are passed over without error and are not recorded.
// Applying the returned record, updateCurrentEnv(r.saved, r.wasUnset),
// puts every overlaid name back as it was.
EnvRecord updateCurrentEnv(const StringMap& set, const StringMap& unset);

}  // namespace nextboot::commands
