#include "nextboot/base/deadline.h"

namespace nextboot {

Limits& limits() {
  static Limits l;
  return l;
}

}  // namespace nextboot
