#include <memory>

#include "nextboot/log.h"
#include "nextboot/post.h"
#include "nextboot/url_mask.h"
#include "nextboot/v1.h"

namespace nextboot {
namespace {

// The form as one log message: map[name:[v1 v2] name:[v]], names in order.
std::string formText(const FormValues& values) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, list] : values) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ' ';
      out += list[i];
    }
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace

Error Config::Report(const std::string& reportKey, FormValues& values, bool dryRun) {
  auto it = Kargs.find(reportKey);
  std::string url = it == Kargs.end() ? "" : it->second;
  logf("Reporting values using {}={}", reportKey, maskPassword(url));
  if (it == Kargs.end()) return ErrActionURLKeyNotFound;

  values["debug.config"] = {String()};
  if (dryRun) {
    logLine(formText(values));
    return {};
  }
  std::unique_ptr<Reader> body;
  if (Error err = postDownload(url, values, limits().serverExchange, &body)) return err;
  // The reply's body is of no interest: dropping it closes the exchange.
  body.reset();
  return {};
}

}  // namespace nextboot
