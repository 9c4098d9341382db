#include "nextboot/http/client.h"

#include "nextboot/base/guard.h"
#include "nextboot/base/quote.h"
#include "nextboot/base/url_mask.h"
#include "nextboot/http/internal/connections.h"
#include "nextboot/http/internal/exchange.h"
#include "nextboot/http/internal/multi_pool.h"
#include "nextboot/http/url.h"

namespace nextboot::http {
namespace {

class Body : public Reader {
 public:
  explicit Body(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
  Error read(char* buf, size_t n, size_t* got) override {
    bool returned = false;
    Error err = guarded([&] {
      Error readErr = x_->read(buf, n, got);
      returned = true;
      return readErr;
    });
    // A read cut short by what it threw took nothing.
    if (!returned) *got = 0;
    return err;
  }

 private:
  std::unique_ptr<Exchange> x_;
};

// "Post", "Get", "Head": the method as the error texts name it.
std::string opName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = method.substr(0, 1);
  for (size_t i = 1; i < method.size(); ++i) {
    char c = method[i];
    op += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return op;
}

Error exchangeError(const std::string& op, std::string_view url, const std::string& cause) {
  return Error(op + " \"" + maskPassword(url) + "\": " + cause);
}

std::optional<std::string> findHeader(const std::vector<std::pair<std::string, std::string>>& h,
                                      std::string_view name) {
  for (const auto& [n, v] : h) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

Error sendOrThrow(const Request& req, Response* out) {
  out->body.reset();
  out->headers.clear();
  out->status = 0;
  const std::string op = opName(req.method);
  ParsedURL url;
  if (Error err = parseURL(req.url, &url)) return err;

  std::string method = req.method.empty() ? "GET" : req.method;
  bool withBody = method == "POST" || !req.body.empty();
  std::vector<std::pair<std::string, std::string>> headers = req.headers;
  for (int redirects = 0;; ++redirects) {
    if (Error cause = url.transportProblem()) {
      return exchangeError(op, url.display(), cause.text());
    }
    Hop hop{method, url, &headers, withBody ? &req.body : nullptr, req.cancel};
    auto exchange = std::make_unique<Exchange>();
    if (Error cause = exchange->start(hop, req.deadline)) {
      return exchangeError(op, url.display(), cause.text());
    }

    int status = exchange->status();
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::optional<std::string> location = findHeader(exchange->headers(), "Location");
    if (!redirect || !location || location->empty()) {
      out->status = status;
      out->url = url.display();
      out->headers = std::move(exchange->headers());
      out->body = std::make_unique<Body>(std::move(exchange));
      return {};
    }
    ParsedURL next;
    if (Error err = url.resolve(*location, &next)) {
      return exchangeError(
          op, url.display(),
          "failed to parse Location header " + quote(*location) + ": " + err.text());
    }
    // Ten requests in a row at most: the tenth redirect is not followed.
    if (redirects >= 9) return exchangeError(op, *location, "stopped after 10 redirects");
    if (status == 301 || status == 302 || status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      withBody = false;
    }
    std::erase_if(headers, [](const auto& h) { return equalFold(h.first, "Referer"); });
    if (!(url.scheme == "https" && next.scheme == "http")) {
      ParsedURL ref = url;
      ref.hasUser = ref.hasPassword = false;
      ref.fragment.clear();
      ref.rawFragment.clear();
      headers.emplace_back("Referer", ref.display());
    }
    url = std::move(next);
    // The redirect's own reply ends here; its connection serves the next hop.
  }
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  return findHeader(headers, name);
}

Error send(const Request& req, Response* out) {
  Error err = guarded([&] { return sendOrThrow(req, out); });
  // A failed exchange leaves no body behind, however it failed.
  if (err) out->body.reset();
  return err;
}

void closeIdleConnections() {
  ConnectionShare::closeAll();
  closeKeptMultis();
}

}  // namespace nextboot::http
