#include "nextboot/v1.h"

namespace nextboot {

Error Config::runCommands(bool) { return Error("command runner not built yet"); }

}  // namespace nextboot
