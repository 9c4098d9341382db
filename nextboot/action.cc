#include "nextboot/v1.h"

namespace nextboot {

Error Config::Run(const std::string&, bool, bool) { return Error("not built yet"); }
Error Config::maybeLoadChain() { return {}; }
Error Config::loadAction(const std::string&, const std::string&, bool) { return Error("not built yet"); }

}  // namespace nextboot
