#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

// The connections, TLS sessions and name lookups that the exchanges of the
// process share, so that one connection per server (and per proxy) serves
// them all: an exchange takes the idle connection to its server when there
// is one, and a new connection resumes the TLS session of an earlier one.
// A connection that the server closed while it was idle is found dead and
// replaced before the request goes out; one that dies just as a request is
// sent on it, before any byte of a reply, is replaced and the request sent
// again where that is safe (exchange.h). So is one on which the server
// wrote while no reply was due (bytes beyond a reply, or a TLS alert that
// announces its close), shut down before anything is sent on it: curl
// would keep it and hand those bytes to the next exchange as its reply.
// Idle connections are closed after kIdleSeconds. Name lookups are not
// kept: each new connection looks its name up again.
namespace nextboot::http {

inline constexpr long kIdleSeconds = 90;

class ConnectionShare {
 public:
  // The share for exchanges whose certificates are checked against the
  // trust settings `trust` (the texts of SSL_CERT_FILE and SSL_CERT_DIR).
  // When they differ from those of the last call, a new share starts, so
  // that nothing checked against other settings is reused. Null when curl
  // cannot make one: the exchange then has a connection of its own.
  // Safe to call from any thread.
  static std::shared_ptr<ConnectionShare> forTrust(const std::string& trust);
  // Lets go of the current share, whose connections are closed once no
  // exchange uses it; the next exchange starts a new one.
  static void closeAll();

  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;
  // Every easy handle that uses the share is gone by then.
  ~ConnectionShare();

  // For CURLOPT_SHARE. Easy handles that use it may run on several threads.
  CURLSH* handle() const { return share_; }

  // Notes the socket of an exchange whose reply is complete: its connection
  // waits for the next exchange.
  void noteKept(curl_socket_t s);
  // Called before a request goes out on a kept connection, named by its two
  // ends as curl gives them. When the server has written to it since, the
  // socket is shut down, so that sending fails and curl sends the request
  // again on a new connection. True when that happened.
  bool dropIfWrittenTo(const char* localIp, int localPort, const char* peerIp, int peerPort);

 private:
  ConnectionShare() = default;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept;
  static void unlock(CURL*, curl_lock_data data, void* self) noexcept;

  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
  std::mutex keptMu_;
  std::map<std::string, curl_socket_t> kept_;  // by the ends of the connection
};

}  // namespace nextboot::http
