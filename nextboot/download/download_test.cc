#include "nextboot/download/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "nextboot/base/hex.h"
#include "nextboot/base/string_map.h"
#include "nextboot/download/sha256.h"
#include "tests/download_servers.h"
#include "tests/raw_server.h"
#include "tests/test_platform.h"
#include "tests/testutil.h"
#include "util/fd.h"
#include "util/hex.h"

namespace nextboot::download {
namespace {

using testutil::Nginx;
using testutil::PyServer;
using testutil::ScopedEnv;
using namespace std::chrono_literals;
using testutil::logLines;

constexpr uint64_t kNoBound = 0;

std::string pattern(size_t n) {
  std::string s;
  while (s.size() < n) s += "0123456789";
  s.resize(n);
  return s;
}

std::string hexSha(const std::string& data) { return hexEncode(sha256(data)); }

// `n` bytes that differ from block to block, from `seed`: sized several
// times the copy's buffers and not a whole number of blocks, any byte lost,
// doubled or out of order shows.
std::string noise(size_t n, uint32_t seed) {
  std::string content(n, '\0');
  for (char& c : content) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return content;
}

TEST(Hex, DecodesBothCasesAndReportsGoErrors) {
  std::string out;
  ASSERT_FALSE(hexDecode("00ffAbcD", &out));
  EXPECT_EQ(out, std::string("\x00\xff\xab\xcd", 4));
  ASSERT_FALSE(hexDecode("", &out));
  EXPECT_EQ(out, "");

  struct Case {
    std::string in, err;
  } cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},  // bad byte wins over odd length
      {"zz0", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"\n0", "encoding/hex: invalid byte: U+000A"},                  // not printable: no character
      {"\xc3\xa9", "encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},  // bytes, not runes
      {"0\xad", "encoding/hex: invalid byte: U+00AD"},
  };
  for (const Case& c : cases) {
    out = "stale";
    Error err = hexDecode(c.in, &out);
    EXPECT_EQ(err.text(), c.err) << c.in;
    EXPECT_EQ(out, "");
  }
}

TEST(Sha256, DigestOfMemory) {
  EXPECT_EQ(hexSha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexSha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A download into a fresh empty file, with the log captured.
struct Result {
  Error err;
  std::vector<std::string> log;
};

Result download(const std::string& path, const std::string& url, const StringMap* spec,
                Clock::duration timeout = 60s) {
  if (!testutil::fileExists(path)) testutil::writeFile(path, "");
  testutil::TestPlatform platform;
  Result r;
  const std::string* sha256 = nullptr;
  if (spec) {
    if (auto it = spec->find("sha256"); it != spec->end()) sha256 = &it->second;
  }
  r.err = fileDownload(platform, path, url, sha256, timeout);
  r.log = logLines(platform.takeLog());
  return r;
}

class NginxDownload : public testing::Test {
 protected:
  void SetUp() override {
    if (!nginx_.ok()) ZELVO_SKIP("nginx cannot be started here");
  }
  Nginx nginx_;
  testutil::TempDir dir_;
};

TEST_F(NginxDownload, StoresVerifiesAndTakesLastModified) {
  std::string content = noise(2500007, 12345);
  testutil::writeFile(nginx_.root() + "/kernel", content);
  struct timespec when[2] = {{784111777, 0}, {784111777, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (nginx_.root() + "/kernel").c_str(), when, 0), 0);

  std::string upper = hexSha(content);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  StringMap spec{{"sha256", upper}, {"url", "ignored"}};
  std::string dest = dir_.file("k");
  Result r = download(dest, nginx_.url("/kernel"), &spec);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(testutil::readFile(dest), content);
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 784111777);
  EXPECT_EQ(r.log, (std::vector<std::string>{"Download from: " + nginx_.url("/kernel"),
                                             "Download saved to: " + dest}));
}

// Runs `f` on a thread of its own that may use only the first `cores` of
// the cores this process may use (0: all of them); false where there are
// not as many.
bool onCores(size_t cores, const std::function<void()>& f) {
  cpu_set_t all;
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return false;
  cpu_set_t some;
  CPU_ZERO(&some);
  size_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &some);
      ++taken;
    }
  }
  if (taken < cores) return false;
  std::thread t([&] {
    if (cores != 0 && ::sched_setaffinity(0, sizeof some, &some) != 0) return;
    f();
  });
  t.join();
  return true;
}

