#include "nextboot/http/post.h"

#include <fmt/format.h>

#include "nextboot/http/form.h"

namespace nextboot::http {

Error postWithTimeout(const std::string& url, const FormValues& values, Clock::duration timeout,
                      Response* out) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.body = encodeForm(values);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // The deadline runs from here and goes on covering the caller's reading
  // of the body, which the response carries along.
  req.deadline = deadlineAfter(timeout);
  return send(req, out);
}

Error postDownload(const std::string& url, const FormValues& values, Clock::duration timeout,
                   std::unique_ptr<Reader>* body) {
  body->reset();
  Response resp;
  if (Error err = postWithTimeout(url, values, timeout, &resp)) return err;
  if (resp.status < 200 || resp.status > 299) {
    // Destroying the response drops the exchange with its body unread.
    return Error(fmt::format("Bad status code: got {}, expected 200 code", resp.status));
  }
  *body = std::move(resp.body);
  return {};
}

}  // namespace nextboot::http
