#include "nextboot/v1.h"

namespace nextboot {

std::string Config::String() const { return "{}"; }

}  // namespace nextboot