TEST_F(NginxDownload, VerifiesOnOneCoreTwoCoresAndAll) {
  // The copy and the digest share the cores differently on each: the
  // stored bytes and the digest's verdict must not change.
  std::string content = noise(3000017, 777);
  testutil::writeFile(nginx_.root() + "/big", content);
  StringMap good{{"sha256", hexSha(content)}};
  StringMap bad{{"sha256", hexSha(content + "x")}};
  for (size_t cores : {size_t{1}, size_t{2}, size_t{0}}) {
    SCOPED_TRACE(cores);
    std::string dest = dir_.file("big" + std::to_string(cores));
    Result ok, mismatch;
    if (!onCores(cores, [&] {
          ok = download(dest, nginx_.url("/big"), &good);
          mismatch = download(dest + "-bad", nginx_.url("/big"), &bad);
        })) {
      continue;  // not as many cores here
    }
    ASSERT_FALSE(ok.err) << ok.err.text();
    EXPECT_EQ(testutil::readFile(dest), content);
    EXPECT_EQ(mismatch.err.text(), "checksum mismatch");
    EXPECT_FALSE(testutil::fileExists(dest + "-bad"));
  }
}

TEST_F(NginxDownload, ChecksumMismatchRemovesTheFile) {
  std::string content = pattern(100000);
  testutil::writeFile(nginx_.root() + "/img", content);
  std::string flipped = content;
  flipped[5000] ^= 1;
  for (std::string digest : {hexSha(flipped), std::string(""), hexSha(content).substr(0, 62)}) {
    StringMap spec{{"sha256", digest}};
    std::string dest = dir_.file("img");
    Result r = download(dest, nginx_.url("/img"), &spec);
    EXPECT_EQ(r.err.text(), "checksum mismatch") << digest;
    EXPECT_FALSE(testutil::fileExists(dest));
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back(), "Download failed: checksum mismatch");
  }
}

TEST_F(NginxDownload, BadUrlOrDigestTextFailsBeforeAnyRequestOrLog) {
  StringMap spec{{"sha256", "xyz"}};
  // No server behind this port: a request would fail differently.
  std::string dest = dir_.file("d");
  Result r = download(dest, "http://127.0.0.1:1/x", &spec);
  EXPECT_EQ(r.err.text(), "encoding/hex: invalid byte: U+0078 'x'");
  EXPECT_TRUE(r.log.empty());
  // The URL is looked at first.
  r = download(dest, "http://u:pw@[::1/x", &spec);
  EXPECT_EQ(r.err.text(), "parse \"http://u:***@[::1/x\": missing ']' in host");
  EXPECT_TRUE(r.log.empty());
}

TEST_F(NginxDownload, NotFoundAndCreatesMissingDirectories) {
  testutil::TestPlatform platform;
  Result r = download(dir_.file("nf"), nginx_.url("/missing"), nullptr);
  EXPECT_EQ(r.err.text(), "server returned 404 Not Found");
  EXPECT_EQ(r.log.back(), "Download failed: server returned 404 Not Found");

  // Missing directories are made; the destination itself never is.
  testutil::writeFile(nginx_.root() + "/f", "abc");
  std::string nested = dir_.file("a/b/c/f");
  Error err = fileDownload(platform, nested, nginx_.url("/f"), nullptr, 0s);
  EXPECT_EQ(err.text(), "open " + nested + ": no such file or directory");
  EXPECT_TRUE(testutil::listDir(dir_.file("a/b/c")).empty());
  testutil::writeFile(nested, "");
  err = fileDownload(platform, nested, nginx_.url("/f"), nullptr, 0s);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(testutil::readFile(nested), "abc");

  testutil::writeFile(dir_.file("blocker"), "");
  err = fileDownload(platform, dir_.file("blocker/x"), nginx_.url("/f"), nullptr, 0s);
  EXPECT_EQ(err.text(), "open " + dir_.file("blocker/x") + ": not a directory");
}

class PyDownload : public testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ok()) ZELVO_SKIP("python3 test server cannot be started here");
  }
  PyServer server_;
  testutil::TempDir dir_;
};

