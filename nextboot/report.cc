#include "nextboot/v1.h"

namespace nextboot {

Error Config::Report(const std::string&, FormValues&, bool) { return Error("report not built yet"); }

}  // namespace nextboot
