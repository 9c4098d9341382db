// Sequential action POST + report POST round trips through the client's own
// HTTP layer, printing the per-request latency. Driven by bench/http_bench.sh.
//
//   http_roundtrip ACTION_URL REPORT_URL N
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "nextboot/http/post.h"

namespace {

using nextboot::Clock;

// Takes the samples by value so that sorting leaves the caller's vector alone. The indexes round
// down: with 10 samples the median is us[5], the upper of the middle pair, and p90 is us[9], the
// largest. An empty vector would be indexed out of bounds, so at least one sample is required.
void summary(const char* label, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf("%-34s median %7.0f us  p90 %7.0f us  mean %7.0f us\n", label, us[us.size() / 2],
              us[us.size() * 9 / 10], sum / static_cast<double>(us.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: http_roundtrip ACTION_URL REPORT_URL N\n");
    return 2;
  }
  std::string actionURL = argv[1], reportURL = argv[2];
  int n = std::max(1, std::atoi(argv[3]));
  std::string config(2000, 'c');  // about the size of a rendered record
  std::vector<double> action, report;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    std::unique_ptr<nextboot::Reader> body;
    if (nextboot::Error err =
            nextboot::http::postDownload(actionURL, {}, std::chrono::minutes(10), &body)) {
      std::fprintf(stderr, "action: %s\n", err.text().c_str());
      return 1;
    }
    char buf[32768];
    size_t got = 0;
    while (!body->read(buf, sizeof buf, &got) && got > 0) {
    }
    body.reset();
    auto t1 = Clock::now();
    nextboot::http::FormValues values = {{"message", {"success"}}, {"debug.config", {config}}};
    if (nextboot::Error err =
            nextboot::http::postDownload(reportURL, values, std::chrono::minutes(10), &body)) {
      std::fprintf(stderr, "report: %s\n", err.text().c_str());
      return 1;
    }
    body.reset();
    auto t2 = Clock::now();
    action.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    report.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  summary("zelvo http: action POST + body", action);
  summary("zelvo http: report POST", report);
  return 0;
}