TEST_F(PyDownload, RequestSequence) {
  std::string ua = " ua=zelvo-download";
  struct Case {
    std::string path;
    size_t size;
    std::vector<std::string> requests;
  } cases[] = {
      {"/data/1000", 1000, {"HEAD /data/1000 range=" + ua, "GET /data/1000 range=bytes=0-" + ua}},
      {"/nohead/1000", 1000, {"HEAD /nohead/1000 range=" + ua, "GET /nohead/1000 range=" + ua}},
      {"/empty", 0, {"HEAD /empty range=" + ua, "GET /empty range=" + ua}},
      {"/nolength/70000",
       70000,
       {"HEAD /nolength/70000 range=" + ua, "GET /nolength/70000 range=" + ua}},
      {"/headonly-redirect/500",
       500,
       {"HEAD /headonly-redirect/500 range=" + ua, "HEAD /data/500 range=" + ua,
        "GET /data/500 range=bytes=0-" + ua}},
      {"/redirect/nohead/20",
       20,
       {"HEAD /redirect/nohead/20 range=" + ua, "HEAD /nohead/20 range=" + ua,
        "GET /redirect/nohead/20 range=" + ua, "GET /nohead/20 range=" + ua}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    std::string dest = dir_.file("out");
    ::unlink(dest.c_str());
    Result r = download(dest, server_.url(c.path), nullptr);
    ASSERT_FALSE(r.err) << c.path << ": " << r.err.text();
    EXPECT_EQ(testutil::readFile(dest), pattern(c.size)) << c.path;
    auto all = server_.requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()),
              c.requests)
        << c.path;
    seen = all.size();
  }
}

TEST_F(PyDownload, BadBodiesAndStatusesFailCleanly) {
  struct Case {
    std::string path, err;
  } cases[] = {
      {"/short/100000", "unexpected EOF"},
      {"/status/599", "server returned 599 "},
      {"/status/418", "server returned 418 I'm a teapot"},
      {"/status/304", "server returned 304 Not Modified"},
      {"/hangup", "Get \"" + server_.url("/hangup") + "\": EOF"},
  };
  for (const Case& c : cases) {
    Result r = download(dir_.file("bad"), server_.url(c.path), nullptr);
    EXPECT_EQ(r.err.text(), c.err) << c.path;
    EXPECT_EQ(r.log.back(), "Download failed: " + c.err) << c.path;
  }
  // A body longer than announced is cut at the announced length.
  std::string dest = dir_.file("long");
  Result r = download(dest, server_.url("/long/1000"), nullptr);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(testutil::readFile(dest), pattern(1000));
  // 2xx other than 200 and 206 is accepted.
  r = download(dir_.file("s"), server_.url("/status/203"), nullptr);
  EXPECT_FALSE(r.err) << r.err.text();
}

// A gzip-encoded file is decoded only on a GET that offered gzip: the one
// without "Range". Stored whole, or the download fails: a cut stream is
// never a shorter file.
TEST(CodedDownload, DecodedOnlyWhenOfferedAndNeverStoredCut) {
  const std::string data = pattern(20000);
  const std::string g = testutil::gzipped(data);
  // The reply to the HEAD announces the length of the whole stream.
  auto reply = [&g](const std::string& head, const std::string& body, bool toHead = false) {
    return testutil::RawServer::Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n" + head +
                                      "Content-Encoding: gzip\r\nContent-Length: " +
                                      std::to_string(toHead ? g.size() : body.size()) + "\r\n\r\n" +
                                      (toHead ? "" : body)};
  };
  const std::string ranges = "Accept-Ranges: bytes\r\n";
  struct Case {
    std::string name;
    std::vector<testutil::RawServer::Reply> script;  // HEAD, then GET
    bool ranged;
    std::string stored, err;
  };
  const testutil::RawServer::Reply head = reply("", "", true);
  const testutil::RawServer::Reply badChunks{
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n"};
  const std::vector<Case> cases = {
      {"ranged", {reply(ranges, "", true), reply(ranges, g)}, true, g, ""},
      {"plain", {head, reply("", g)}, false, data, ""},
      {"plain, without the trailer",
       {head, reply("", g.substr(0, g.size() - 8))},
       false,
       "",
       "unexpected EOF"},
      {"plain, cut", {head, reply("", g.substr(0, g.size() / 2))}, false, "", "unexpected EOF"},
      {"chunks, malformed", {head, badChunks}, false, "", "malformed chunked encoding"},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RawServer server(c.script);
    const std::string dest = dir.file(c.name);
    Result r = download(dest, server.url("/f"), nullptr);
    EXPECT_EQ(r.err.text(), c.err);
    ASSERT_EQ(server.requests().size(), 2u);
    const std::string get = server.requests()[1];
    EXPECT_EQ(get.find("Range: bytes=0-\r\n") != std::string::npos, c.ranged) << get;
    EXPECT_EQ(get.find("Accept-Encoding: gzip\r\n") != std::string::npos, !c.ranged) << get;
    if (c.err.empty()) {
      EXPECT_TRUE(testutil::readFile(dest) == c.stored);
      EXPECT_EQ(r.log.back(), "Download saved to: " + dest);
    } else {
      EXPECT_EQ(r.log.back(), "Download failed: " + c.err);
    }
  }
}

