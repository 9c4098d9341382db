#include "nextboot/v1.h"

namespace nextboot {

const Error ErrActionURLKeyNotFound("Action URL key not found");
const Error ErrFileSpecURLKeyNotFound("URL key not found in file spec");

}  // namespace nextboot
