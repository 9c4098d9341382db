#include "nextboot/post.h"

namespace nextboot {

Error postWithTimeout(const std::string&, const FormValues&, Clock::duration, http::Response*) {
  return Error("HTTP not built yet");
}
Error postDownload(const std::string&, const FormValues&, Clock::duration, std::unique_ptr<Reader>*) {
  return Error("HTTP not built yet");
}

}  // namespace nextboot