TEST_F(PyDownload, TransportAndSchemeErrorsStopAtTheHead) {
  int port = testutil::freePort();
  // Logged and reported in the URL's normal form, the password masked.
  std::string url = "HTTP://user:secret@127.0.0.1:" + std::to_string(port) + "/x y";
  std::string masked = "http://user:***@127.0.0.1:" + std::to_string(port) + "/x%20y";
  Result r = download(dir_.file("t"), url, nullptr);
  std::string want = "Head \"" + masked + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                     ": connect: connection refused";
  EXPECT_EQ(r.err.text(), want);
  EXPECT_EQ(r.log,
            (std::vector<std::string>{"Download from: " + masked, "Download failed: " + want}));

  r = download(dir_.file("t"), "file:///etc/hostname", nullptr);
  EXPECT_EQ(r.err.text(), "Head \"file:///etc/hostname\": unsupported protocol scheme \"file\"");
  EXPECT_EQ(testutil::readFile(dir_.file("t")), "");
}

TEST_F(PyDownload, LastModifiedInOtherFormsLeavesTheTimeOfWriting) {
  std::string dest = dir_.file("lm");
  auto before = std::time(nullptr);
  Result r = download(dest, server_.url("/lastmod/Sunday,%2006-Nov-94%2008:49:37%20GMT"), nullptr);
  ASSERT_FALSE(r.err) << r.err.text();
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before - 1);
}

TEST_F(PyDownload, DeadlineDuringCopyLeavesPartialFileAndProgressIsLogged) {
  std::string dest = dir_.file("slow");
  // 100000 bytes every 300 ms: about 1.3 MB in the first four seconds.
  auto started = Clock::now();
  Result r = download(dest, server_.url("/slow/5000000/300"), nullptr, 1500ms);
  EXPECT_LT(Clock::now() - started, 4s);
  EXPECT_EQ(r.err.text(), "context deadline exceeded");
  EXPECT_EQ(r.log.back(), "Download failed: context deadline exceeded");
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_LT(st.st_size, 5000000);
}

