/*
 * Binds a loopback listener and runs one background thread that takes connections one at a time,
 * reads the request and sends a fixed reply. The constructor starts the thread only once the port
 * is known; the destructor raises stop_, which the accept loop checks between connections.
 */
#include "tests/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testutil {

ScriptedServer::ScriptedServer(std::string reply, std::string headReply, bool raw)
    : reply_(std::move(reply)), headReply_(std::move(headReply)), raw_(raw) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // port_ is still 0 here, so ok() reports false.
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  // Joining before the close keeps serve() from polling a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void ScriptedServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    answer(c);
    ::close(c);
  }
}

void ScriptedServer::answer(int c) {
  // Limits each recv to two seconds, so a silent client cannot block the destructor's join
  // forever.
  timeval tv{2, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[4096];
  size_t end = std::string::npos;
  while (end == std::string::npos && in.size() < (1u << 20)) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (raw_) break;
    end = in.find("\r\n\r\n");
  }
  size_t want = 0;
  size_t at = in.find("Content-Length: ");
  if (at != std::string::npos && at < end) want = std::stoul(in.substr(at + 16));
  // With the blank line at 100 and a length of 5, this reads until 109 bytes are in.
  while (end != std::string::npos && in.size() < end + 4 + want) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  const std::string& reply = !headReply_.empty() && in.starts_with("HEAD ") ? headReply_ : reply_;
  size_t off = 0;
  while (off < reply.size()) {
    // MSG_NOSIGNAL makes a vanished client an error instead of a SIGPIPE.
    ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // A raw client may answer (a TLS alert): read it, so that the close
  // sends no reset ahead of the reply.
  if (raw_) ::recv(c, buf, sizeof buf, 0);
}

}  // namespace testutil
