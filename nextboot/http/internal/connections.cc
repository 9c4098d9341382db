#include "nextboot/http/internal/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace nextboot::http {

namespace {

// The share that new exchanges take, and the trust settings it was made for.
struct Current {
  std::mutex mu;
  std::shared_ptr<ConnectionShare> share;
  std::string trust;
};

// Never destroyed: connections still open when the process ends are closed
// by the kernel, not by code that may run after OpenSSL's own clean-up at
// exit.
Current& current() {
  static auto* c = new Current;
  return *c;
}

}  // namespace

void ConnectionShare::closeAll() {
  std::shared_ptr<ConnectionShare> old;
  std::lock_guard<std::mutex> lock(current().mu);
  old.swap(current().share);
  current().trust.clear();
}

std::shared_ptr<ConnectionShare> ConnectionShare::forTrust(const std::string& trust) {
  Current& c = current();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.share && c.trust == trust) return c.share;

  std::shared_ptr<ConnectionShare> made(new ConnectionShare());
  made->share_ = curl_share_init();
  if (made->share_ == nullptr) return nullptr;
  CURLSH* s = made->share_;
  bool ok = curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_USERDATA, made.get()) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!ok) return nullptr;
  // The share of the old settings lives on while exchanges still use it.
  c.share = made;
  c.trust = trust;
  return made;
}

namespace {

// "LOCAL_IP:PORT-PEER_IP:PORT", the ends written as curl writes them.
std::string endsKey(const char* localIp, int localPort, const char* peerIp, int peerPort) {
  return std::string(localIp) + ":" + std::to_string(localPort) + "-" + peerIp + ":" +
         std::to_string(peerPort);
}

bool addressText(const sockaddr_storage& a, std::string* ip, int* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    if (!inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf)) return false;
    *port = ntohs(in.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (!inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf)) return false;
    *port = ntohs(in6.sin6_port);
  } else {
    return false;
  }
  *ip = buf;
  return true;
}

// The key of the connection on socket `s` as it is now, or "".
std::string socketKey(curl_socket_t s) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
    return "";
  }
  std::string lip, pip;
  int lport = 0, pport = 0;
  if (!addressText(local, &lip, &lport) || !addressText(peer, &pip, &pport)) return "";
  return endsKey(lip.c_str(), lport, pip.c_str(), pport);
}

// Connections noted and never asked about again (closed by curl since)
// are forgotten beyond this many.
constexpr size_t kMaxKept = 64;

}  // namespace

void ConnectionShare::noteKept(curl_socket_t s) {
  std::string key = socketKey(s);
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(keptMu_);
  if (kept_.size() >= kMaxKept) kept_.clear();
  kept_[key] = s;
}

bool ConnectionShare::dropIfWrittenTo(const char* localIp, int localPort, const char* peerIp,
                                      int peerPort) {
  if (localIp == nullptr || peerIp == nullptr) return false;
  const std::string key = endsKey(localIp, localPort, peerIp, peerPort);
  curl_socket_t s = CURL_SOCKET_BAD;
  {
    std::lock_guard<std::mutex> lock(keptMu_);
    auto it = kept_.find(key);
    if (it == kept_.end()) return false;
    s = it->second;
    kept_.erase(it);
  }
  // The descriptor may have gone to another connection since it was noted.
  if (socketKey(s) != key) return false;
  char c;
  if (::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
  ::shutdown(s, SHUT_RDWR);
  return true;
}

ConnectionShare::~ConnectionShare() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void ConnectionShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) {
    static_cast<ConnectionShare*>(self)->locks_[data].lock();
  }
}

void ConnectionShare::unlock(CURL*, curl_lock_data data, void* self) noexcept {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) {
    static_cast<ConnectionShare*>(self)->locks_[data].unlock();
  }
}

}  // namespace nextboot::http
