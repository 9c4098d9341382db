#pragma once

// Test servers for the download tests: nginx for the ordinary cases and a
// small Python server for the odd ones. Both listen on 127.0.0.1 only and
// are killed when the fixture object goes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"

namespace testutil {

inline bool canConnect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A port on 127.0.0.1 that nothing listens on right now.
inline int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A child process with its standard output on a pipe; killed on destruction.
class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool start(const std::vector<std::string>& argv) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(p[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(p[1]);
    out_ = p[0];
    return pid_ > 0;
  }
  // The first line of the child's output (empty if it ends first).
  std::string readLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The Python test server of tests/servers/download_server.py.
class PyServer {
 public:
  PyServer() {
    log_ = dir_.file("requests.log");
    testutil::writeFile(log_, "");
    if (child_.start(
            {"python3", testutil::sourceDir() + "/tests/servers/download_server.py", log_})) {
      std::string line = child_.readLine();
      port_ = line.empty() ? 0 : std::stoi(line);
    }
  }
  bool ok() const { return port_ > 0; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The requests received so far, one "METHOD PATH range=R ua=U" each.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream in(testutil::readFile(log_));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  int port() const { return port_; }

 private:
  testutil::TempDir dir_;
  std::string log_;
  Child child_;
  int port_ = 0;
};

// An nginx instance serving the files of root().
class Nginx {
 public:
  Nginx() {
    if (::access("/usr/sbin/nginx", X_OK) != 0) return;
    ::mkdir(dir_.file("root").c_str(), 0755);
    ::mkdir(dir_.file("logs").c_str(), 0755);
    int port = freePort();
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\n"
         << "pid " << dir_.file("nginx.pid") << ";\n"
         << "error_log " << dir_.file("logs/error.log") << ";\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << dir_.file("body") << ";\n"
         << "  proxy_temp_path " << dir_.file("proxy") << ";\n"
         << "  fastcgi_temp_path " << dir_.file("fastcgi") << ";\n"
         << "  uwsgi_temp_path " << dir_.file("uwsgi") << ";\n"
         << "  scgi_temp_path " << dir_.file("scgi") << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    root " << dir_.file("root") << ";\n  }\n}\n";
    testutil::writeFile(dir_.file("nginx.conf"), conf.str());
    if (!child_.start({"/usr/sbin/nginx", "-p", dir_.path(), "-e", dir_.file("logs/error.log"),
                       "-c", dir_.file("nginx.conf")})) {
      return;
    }
    for (int i = 0; i < 100; ++i) {
      if (canConnect(port)) {
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool ok() const { return port_ > 0; }
  std::string root() const { return dir_.file("root"); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  testutil::TempDir dir_;
  Child child_;
  int port_ = 0;
};

// Sets an environment variable for the life of the object (null: unset).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    if (old) old_ = old, had_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace testutil
