/*
 * Both functions return a fixed error at once and leave the output pointers untouched.
 */
#include "nextboot/download.h"

namespace nextboot {

Error fileDownload(const std::string&, const std::string&, const FileSpec*, Clock::duration) {
  return Error("downloads not built yet");
}
Error getDownload(const std::string&, Clock::duration, int*, std::string*) {
  return Error("downloads not built yet");
}

}  // namespace nextboot
