#include "nextboot/base/error.h"

#include <cstring>

namespace nextboot {

const std::string& Error::text() const {
  static const std::string empty;
  return text_ ? *text_ : empty;
}

std::string errnoText(int err) {
  // The C library capitalises its messages ("No such file or directory");
  // the texts that reach the report are written in lower case.
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string s;
  s.reserve(op.size() + path.size() + 40);
  s.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error(std::move(s));
}

}  // namespace nextboot
