#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testutil {

// A server on 127.0.0.1 that answers every connection with the same bytes,
// written as they stand, then closes it: replies that no proper server
// would send. It waits for the request's head and body (by its
// Content-Length) first, and answers a HEAD with `headReply` when that is
// given; a raw one waits only for the first bytes of whatever comes (a TLS
// client's hello).
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string reply, std::string headReply = "", bool raw = false);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  std::string url(const std::string& path = "/x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve();
  void answer(int c);

  std::string reply_, headReply_;
  bool raw_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testutil
