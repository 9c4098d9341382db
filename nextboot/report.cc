#include <memory>
#include <string>
#include <string_view>

#include "nextboot/base/log.h"
#include "nextboot/base/url_mask.h"
#include "nextboot/http/post.h"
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

// `text` with the password of every URL in it masked, as maskPassword does
// for a single URL: the record holds the action and report URLs, which may
// carry credentials, and a log is no place for them.
std::string maskPasswordsIn(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    size_t start = at + 3;
    size_t end = start;
    while (end < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[end]);
      if (c <= ' ' ||
          std::string_view("/?#\"\\<>`{}|^'").find(static_cast<char>(c)) != std::string_view::npos)
        break;
      ++end;
    }
    std::string_view authority = text.substr(start, end - start);
    size_t atSign = authority.rfind('@');
    if (atSign == std::string_view::npos) continue;
    size_t colon = authority.substr(0, atSign).find(':');
    if (colon == std::string_view::npos) continue;
    out.append(text.substr(done, start + colon + 1 - done));
    out.append("***");
    done = start + atSign;
  }
  out.append(text.substr(done));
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
    logLine(maskPasswordsIn(formText(values)));
    return {};
  }
  std::unique_ptr<Reader> body;
  if (Error err = postDownload(url, values, limits().serverExchange, &body)) return err;
  // The reply's body is of no interest: dropping it closes the exchange.
  body.reset();
  return {};
}

}  // namespace nextboot
