#include "nextboot/v1.h"

namespace nextboot {

Error Config::evaluateVars() { return Error("evaluation not built yet"); }
Error Config::evaluateEnv() { return Error("evaluation not built yet"); }
Error Config::evaluateCommands() { return Error("evaluation not built yet"); }

}  // namespace nextboot
