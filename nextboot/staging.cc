#include "nextboot/v1.h"

namespace nextboot {

Error Config::evaluateAndDownloadFiles(bool) { return {}; }
void Config::cleanupFiles() {}

}  // namespace nextboot
