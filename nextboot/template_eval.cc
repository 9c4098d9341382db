#include "nextboot/v1.h"

namespace nextboot {

Error Config::evaluateAsTemplate(std::string_view text, TemplateScope, std::string* out) {
  *out = std::string(text);
  return {};
}

}  // namespace nextboot