TEST_F(PyDownload, ProgressLinesEveryPeriod) {
  // 100000 bytes every 200 ms, for 1.4 s: one progress line, at one second.
  Limits limits;
  limits.progressPeriod = 1s;
  testutil::TestPlatform platform(limits);
  std::string dest = dir_.file("p");
  testutil::writeFile(dest, "");
  Error err = fileDownload(platform, dest, server_.url("/slow/800000/200"), nullptr, 60s);
  std::vector<std::string> log = logLines(platform.takeLog());
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(log.size(), 3u);
  std::regex line(R"(  transferred (\d+) / 800000 bytes \((\d+\.\d\d)%\) at (\d+\.\d\d) Mbps)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log[1], m, line)) << log[1];
  long cur = std::stol(m[1]);
  EXPECT_GT(cur, 0);
  EXPECT_LT(cur, 800000);
  EXPECT_EQ(m[2].str(), fmt::format("{:.2f}", cur / 800000.0 * 100));
  EXPECT_EQ(m[3].str(), fmt::format("{:.2f}", cur / 1e6 / 1));
}

// Guards a test against a download that waits forever opening a named
// pipe: after `after`, it opens `path` for reading (if it is a pipe),
// which releases such a writer.
class PipeReleaser {
 public:
  PipeReleaser(std::string path, Clock::duration after)
      : thread_([this, path = std::move(path), after] {
          std::unique_lock<std::mutex> lock(mu_);
          if (cv_.wait_for(lock, after, [this] { return done_; })) return;
          struct stat st;
          if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
          int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          released_ = fd >= 0;
          cv_.wait_for(lock, 1s, [this] { return done_; });
          if (fd >= 0) ::close(fd);
        }) {}
  ~PipeReleaser() { stop(); }
  // Ends the guard; true when it had to release a writer.
  bool stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return released_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool released_ = false;
  std::thread thread_;
};

// Something puts another thing in the destination's place while the
// requests are under way: it is refused, without being followed, made
// again, written to or waited for.
TEST_F(PyDownload, DestinationReplacedBeforeTheGetIsRefused) {
  struct Case {
    std::string kind, reason;
    mode_t type;  // what is left at the path; 0: nothing
  } cases[] = {
      {"fifo", "not a regular file", S_IFIFO},
      {"fifo-read", "not a regular file", S_IFIFO},  // a reader is there: the open works
      {"symlink", "too many levels of symbolic links", S_IFLNK},
      {"removed", "no such file or directory", 0},
      {"directory", "is a directory", S_IFDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string dest = dir_.file(c.kind);
    testutil::writeFile(dest, "");
    testutil::writeFile(dest + ".target", "kept");
    PipeReleaser guard(dest, 10s);
    Result r = download(
        dest, server_.url("/replace/" + c.kind + "/1000?path=" + util::queryEscape(dest)), nullptr);
    EXPECT_FALSE(guard.stop()) << "the open waited for a reader of the pipe";
    EXPECT_EQ(r.err.text(), "open " + dest + ": " + c.reason);
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back(), "Download failed: " + r.err.text());
    struct stat st;
    const bool present = ::lstat(dest.c_str(), &st) == 0;
    EXPECT_EQ(present ? st.st_mode & S_IFMT : 0, c.type);
    if (c.type == S_IFDIR) {
      EXPECT_TRUE(testutil::listDir(dest).empty());
    }
    EXPECT_EQ(testutil::readFile(dest + ".target"), "kept");
  }
}

TEST_F(PyDownload, ProgressOfATricklingBodyCountsWhatHasArrived) {
  // 10 bytes every 10 ms, 1200 in all: each progress line shows what has
  // been written so far, not only whole blocks of it.
  Limits limits;
  limits.progressPeriod = 5s;
  testutil::FakeClockPlatform platform(limits);
  std::string dest = dir_.file("trickle");
  testutil::writeFile(dest, "");
  // The file's size once it has at least `n` bytes (waits two seconds at most).
  auto sizeReaches = [&](off_t n) {
    struct stat st {};
    for (int i = 0; i < 200 && (::stat(dest.c_str(), &st) != 0 || st.st_size < n); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // The count is stored just after the write: give it a moment.
    std::this_thread::sleep_for(50ms);
    return st.st_size;
  };
  Error err;
  std::thread copier(
      [&] { err = fileDownload(platform, dest, server_.url("/slow/1200/10/10"), nullptr, 60s); });
  EXPECT_GE(sizeReaches(10), 10);
  platform.advance(5s);
  EXPECT_GE(sizeReaches(600), 600);
  platform.advance(5s);
  copier.join();
  std::vector<std::string> log = logLines(platform.takeLog());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(testutil::readFile(dest), pattern(1200));
  ASSERT_EQ(log.size(), 4u) << testing::PrintToString(log);
  std::regex line(R"(  transferred (\d+) / 1200 bytes \(\d+\.\d\d%\) at \d+\.\d\d Mbps)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log[1], m, line)) << log[1];
  EXPECT_GE(std::stol(m[1]), 10);
  ASSERT_TRUE(std::regex_match(log[2], m, line)) << log[2];
  EXPECT_GE(std::stol(m[1]), 600);
}

size_t openDescriptors() { return testutil::listDir("/proc/self/fd").size(); }

TEST(GetDownload, StoresIntoTempDirAndLeavesNothingOnFailure) {
  testutil::TestPlatform platform;
  PyServer server;
  if (!server.ok()) ZELVO_SKIP("python3 test server cannot be started here");
  testutil::TempDir dir;
  ScopedEnv env("TMPDIR", (dir.path() + "/").c_str());
  TempFile file;
  Error err = getDownload(platform, server.url("/data/100000"), 60s, kNoBound, Error(), &file);
  ASSERT_FALSE(err) << err.text();
  const std::string path = file.path();
  EXPECT_TRUE(std::regex_match(path, std::regex(dir.path() + "/getdownload-[0-9]{1,10}"))) << path;
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(file.fd(), buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, pattern(100000));
  file = TempFile();  // closes and removes it
  EXPECT_FALSE(testutil::fileExists(path));

  size_t fds = openDescriptors();
  for (std::string url :
       {server.url("/short/100000"), server.url("/status/500"), std::string("file:///x")}) {
    ASSERT_FALSE(createTemp("stale-", &file));
    const std::string stale = file.path();
    err = getDownload(platform, url, 60s, kNoBound, Error(), &file);
    EXPECT_TRUE(err) << url;
    EXPECT_EQ(file.fd(), -1);
    EXPECT_EQ(file.path(), "");
    EXPECT_FALSE(testutil::fileExists(stale));  // what it held before went
    EXPECT_TRUE(testutil::listDir(dir.path()).empty()) << url;
  }
  EXPECT_EQ(openDescriptors(), fds);

  ScopedEnv notADir("TMPDIR", server.url("").c_str());  // not a directory at all
  err = getDownload(platform, server.url("/data/1"), 60s, kNoBound, Error(), &file);
  EXPECT_TRUE(std::regex_match(
      err.text(), std::regex("open http://.*/getdownload-[0-9]+: no such file or directory")))
      << err.text();
}

// The temporary file is replaced by a link before the GET: the link's
// target is neither written nor cut, and the link itself is removed.
TEST(GetDownload, ReplacedTemporaryFileLeavesNothingAndTheTargetAlone) {
  testutil::TestPlatform platform;
  PyServer server;
  if (!server.ok()) ZELVO_SKIP("python3 test server cannot be started here");
  testutil::TempDir dir;
  ScopedEnv env("TMPDIR", dir.path().c_str());
  TempFile file;
  const std::string pattern = dir.path() + "/getdownload-*";
  Error err =
      getDownload(platform, server.url("/replace/symlink/1000?path=" + util::queryEscape(pattern)),
                  60s, kNoBound, Error(), &file);
  EXPECT_TRUE(std::regex_match(
      err.text(),
      std::regex("open " + dir.path() + "/getdownload-[0-9]+: too many levels of symbolic links")))
      << err.text();
  EXPECT_EQ(file.fd(), -1);
  EXPECT_TRUE(testutil::listDir(dir.path()).empty());
}

TEST(GetDownload, FullOrReadOnlyDiskFailsCleanly) {
  testutil::TestPlatform platform;
  if (::geteuid() != 0) ZELVO_SKIP("mounting a small tmpfs needs root");
  PyServer server;
  if (!server.ok()) ZELVO_SKIP("python3 test server cannot be started here");
  testutil::TempDir dir;
  std::string mnt = dir.file("small");
  ::mkdir(mnt.c_str(), 0700);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) ZELVO_SKIP("cannot mount tmpfs");
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  ScopedEnv env("TMPDIR", mnt.c_str());
  TempFile file;
  Error err = getDownload(platform, server.url("/data/3000000"), 60s, kNoBound, Error(), &file);
  EXPECT_TRUE(std::regex_match(
      err.text(), std::regex("write " + mnt + "/getdownload-[0-9]+: no space left on device")))
      << err.text();
  EXPECT_TRUE(testutil::listDir(mnt).empty());

  // The disk fills while the server pauses between pieces: the failed write
  // ends the download at once, not when the next piece arrives.
  ASSERT_EQ(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT, "size=64k"), 0);
  auto t0 = Clock::now();
  err = getDownload(platform, server.url("/slow/3000000/3000"), 60s, kNoBound, Error(), &file);
  EXPECT_TRUE(std::regex_match(
      err.text(), std::regex("write " + mnt + "/getdownload-[0-9]+: no space left on device")))
      << err.text();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(testutil::listDir(mnt).empty());

  ASSERT_EQ(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  err = getDownload(platform, server.url("/data/10"), 60s, kNoBound, Error(), &file);
  EXPECT_TRUE(std::regex_match(
      err.text(), std::regex("open " + mnt + "/getdownload-[0-9]+: read-only file system")))
      << err.text();
}

}  // namespace
}  // namespace nextboot::download
