#include "nextboot/retrieval/report.h"

#include <memory>

#include "nextboot/base/map_text.h"
#include "nextboot/base/reader.h"
#include "nextboot/base/url_mask.h"
#include "nextboot/http/post.h"

namespace nextboot::retrieval {

namespace {

// `values` as the dry run logs them before masking: map[name:[v1 v2]
// name:[v]], names in order.
std::string formText(const http::FormValues& values) {
  std::string out;
  appendMapText(out, values, [](std::string& text, const std::vector<std::string>& list) {
    text += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) text += ' ';
      text += list[i];
    }
    text += ']';
  });
  return out;
}

}  // namespace

Error sendReport(Platform& platform, const std::string& url, const http::FormValues& values,
                 Clock::duration timeout, bool dryRun) {
  if (dryRun) {
    // The record holds the action and report URLs, which may carry
    // credentials, and a log is no place for them.
    platform.log(maskPasswordsIn(formText(values)));
    return {};
  }
  std::unique_ptr<Reader> body;
  if (Error err = http::postDownload(url, values, timeout, &body)) return err;
  // The reply's body is of no interest: dropping it closes the exchange.
  body.reset();
  return {};
}

}  // namespace nextboot::retrieval
