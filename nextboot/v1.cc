#include "nextboot/v1.h"

#include <string>

namespace nextboot {

const Error ErrActionURLKeyNotFound("Action URL key not found");
const Error ErrFileSpecURLKeyNotFound("URL key not found in file spec");

Error documentTooLarge() {
  static const Error tooLarge("configuration document larger than " +
                              std::to_string(kMaxDocumentBytes) + " bytes");
  return tooLarge;
}

}  // namespace nextboot
