#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"

namespace testutil {

// odd_server.py on 127.0.0.1 for a minute, logging the requests it gets,
// for the tests of the status report. A test skips when ok() is false.
class ReportServer {
 public:
  ReportServer()
      : server_(std::make_unique<LocalServer>(
            "odd_server.py",
            std::vector<std::string>{"--lifetime", "60", "--log", dir_.file("log")})) {}
  bool ok() const { return server_->ok(); }
  int port() const { return server_->port; }
  std::string url(const std::string& path) const { return server_->url(path); }

  // The server's log of what it got, once there is one (or "" after five
  // seconds).
  std::string lastRequest() const {
    for (int i = 0; i < 100; ++i) {
      std::string log = readFile(dir_.file("log"));
      if (!log.empty()) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

 private:
  TempDir dir_;
  std::unique_ptr<LocalServer> server_;
};

}  // namespace testutil
