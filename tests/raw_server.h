#pragma once

// A server on 127.0.0.1 that answers with scripted bytes, for replies that
// no ordinary server sends: cut bodies, odd framings and codings. Each
// request gets the next reply of the script (the last one repeats); the
// connection is closed after it. Every loop is bounded: a client that
// sends nothing is dropped after a few seconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// `data` as one gzip member.
inline std::string gzipped(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// `data` in the chunked framing, in chunks of `size` bytes, with a proper
// last chunk.
inline std::string inChunks(const std::string& data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t at = 0; at < data.size(); at += size) {
    const std::string part = data.substr(at, size);
    std::string len;
    for (size_t n = part.size(); n > 0; n /= 16) len.insert(len.begin(), kHex[n % 16]);
    out += len + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class RawServer {
 public:
  struct Reply {
    std::string bytes;  // written as they are
    int holdMs = 0;     // the connection stays open this long after them
  };

  explicit RawServer(std::vector<Reply> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The requests received so far, each up to the end of its headers.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

  void serve() {
    size_t next = 0;
    while (!stop_) {
      if (!readable(listener_, 50)) continue;
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      // The head of the request, then as much body as it announces.
      for (int waits = 0; request.find("\r\n\r\n") == std::string::npos && waits < 100;) {
        if (!readable(c, 50)) {
          ++waits;
          continue;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const size_t head = request.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t length = 0;
        const size_t cl = request.find("Content-Length: ");
        if (cl != std::string::npos && cl < head)
          length = std::strtoul(&request[cl + 16], nullptr, 10);
        while (request.size() < head + 4 + length && readable(c, 2000)) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(request.substr(0, head + 4));
        }
        const Reply& r = script_[std::min(next++, script_.size() - 1)];
        for (size_t at = 0; at < r.bytes.size();) {
          ssize_t n = ::send(c, r.bytes.data() + at, r.bytes.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
        for (int held = 0; held < r.holdMs && !stop_; held += 50) {
          if (readable(c, 50) && ::read(c, buf, sizeof buf) <= 0) break;
        }
      }
      ::close(c);
    }
  }

  std::vector<Reply> script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace testutil
