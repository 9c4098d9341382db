#include "nextboot/cmdline.h"

#include <string>

namespace nextboot {

StringMap parseCmdline(std::string_view text) {
  // Only spaces and newlines are stripped from the ends; tabs and carriage
  // returns are part of the words.
  size_t begin = text.find_first_not_of(" \n");
  size_t end = text.find_last_not_of(" \n");
  std::string_view rest =
      begin == std::string_view::npos ? std::string_view() : text.substr(begin, end - begin + 1);
  StringMap kargs;
  for (;;) {
    size_t sp = rest.find(' ');
    std::string_view word = rest.substr(0, sp);
    size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
      kargs[std::string(word)] = "";
    } else {
      kargs[std::string(word.substr(0, eq))] = std::string(word.substr(eq + 1));
    }
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  return kargs;
}

}  // namespace nextboot
