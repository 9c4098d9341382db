// Fault injection against the real binary: a misbehaving boot server
// (tests/servers/fault_server.py), broken TLS and proxies, an unusable
// TMPDIR, hostile documents, templates and commands. Every case checks
// the attempt's result text, that the result still reached the server (or
// the log, in a dry run) and that nothing is left behind.
//
// The client always runs isolated (a private /proc), as a child of this
// test binary on a platform with short time limits (client_child.h).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "nextboot/base/hex.h"
#include "nextboot/download/sha256.h"
#include "tests/client_child.h"
#include "tests/testutil.h"

namespace {

using testutil::ClientRun;
using testutil::LocalServer;
using testutil::TempDir;
using testutil::writeFile;

// A port on 127.0.0.1 with nothing listening on it.
int closedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(s);
  return port;
}

std::string regexEscape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What one run of the client did.
struct Attempt {
  ClientRun run;
  std::string id;                      // the name its reports are filed under
  std::string log;                     // without the date and time prefixes
  std::vector<std::string> results;    // the texts after "Result: ", in order
  std::vector<std::string> reports;    // the messages the server received
  std::vector<std::string> leftovers;  // what is left in the run's TMPDIR
  double seconds = 0;
};

struct Options {
  std::vector<std::string> args;  // more options, such as -dryrun
  std::vector<std::string> env;
  std::string limits = "exchange=1500,download=1500,command=1500";
  std::string tmpdir;     // default: a fresh directory of the run's own
  std::string reportURL;  // default: the fault server, for this run alone
  std::string wrapper;    // a program that runs the client, such as /usr/bin/time
  std::vector<std::string> wrapperArgs;
};

class Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir;
    mkdir(root_->file("docs").c_str(), 0755);
    server_ = new LocalServer("fault_server.py", {"--root", root_->path(), "--lifetime", "600"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
  }
  void SetUp() override {
    if (!server_->ok()) ZELVO_SKIP("the fault server did not start");
  }

  static std::string url(const std::string& path) { return server_->url(path); }
  static std::string port() { return std::to_string(server_->port); }
  static void serve(const std::string& name, const std::string& doc) {
    writeFile(root_->file("docs/" + name), doc);
  }

  // Runs the client once with the action URL `action`; the report goes to
  // the fault server under a name of this run alone.
  Attempt attempt(const std::string& action, const Options& o = {}) {
    static int runs = 0;
    const std::string id = "run" + std::to_string(++runs);
    TempDir dir, tmp;
    const std::string tmpdir = o.tmpdir.empty() ? tmp.path() : o.tmpdir;
    const std::string report = o.reportURL.empty() ? url("/report/" + id) : o.reportURL;
    writeFile(dir.file("cmdline"), "zelvo.stage2=" + action + " zelvo.report=" + report + "\n");
    // TMPDIR is set for the client alone: the isolation script needs one that works.
    TempDir out;
    std::vector<std::string> args = {"/usr/bin/env", "TMPDIR=" + tmpdir};
    if (!o.wrapper.empty()) args.push_back(o.wrapper);
    args.insert(args.end(), o.wrapperArgs.begin(), o.wrapperArgs.end());
    for (const std::string& a : testutil::clientChildCommand(o.limits, out.path())) {
      args.push_back(a);
    }
    for (const std::string& a :
         {std::string("-cmdline"), dir.file("cmdline"), std::string("-retry=false")}) {
      args.push_back(a);
    }
    args.insert(args.end(), o.args.begin(), o.args.end());
    const std::vector<std::string>& env = o.env;

    Attempt a;
    a.id = id;
    auto start = std::chrono::steady_clock::now();
    a.run = testutil::runIsolated(out, args, env, 60);
    a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    a.log = testutil::stripLogPrefixes(a.run.err);
    for (const std::string& line : lines(a.log)) {
      if (line.rfind("Result: ", 0) == 0) a.results.push_back(line.substr(8));
    }
    if (testutil::fileExists(root_->file(id + ".message"))) {
      a.reports = lines(testutil::readFile(root_->file(id + ".message")));
    }
    if (testutil::fileExists(tmpdir)) a.leftovers = testutil::listDir(tmpdir);
    return a;
  }

  static TempDir* root_;
  static LocalServer* server_;
};

TempDir* Faults::root_ = nullptr;
LocalServer* Faults::server_ = nullptr;

#define SKIP_IF_NOT_ISOLATED(a) \
  if ((a).run.skipped) ZELVO_SKIP("needs root and a private mount namespace")

// The checks every case shares: one attempt whose result matches
// `pattern`, the same text reported to the server (or, in a dry run, in
// the logged form), the reboot requested exactly when the attempt failed,
// a normal exit, and an empty TMPDIR.
void expectHandled(const Attempt& a, const std::string& pattern, bool dryRun = false) {
  SCOPED_TRACE(pattern);
  ASSERT_EQ(a.results.size(), 1u) << a.log;
  EXPECT_TRUE(std::regex_match(a.results[0], std::regex(pattern))) << a.results[0];
  if (dryRun) {
    EXPECT_NE(a.log.find(" message:[" + a.results[0] + "]]"), std::string::npos) << a.log;
  } else {
    EXPECT_EQ(a.reports, std::vector<std::string>{a.results[0]}) << a.log;
  }
  EXPECT_EQ(a.run.status, 0) << a.log;
  EXPECT_EQ(a.run.rebootWritten, a.results[0] != "success");
  EXPECT_EQ(a.leftovers, std::vector<std::string>{});
  EXPECT_EQ(a.log.find("Sanitizer"), std::string::npos) << a.log;
}

std::string exact(const std::string& text) { return regexEscape(text); }
std::string error(const std::string& text) { return exact("error: " + text); }

struct Case {
  std::string name;
  std::string input;    // a URL, or what the case puts into the document
  std::string pattern;  // a regular expression for the whole result
};

TEST_F(Faults, ActionExchangeFaults) {
  serve("a.json", R"({"v1":{"vars":{"x":"1"}}})");
  const std::string closed = std::to_string(closedPort());
  const std::string refused = "http://127.0.0.1:" + closed + "/doc/a.json";
  const std::vector<Case> cases = {
      {"refused", refused,
       error("Post \"" + refused + "\": dial tcp 127.0.0.1:" + closed +
             ": connect: connection refused")},
      {"reset", "/reset-mid-body",
       "error: read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:" + port() +
           ": read: connection reset by peer"},
      {"stall before headers", "/stall-headers",
       error("Post \"" + url("/stall-headers") + "\": context deadline exceeded")},
      {"stall in body", "/stall-body", error("context deadline exceeded")},
      {"truncated", "/truncated", error("unexpected EOF")},
      {"over-long", "/overlong", exact("success")},
      {"redirect loop", "/loop", error("Post \"/loop\": stopped after 10 redirects")},
      {"redirect to a local file", "/redirect?to=file:///etc/hostname",
       error("Post \"file:///etc/hostname\": unsupported protocol scheme \"file\"")},
      {"status 100 alone", "/status/100",
       exact("error: Post \"" + url("/status/100") + "\": ") + ".+"},
      {"status 101", "/status/101", error("Bad status code: got 101, expected 200 code")},
      {"status 200", "/status/200", exact("success")},
      {"status 201", "/status/201", exact("success")},
      {"status 204", "/status/204", error("EOF")},
      {"status 299", "/status/299", exact("success")},
      {"status 300", "/status/300", error("Bad status code: got 300, expected 200 code")},
      {"302 without Location", "/status/302", error("Bad status code: got 302, expected 200 code")},
      {"status 304", "/status/304", error("Bad status code: got 304, expected 200 code")},
      {"status 404", "/status/404", error("Bad status code: got 404, expected 200 code")},
      {"status 418", "/status/418", error("Bad status code: got 418, expected 200 code")},
      {"status 500", "/status/500", error("Bad status code: got 500, expected 200 code")},
      {"status 503", "/status/503", error("Bad status code: got 503, expected 200 code")},
      {"status 599", "/status/599", error("Bad status code: got 599, expected 200 code")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt a = attempt(c.input[0] == '/' ? url(c.input) : c.input);
    SKIP_IF_NOT_ISOLATED(a);
    expectHandled(a, c.pattern);
    EXPECT_LT(a.seconds, 10) << "the 1.5 s exchange deadline was not kept";
  }
}

TEST_F(Faults, ChainDownloadFaultsLeaveNoTemporaryFile) {
  serve("broken.json", "{\"v1\":");
  const std::string closed = std::to_string(closedPort());
  const std::string refused = "http://127.0.0.1:" + closed + "/doc/a.json";
  const std::string secret = "http://boot:s3cret@127.0.0.1:" + port() + "/stall-headers";
  const std::vector<Case> cases = {
      {"refused", refused,
       error("Head \"" + refused + "\": dial tcp 127.0.0.1:" + closed +
             ": connect: connection refused")},
      {"stall before headers", url("/stall-headers"),
       error("Head \"" + url("/stall-headers") + "\": context deadline exceeded")},
      {"password in the URL", secret,
       error("Head \"http://boot:***@127.0.0.1:" + port() +
             "/stall-headers\": context deadline exceeded")},
      {"stall in body", url("/stall-body"), error("context deadline exceeded")},
      {"reset", url("/reset-mid-body"),
       "error: read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:" + port() +
           ": read: connection reset by peer"},
      {"truncated", url("/truncated"), error("unexpected EOF")},
      {"redirect loop", url("/loop"), error("Head \"/loop\": stopped after 10 redirects")},
      {"redirect to a local file", url("/redirect?to=file:///etc/hostname"),
       error("Head \"file:///etc/hostname\": unsupported protocol scheme \"file\"")},
      {"status 101", url("/status/101"), error("server returned 101 Switching Protocols")},
      {"status 404", url("/status/404"), error("server returned 404 Not Found")},
      {"status 500", url("/status/500"), error("server returned 500 Internal Server Error")},
      {"status 100 alone", url("/status/100"),
       exact("error: Head \"" + url("/status/100") + "\": ") + ".+"},
      {"undecodable document", url("/doc/broken.json"), error("unexpected EOF")},
      {"over-long", url("/overlong"), exact("success")},
      {"endless chain", url("/doc/self.json"),
       error("chain longer than 100 links: not following " + url("/doc/self.json"))},
  };
  serve("self.json", R"({"v1":{"chain":")" + url("/doc/self.json") + R"("}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir docs;
    writeFile(docs.file("action.json"), R"({"v1":{"chain":")" + c.input + R"("}})");
    Attempt a = attempt("file://" + docs.file("action.json"));
    SKIP_IF_NOT_ISOLATED(a);
    expectHandled(a, c.pattern);
    EXPECT_LT(a.seconds, 10);
    if (a.results[0] != "success" && c.name != "undecodable document" &&
        c.name != "endless chain") {
      EXPECT_NE(a.log.find("Download failed: " + a.results[0].substr(7) + "\n"), std::string::npos)
          << a.log;
    }
    EXPECT_EQ(a.log.find("s3cret"), std::string::npos) << a.log;
  }
}

TEST_F(Faults, DryRunLogsNoPassword) {
  const std::string action = "http://boot:s3cret@127.0.0.1:" + port() + "/status/500";
  Options o;
  o.args = {"-dryrun"};
  o.reportURL = "http://report:s3cret@127.0.0.1:" + port() + "/report/dry";
  Attempt a = attempt(action, o);
  SKIP_IF_NOT_ISOLATED(a);
  expectHandled(a, error("Bad status code: got 500, expected 200 code"), true);
  // The first line shows the kernel command line as it was read.
  EXPECT_EQ(a.log.find("s3cret", a.log.find('\n')), std::string::npos) << a.log;
}

TEST_F(Faults, ReportFaultsAreLoggedAndEndTheRun) {
  serve("a.json", R"({"v1":{"vars":{"x":"1"}}})");
  const std::string closed = std::to_string(closedPort());
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + closed + "/report/x",
       "Post \"http://127\\.0\\.0\\.1:" + closed + "/report/x\": dial tcp .*connection refused"},
      {"stall", url("/stall-headers"),
       exact("Post \"" + url("/stall-headers") + "\": context deadline exceeded")},
      {"status 500", url("/status/500"), exact("Bad status code: got 500, expected 200 code")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.reportURL = c.input;
    Attempt a = attempt(url("/doc/a.json"), o);
    SKIP_IF_NOT_ISOLATED(a);
    EXPECT_EQ(a.results, std::vector<std::string>{"success"}) << a.log;
    std::vector<std::string> logLines = lines(a.log);
    ASSERT_FALSE(logLines.empty());
    EXPECT_TRUE(std::regex_match(logLines.back(), std::regex(c.pattern))) << a.log;
    EXPECT_EQ(a.run.status, 0);
    EXPECT_FALSE(a.run.rebootWritten);
    EXPECT_LT(a.seconds, 10);
  }
}

TEST_F(Faults, StagingFaultsRemoveTheFilesStagedBefore) {
  serve("payload", "payload\n");
  const std::string good = R"("a":{"url":")" + url("/doc/payload") + R"("})";
  const std::vector<Case> cases = {
      {"not found", good + R"(,"b":{"url":")" + url("/status/404") + R"("})",
       error("server returned 404 Not Found")},
      {"stalls", good + R"(,"b":{"url":")" + url("/stall-body") + R"("})",
       error("context deadline exceeded")},
      {"no url", good + R"(,"b":{})", error("URL key not found in file spec")},
      {"null spec", good + R"(,"b":null)", error("URL key not found in file spec")},
      {"digest mismatch", R"("a":{"url":")" + url("/doc/payload") + R"(","sha256":"00"})",
       error("checksum mismatch")},
      {"name with a slash", good + R"(,"x/y":{"url":")" + url("/doc/payload") + R"("})",
       "error: .*pattern contains path separator"},
      {"local file", good + R"(,"b":{"url":"file:///etc/hostname"})",
       error("Head \"file:///etc/hostname\": unsupported protocol scheme \"file\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir docs;
    writeFile(docs.file("action.json"),
              R"({"v1":{"files":{)" + c.input + R"(},"commands":[["true"]]}})");
    Attempt a = attempt("file://" + docs.file("action.json"));
    SKIP_IF_NOT_ISOLATED(a);
    expectHandled(a, c.pattern);
    EXPECT_EQ(a.log.find("Command:"), std::string::npos);
  }
}

// A gzip-encoded reply is decoded and checked whole: a stream that ends
// early, in any framing, or whose checksum does not match fails the
// attempt, runs no command and leaves no file. The action document alone
// is read only to the end of its value.
TEST_F(Faults, CutOrUnverifiedGzipBodiesFailTheAttempt) {
  std::string payload;
  for (int i = 0; i < 3000; ++i) payload += std::to_string(i * 7919 % 10007) + "\n";
  serve("payload", payload);
  serve("a.json", R"({"v1":{"vars":{"x":"1"}}})");
  const std::string digest = nextboot::hexEncode(nextboot::download::sha256(payload));
  struct Cut {
    std::string query, result;
  };
  const std::vector<Cut> cuts = {
      {"drop=8", error("unexpected EOF")},
      {"drop=8&frame=chunked", error("unexpected EOF")},
      {"drop=8&frame=close", error("unexpected EOF")},
      {"drop=100", error("unexpected EOF")},
      {"drop=100&frame=chunked", error("unexpected EOF")},
      {"drop=100&frame=close", error("unexpected EOF")},
      {"bad=1", error("gzip: invalid checksum")},
      {"frame=chunked", exact("success")},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.query);
    TempDir docs;
    // Verified against the digest of the decoded file.
    writeFile(docs.file("action.json"), R"({"v1":{"files":{"f":{"url":")" +
                                            url("/gzip/payload?" + c.query) + R"(","sha256":")" +
                                            digest + R"("}},"commands":[["true"]]}})");
    Attempt a = attempt("file://" + docs.file("action.json"));
    SKIP_IF_NOT_ISOLATED(a);
    expectHandled(a, c.result);
    EXPECT_EQ(a.log.find("Command:") != std::string::npos, c.result == "success") << a.log;

    // A chain document of a few bytes: nothing of it is left after 100.
    if (c.query.find("drop=100") != std::string::npos) continue;
    writeFile(docs.file("chain.json"),
              R"({"v1":{"chain":")" + url("/gzip/a.json?" + c.query) + R"("}})");
    expectHandled(attempt("file://" + docs.file("chain.json")), c.result);
  }
  // The action document's value is complete before its trailer.
  expectHandled(attempt(url("/gzip/a.json?drop=8")), exact("success"));
  expectHandled(attempt(url("/gzip/a.json?bad=1&frame=chunked")), exact("success"));
  expectHandled(attempt(url("/gzip/a.json?drop=20")), error("unexpected EOF"));
}

// A "name" that the document gives a file spec is reported, never removed:
// only the files that staging made are the clean-up's, and a dry run
// changes nothing on the machine.
TEST_F(Faults, FilesNamedByTheDocumentAreLeftAlone) {
  TempDir docs, elsewhere;
  const std::string victim = elsewhere.file("victim");
  writeFile(victim, "keep me");
  writeFile(docs.file("action.json"),
            R"({"v1":{"files":{"b":{"name":")" + victim + R"("}},"commands":[["true"]]}})");
  for (bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun);
    Options o;
    if (dryRun) o.args = {"-dryrun"};
    Attempt a = attempt("file://" + docs.file("action.json"), o);
    SKIP_IF_NOT_ISOLATED(a);
    expectHandled(a, error("URL key not found in file spec"), dryRun);
    EXPECT_EQ(a.log.find("Removing tmpfile"), std::string::npos) << a.log;
    EXPECT_EQ(testutil::readFile(victim), "keep me");
  }
}

// A CA, and server certificates that it signed or did not.
class Certificates {
 public:
  Certificates() {
    if (!testutil::haveProgram("openssl")) return;
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string script =
        "set -e; cd " + dir_.path() + "\n" +  //
        "openssl req -x509 " + key + " -keyout ca.key -out ca.pem -subj /CN=FaultCA -days 2\n" +
        "openssl req " + key + " -keyout server.key -out server.csr -subj /CN=server\n" +
        "printf 'subjectAltName=IP:127.0.0.1,DNS:boot.zelvo.test\\n' > ip.ext\n" +
        "printf 'subjectAltName=DNS:wrong.example\\n' > dns.ext\n" +
        "sign() { openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out $1.pem -days $2 -extfile $3; cp server.key $1.key; }\n" +
        "sign good 2 ip.ext; sign wronghost 2 dns.ext; sign expired -1 ip.ext\n" +
        "openssl req -x509 " + key +
        " -keyout untrusted.key -out untrusted.pem -subj /CN=self "
        "-days 2 -addext subjectAltName=IP:127.0.0.1\n";
    testutil::ProcResult made = testutil::runProcess({"/bin/sh", "-c", script});
    ok_ = made.status == 0;
    if (!ok_) ADD_FAILURE() << made.err;
  }
  bool ok() const { return ok_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

TEST_F(Faults, TlsFaults) {
  Certificates certs;
  if (!certs.ok()) ZELVO_SKIP("openssl cannot make the certificates");
  serve("a.json", R"({"v1":{"vars":{"x":"1"}}})");
  struct TlsCase {
    std::string cert, host, pattern;
  };
  const std::vector<TlsCase> cases = {
      {"good", "127.0.0.1", exact("success")},
      {"untrusted", "127.0.0.1", "x509: certificate signed by unknown authority"},
      {"wronghost", "127.0.0.1",
       "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
      {"wronghost", "localhost", "x509: certificate is valid for wrong.example, not localhost"},
      // Only the start of the reason is fixed here.
      {"expired", "127.0.0.1", "x509: certificate has expired or is not yet valid"},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.host);
    LocalServer tls("fault_server.py",
                    {"--root", root_->path(), "--lifetime", "60", "--tls-cert",
                     certs.file(c.cert + ".pem"), "--tls-key", certs.file(c.cert + ".key")});
    ASSERT_TRUE(tls.ok());
    const std::string action = "https://" + c.host + ":" + std::to_string(tls.port) + "/doc/a.json";
    Options o;
    o.env = {"SSL_CERT_FILE=" + certs.file("ca.pem"), "SSL_CERT_DIR"};
    Attempt a = attempt(action, o);
    SKIP_IF_NOT_ISOLATED(a);
    expectHandled(a, c.pattern == "success"
                         ? c.pattern
                         : exact("error: Post \"" + action + "\": " + c.pattern) + ".*");
  }
}

// A port on 127.0.0.1 that takes connections and never says a word: the
// kernel completes them, nobody accepts them.
class SilentListener {
 public:
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// The TLS handshake has ten seconds of its own, however long the deadline.
TEST_F(Faults, StalledTlsHandshake) {
  SilentListener silent;
  const std::string target = "https://127.0.0.1:" + silent.port() + "/doc/a.json";
  TempDir docs;
  writeFile(docs.file("action.json"), R"({"v1":{"chain":")" + target + R"("}})");
  const std::vector<Case> cases = {
      {"action", target, error("Post \"" + target + "\": net/http: TLS handshake timeout")},
      {"chain link", "file://" + docs.file("action.json"),
       error("Head \"" + target + "\": net/http: TLS handshake timeout")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.limits = "exchange=30000";
    Attempt a = attempt(c.input, o);
    SKIP_IF_NOT_ISOLATED(a);
    expectHandled(a, c.pattern);
    EXPECT_GE(a.seconds, 10);
    EXPECT_LT(a.seconds, 25);
  }
}

TEST_F(Faults, ProxyFaults) {
  serve("a.json", R"({"v1":{"vars":{"x":"1"}}})");
  const std::string closed = std::to_string(closedPort());
  struct ProxyCase {
    std::string name, env, action, pattern;
  };
  const std::vector<ProxyCase> cases = {
      {"proxy down", "HTTP_PROXY=http://127.0.0.1:" + closed, "http://zelvo.invalid/doc/a.json",
       error("Post \"http://zelvo.invalid/doc/a.json\": proxyconnect tcp: dial tcp 127.0.0.1:" +
             closed + ": connect: connection refused")},
      {"proxy refuses", "HTTP_PROXY=" + url(""), "http://zelvo.invalid/doc/a.json",
       error("Bad status code: got 407, expected 200 code")},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    // The report goes to 127.0.0.1, which is never reached through a proxy.
    o.env = {c.env, "NO_PROXY", "no_proxy", "http_proxy", "https_proxy"};
    Attempt a = attempt(c.action, o);
    SKIP_IF_NOT_ISOLATED(a);
    expectHandled(a, c.pattern);
  }
}

// A proxy that refuses the CONNECT: the cause should be the reason phrase
// of its answer ("Forbidden" for 403). Disabled: the HTTP layer reports
// libcurl's own text with its first letter lowered ("cONNECT tunnel failed,
// response 403"); it needs the proxy's status (CURLINFO_HTTP_CONNECTCODE)
// turned into its reason phrase.
TEST_F(Faults, ProxyRefusingTheTunnel) {
  Options o;
  o.env = {"HTTPS_PROXY=" + url(""), "NO_PROXY", "no_proxy", "http_proxy", "https_proxy"};
  Attempt a = attempt("https://zelvo.invalid/doc/a.json", o);
  SKIP_IF_NOT_ISOLATED(a);
  expectHandled(a, error("Post \"https://zelvo.invalid/doc/a.json\": Forbidden"));
}

// A tmpfs mounted over a directory for one test, unmounted at the end.
class Mount {
 public:
  Mount(const std::string& dir, unsigned long flags, const std::string& options) : dir_(dir) {
    ok_ =
        geteuid() == 0 && mount("zelvo-faults", dir.c_str(), "tmpfs", flags, options.c_str()) == 0;
  }
  ~Mount() {
    if (ok_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST_F(Faults, UnusableTemporaryDirectory) {
  TempDir docs, readOnly, full;
  Mount ro(readOnly.path(), MS_RDONLY, "size=64k");
  Mount small(full.path(), 0, "size=64k");
  if (!ro.ok() || !small.ok()) ZELVO_SKIP("needs root to mount a tmpfs");
  const std::string missing = docs.file("missing");
  struct TmpCase {
    std::string name, tmpdir, chain, pattern;
  };
  const std::vector<TmpCase> cases = {
      {"missing", missing, url("/doc/a.json"),
       "error: open " + regexEscape(missing) + "/getdownload-[0-9]+: no such file or directory"},
      {"read-only", readOnly.path(), url("/doc/a.json"),
       "error: open " + regexEscape(readOnly.path()) +
           "/getdownload-[0-9]+: read-only file system"},
      {"full", full.path(), url("/huge/1000000"),
       "error: write " + regexEscape(full.path()) + "/getdownload-[0-9]+: no space left on device"},
  };
  serve("a.json", R"({"v1":{"vars":{"x":"1"}}})");
  for (const TmpCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(docs.file("action.json"), R"({"v1":{"chain":")" + c.chain + R"("}})");
    Options o;
    o.tmpdir = c.tmpdir;
    Attempt a = attempt("file://" + docs.file("action.json"), o);
    SKIP_IF_NOT_ISOLATED(a);
    expectHandled(a, c.pattern);
  }
}

TEST_F(Faults, HugeDocumentsAreRefusedInBoundedMemory) {
  if (!testutil::fileExists("/usr/bin/time")) ZELVO_SKIP("needs /usr/bin/time (package time)");
  TempDir measure;
  const std::string limit = error("configuration document larger than 67108864 bytes");
  // Posted for: the client stops reading at the limit.
  Options o;
#if !defined(__SANITIZE_ADDRESS__)  // its shadow memory would be measured too
  o.wrapper = "/usr/bin/time";
  o.wrapperArgs = {"-o", measure.file("rss"), "-f", "%M"};
#endif
  // Under user-mode emulation the size is the emulator's: its translation
  // cache counts, and what the client frees stays (qemu-user ignores
  // MADV_DONTNEED). Still far below a document held whole.
  const long boundKiB = testutil::emulator().empty() ? 256 * 1024 : 512 * 1024;
  Attempt posted = attempt(url("/huge/1073741824"), o);
  SKIP_IF_NOT_ISOLATED(posted);
  expectHandled(posted, limit);
  if (!o.wrapper.empty()) {
    long kib = std::atol(testutil::readFile(measure.file("rss")).c_str());
    EXPECT_GT(kib, 0);
    EXPECT_LT(kib, boundKiB) << "a 1 GiB document must not be held in memory";
  }
  EXPECT_LT(posted.seconds, 30);

  // Compressed: the limit holds for what the body unpacks to.
  o.limits = "exchange=20000";
  Attempt packed = attempt(url("/gzip-huge/268435456"), o);
  expectHandled(packed, limit);
  if (!o.wrapper.empty()) {
    EXPECT_LT(std::atol(testutil::readFile(measure.file("rss")).c_str()), boundKiB);
  }

  // Downloaded as a chain link: the temporary file goes too.
  TempDir docs;
  writeFile(docs.file("action.json"), R"({"v1":{"chain":")" + url("/huge/83886080") + R"("}})");
  Options slow;
  slow.limits = "exchange=20000";
  Attempt chained = attempt("file://" + docs.file("action.json"), slow);
  expectHandled(chained, limit);
}

// A document of 60 KB whose record would render to gigabytes (a value
// nested 9,990 levels deep, four spaces a level): the report carries the
// writer's error in place of the rendering, and memory stays bounded.
TEST_F(Faults, DeepRecordsRenderInBoundedMemory) {
  if (!testutil::fileExists("/usr/bin/time")) ZELVO_SKIP("needs /usr/bin/time (package time)");
  std::string deep;
  for (int i = 0; i < 9990; ++i) deep += R"({"a":)";
  deep += "1" + std::string(9990, '}');
  TempDir docs, measure;
  writeFile(docs.file("action.json"), R"({"v1":{"commands":[)" + deep + R"(,["true"]]}})");
  Options o;
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reserves far more address space
  // No more than 1 GiB of address space, and the peak measured.
  o.wrapper = "/bin/sh";
  o.wrapperArgs = {"-c", "ulimit -v 1048576 && exec /usr/bin/time -o " + measure.file("rss") +
                             " -f %M \"$0\" \"$@\""};
#endif
  Attempt a = attempt("file://" + docs.file("action.json"), o);
  SKIP_IF_NOT_ISOLATED(a);
  expectHandled(a, exact("success"));
  EXPECT_EQ(testutil::readFile(root_->file(a.id + ".config")),
            "json: rendering larger than 67108864 bytes\n");
  if (!o.wrapper.empty()) {
    long kib = std::atol(testutil::readFile(measure.file("rss")).c_str());
    EXPECT_GT(kib, 0);
    EXPECT_LT(kib, 256 * 1024);
  }
}

TEST_F(Faults, MalformedDocuments) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string nested = std::string(2000, '[') + std::string(2000, ']');
  struct DocCase {
    std::string name, doc, pattern;
  };
  const std::vector<DocCase> cases = {
      {"empty", "", error("EOF")},
      {"white space", " \n\t ", error("EOF")},
      {"ends inside", R"({"v1":{"vars":{"x":"1"},"chain":[)", error("unexpected EOF")},
      {"syntax", R"({"v1" 1})", error("invalid character '1' after object key")},
      {"too deep", R"({"v1":{"vars":{"x":)" + deep + "}}}",
       error("invalid character '[' exceeded max depth")},
      {"deep but allowed", R"({"v1":{"vars":{"x":)" + nested + "}}}", exact("success")},
      {"null document", "null", exact("success")},
      {"invalid UTF-8",
       "{\"v1\":{\"vars\":{\"x\":\"a\xff\xfe"
       "b\"}}}",
       exact("success")},
      {"array document", "[]", "error: json: cannot unmarshal array into .+"},
      {"text document", R"("text")", "error: json: cannot unmarshal string into .+"},
      {"files as array", R"({"v1":{"files":[]}})",
       "error: json: cannot unmarshal array into .*files.*"},
      {"file spec as text", R"({"v1":{"files":{"f":"x"}}})",
       "error: json: cannot unmarshal string into .*files.*"},
      {"commands as object", R"({"v1":{"commands":{}}})",
       "error: json: cannot unmarshal object into .*commands.*"},
      {"env number", R"({"v1":{"env":{"A":1}}})",
       "error: json: cannot unmarshal number into .*env.*"},
      {"karg boolean", R"({"kargs":{"a":true}})",
       "error: json: cannot unmarshal bool into .*kargs.*"},
      {"chain number", R"({"v1":{"chain":5}})",
       "error: json: cannot unmarshal number into .*chain.*"},
      {"number too large", R"({"v1":{"vars":{"n":1e999}}})",
       "error: json: cannot unmarshal number 1e999 into .+"},
      {"number variable", R"({"v1":{"vars":{"n":5}}})", error("Unsupported type: float64 5")},
      {"null variable", R"({"v1":{"vars":{"n":null}}})", error("Unsupported type: <nil> <nil>")},
  };
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir docs;
    writeFile(docs.file("action.json"), c.doc);
    Attempt a = attempt("file://" + docs.file("action.json"));
    SKIP_IF_NOT_ISOLATED(a);
    expectHandled(a, c.pattern);
    if (c.name == "invalid UTF-8") {
      EXPECT_NE(testutil::readFile(root_->file(a.id + ".config"))
                    .find("\"x\": \"a\xef\xbf\xbd\xef\xbf\xbd"
                          "b\""),
                std::string::npos);
    }
  }
}

// `s` as a JSON string, quotes included.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST_F(Faults, HostileTemplatesAndCommandStrings) {
  const std::string big(10000, 'b');
  std::string amplify;
  for (int i = 0; i < 1000; ++i) amplify += "{{.vars.big}}";
  std::string deepIf;
  for (int i = 0; i < 20000; ++i) deepIf += "{{if true}}";
  deepIf += "x";
  for (int i = 0; i < 20000; ++i) deepIf += "{{end}}";
  struct TemplateCase {
    std::string name, command, pattern;
  };
  const std::vector<TemplateCase> cases = {
      {"unclosed action", "echo {{", error("template: tmpl:1: unclosed action")},
      {"unclosed if", "echo {{if true}}x", error("template: tmpl:1: unexpected EOF")},
      {"unclosed comment", "echo {{/* x", error("template: tmpl:1: unclosed comment")},
      {"unclosed string", "echo {{\"abc}}", error("template: tmpl:1: unterminated quoted string")},
      {"undefined function", "echo {{nosuch}}",
       error("template: tmpl:1: function \"nosuch\" not defined")},
      {"unclosed quote", "echo \"abc", error("EOF found when expecting closing quote")},
      {"trailing backslash", "echo abc\\", error("EOF found after escape character")},
      // Nesting ends in an error, not in a stack overflow.
      {"deep nesting", deepIf, error("template: tmpl:1: max expression depth exceeded")},
      {"deep parentheses", "{{" + std::string(100000, '(') + "1" + std::string(100000, ')') + "}}",
       error("template: tmpl:1: max expression depth exceeded")},
      // Recursion runs 10,000 calls deep (on stacks of the engine's own) and
      // stops at 100,000.
      {"deep recursion",
       "true {{define \"a\"}}{{if .}}{{template \"a\" (slice . 1)}}{{end}}{{end}}{{template \"a\" "
       ".vars.big}}",
       exact("success")},
      {"endless recursion", "true {{define \"a\"}}{{template \"a\"}}{{end}}{{template \"a\"}}",
       error("template: tmpl:1:30: executing \"a\" at <{{template \"a\"}}>: exceeded maximum "
             "template depth (100000)")},
      {"huge output", "true " + amplify, exact("success")},
      {"output without end", "true " + amplify + amplify + amplify + amplify,
       "error: template: tmpl:1:.* exceeded maximum template output .*"},
  };
  for (const TemplateCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir docs;
    writeFile(docs.file("action.json"), R"({"v1":{"vars":{"big":")" + big + R"("},"commands":[)" +
                                            jsonString(c.command) + "]}}");
    Options o;
    o.args = {"-dryrun"};
    Attempt a = attempt("file://" + docs.file("action.json"), o);
    SKIP_IF_NOT_ISOLATED(a);
    expectHandled(a, c.pattern, true);
    EXPECT_EQ(a.reports, std::vector<std::string>{}) << "a dry run posts no report";
    if (c.name == "huge output") {
      EXPECT_NE(a.log.find("Command: \"true\" \"" + std::string(1000 * big.size(), 'b') + "\"\n"),
                std::string::npos);
    }
  }
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

pid_t readPid(const std::string& path) {
  return testutil::fileExists(path) ? std::atoi(testutil::readFile(path).c_str()) : -1;
}

// Kills a process the test let outlive the client.
struct KillOnExit {
  std::string pidFile;
  ~KillOnExit() {
    if (pid_t pid = readPid(pidFile); alive(pid)) kill(pid, SIGKILL);
  }
};

TEST_F(Faults, HostileCommands) {
  TempDir work;
  KillOnExit orphan{work.file("orphan.pid")};
  const std::string w = work.path();
  writeFile(w + "/plain", "#!/bin/sh\n");  // mode 0644
  struct CommandCase {
    std::string name, commands, pattern;
    bool quiet = false;  // the client's own output goes to /dev/null
    // Short enough for "never ends" to be quick; a case that does real work
    // gets ample time, so that a loaded machine does not fail it.
    std::string limits = "command=500";
  };
  const std::vector<CommandCase> cases = {
      {"child outlives the command",
       R"(["sh","-c","sleep 30 >/dev/null 2>&1 & echo $! > )" + w + R"(/orphan.pid"], ["touch",")" +
           w + R"(/after-orphan"])",
       exact("success")},
      {"closes its output",
       R"(["sh","-c","exec >&- 2>&-; echo lost; exit 0"], ["sh","-c","echo after-close"])",
       exact("success")},
      {"never ends",
       R"(["sh","-c","echo $$ > )" + w + R"(/endless.pid; exec sleep 30"], ["touch",")" + w +
           R"(/after-endless"])",
       error("[\"sh\" \"-c\" \"echo $$ > " + w +
             "/endless.pid; exec sleep 30\"] : signal: killed")},
      {"ended by a signal", R"(["sh","-c","kill -TERM $$"])",
       error("[\"sh\" \"-c\" \"kill -TERM $$\"] : signal: terminated")},
      {"not on PATH", R"(["zelvo-no-such-program"])",
       error("[\"zelvo-no-such-program\"] : exec: \"zelvo-no-such-program\": executable file not "
             "found in $PATH")},
      {"not executable", R"([")" + w + R"(/plain"])",
       error("[\"" + w + "/plain\"] : fork/exec " + w + "/plain: permission denied")},
      // A word with a NUL byte: nothing starts, not even the command the
      // word would be cut down to.
      {"NUL in a word", R"(["/bin/sh","-c","touch )" + w + R"(/nul-ran\u0000; exit 3"])",
       error("[\"/bin/sh\" \"-c\" \"touch " + w +
             "/nul-ran\\x00; exit 3\"] : fork/exec /bin/sh: invalid argument")},
      {"NUL in a string command", R"("/bin/echo a\u0000b c")",
       error("[\"/bin/echo\" \"a\\x00b\" \"c\"] : fork/exec /bin/echo: invalid argument")},
      {"NUL in the program's name", R"(["true\u0000x"])",
       error("[\"true\\x00x\"] : exec: \"true\\x00x\": executable file not found in $PATH")},
      {"a gigabyte of output", R"(["sh","-c","head -c 1073741824 /dev/zero"])", exact("success"),
       true, "command=15000"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Under qemu-user a failed exec shows as exit status 127.
    if (c.name == "not executable" &&
        testutil::passedOverUnderEmulation("qemu-user hides the error of a failed exec")) {
      continue;
    }
    TempDir docs;
    writeFile(docs.file("action.json"), R"({"v1":{"commands":[)" + c.commands + "]}}");
    Options o;
    o.limits = c.limits;
    if (c.quiet) {
      o.wrapper = "/bin/sh";
      o.wrapperArgs = {"-c", "exec \"$0\" \"$@\" >/dev/null"};
    }
    Attempt a = attempt("file://" + docs.file("action.json"), o);
    SKIP_IF_NOT_ISOLATED(a);
    expectHandled(a, c.pattern);
    EXPECT_LT(a.seconds, 20);
    if (c.name == "closes its output") {
      EXPECT_NE(a.run.out.find("after-close\n"), std::string::npos);
    }
  }
  EXPECT_TRUE(testutil::fileExists(w + "/after-orphan"));
  EXPECT_TRUE(alive(readPid(w + "/orphan.pid")))
      << "only the command itself is the client's to end";
  EXPECT_FALSE(alive(readPid(w + "/endless.pid")))
      << "the command past its deadline was not killed";
  EXPECT_FALSE(testutil::fileExists(w + "/after-endless"));
  EXPECT_FALSE(testutil::fileExists(w + "/nul-ran"));
}

// Standard output is a pipe whose reader has gone (a boot script's logger
// that died): the kernel parameter line cannot be written, and the attempt
// must still end in its result, report and decision.
TEST_F(Faults, StandardOutputWithoutAReader) {
  TempDir docs;
  writeFile(docs.file("action.json"), R"({"v1":{"commands":[["sh","-c","echo lost"]]}})");
  Options o;
  o.wrapper = "/bin/sh";
  // The client starts once `true` has ended; it links its own /proc entry
  // first, as the isolation script does, for the sanitizers.
  o.wrapperArgs = {
      "-c", R"sh((sleep 0.3; exec /bin/sh -c 'ln -s "${1%/self}/$$" /proc/$$ 2>/dev/null; )sh"
            R"sh(shift; exec "$@"' sh "$(readlink /proc/self)" "$0" "$@") | true)sh"};
  Attempt a = attempt("file://" + docs.file("action.json"), o);
  SKIP_IF_NOT_ISOLATED(a);
  // The command meets the broken pipe as any program would.
  expectHandled(a, error("[\"sh\" \"-c\" \"echo lost\"] : signal: broken pipe"));
}

// Started with its standard descriptors closed, the client puts the null
// device in their place before it opens anything else: its log lines go
// there, not into one of its connections, and a command finds the null
// device there and no socket or pipe of the client's beside it.
TEST_F(Faults, ClosedStandardDescriptorsGetTheNullDevice) {
  TempDir work;
  const std::string script = work.file("fds.py"), seen = work.file("fds");
  writeFile(script,
            "import os, sys\n"
            "out = open(sys.argv[1], 'w')\n"
            "for fd in sorted(int(n) for n in os.listdir('/proc/self/fd')):\n"
            "    try:\n"
            "        if fd != out.fileno():\n"
            "            out.write('%d %s\\n' % (fd, os.readlink('/proc/self/fd/%d' % fd)))\n"
            "    except OSError:\n"
            "        pass  # the listing's own, closed by now\n");
  serve("fds.json", R"({"v1":{"commands":[["python3",")" + script + R"(",")" + seen + R"("]]}})");
  for (const std::string closed : {">&- 2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closed);
    ::unlink(seen.c_str());
    Options o;
    o.wrapper = "/bin/sh";
    o.wrapperArgs = {"-c", "exec \"$0\" \"$@\" " + closed};
    Attempt a = attempt(url("/doc/fds.json"), o);
    SKIP_IF_NOT_ISOLATED(a);
    EXPECT_EQ(a.reports, std::vector<std::string>{"success"});
    EXPECT_EQ(a.run.status, 0);
    EXPECT_FALSE(a.run.rebootWritten);
    EXPECT_EQ(a.run.out + a.run.err, "");
    EXPECT_EQ(testutil::readFile(seen), "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
    EXPECT_EQ(a.leftovers, std::vector<std::string>{});
  }
}

// Without /dev/null (a /dev of its own that lacks it), a command fails at
// its input, before anything starts. Started with its standard output and
// error closed as well, the client still gets its report out.
TEST_F(Faults, WithoutTheNullDeviceACommandFailsAtItsInput) {
  serve("echo.json", R"({"v1":{"commands":[["/bin/echo","hi"]]}})");
  const std::string want =
      "error: [\"/bin/echo\" \"hi\"] : open /dev/null: no such file or directory";
  for (const std::string closed : {"", ">&- 2>&-"}) {
    SCOPED_TRACE(closed);
    Options o;
    o.wrapper = "/bin/sh";
    // The isolation's mount namespace is this run's alone.
    o.wrapperArgs = {"-c",
                     "mount -t tmpfs -o size=16k zelvo-dev /dev && exec \"$0\" \"$@\" " + closed};
    Attempt a = attempt(url("/doc/echo.json"), o);
    SKIP_IF_NOT_ISOLATED(a);
    EXPECT_EQ(a.reports, std::vector<std::string>{want}) << a.log;
    EXPECT_EQ(a.run.status, 0) << a.log;
    EXPECT_TRUE(a.run.rebootWritten);
    EXPECT_EQ(a.run.out.find("hi"), std::string::npos);
    EXPECT_EQ(a.leftovers, std::vector<std::string>{});
    if (closed.empty()) expectHandled(a, exact(want));
  }
}

// The options of a run under a limit of `limit` open files.
Options underFileLimit(int limit) {
  Options o;
  std::vector<std::string> wrapper = testutil::underFileLimit(limit);
  o.wrapper = wrapper[0];
  o.wrapperArgs.assign(wrapper.begin() + 1, wrapper.end());
  return o;
}

// Under a low limit on open files the reboot still goes out, whatever
// else failed for want of descriptors: what the client keeps open (its
// connections and their wake-up sockets, the null device and the pipe of
// its commands) is closed before it.
TEST_F(Faults, RebootUnderALowLimitOfOpenFiles) {
#if defined(__SANITIZE_ADDRESS__)
  // Short of descriptors, the sanitizers' own checks (a pipe for each look
  // at memory) fail and report faults that are not there.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  serve("fails.json", R"({"v1":{"commands":[["sh","-c","exit 3"]]}})");
  TempDir docs;
  writeFile(docs.file("fails.json"), R"({"v1":{"commands":[["sh","-c","exit 3"]]}})");
  const std::string failed = error("[\"sh\" \"-c\" \"exit 3\"] : exit status 3");
  struct Source {
    std::string action, report;
  } sources[] = {
      {url("/doc/fails.json"), ""},
      // No connection at all: only what the commands keep.
      {"file://" + docs.file("fails.json"), "http://[::1/unparsable"},
  };
  for (const Source& s : sources) {
    for (int limit = 4; limit <= 16; ++limit) {
      SCOPED_TRACE(s.action + " under ulimit -n " + std::to_string(limit));
      Options o = underFileLimit(limit);
      o.reportURL = s.report;
      Attempt a = attempt(s.action, o);
      SKIP_IF_NOT_ISOLATED(a);
      ASSERT_EQ(a.results.size(), 1u) << a.log;
      EXPECT_EQ(a.results[0].rfind("error: ", 0), 0u) << a.results[0];
      EXPECT_EQ(a.log.find("sysrq"), std::string::npos) << a.log;
      EXPECT_EQ(a.run.status, 0) << a.log;
      EXPECT_EQ(a.run.sysrq, "1");
      EXPECT_EQ(a.run.trigger, "b");
      EXPECT_EQ(a.leftovers, std::vector<std::string>{});
      // With enough of them, the attempt is the usual one.
      if (limit == 16 && s.report.empty()) expectHandled(a, failed);
      if (limit == 16 && !s.report.empty()) {
        EXPECT_TRUE(std::regex_match(a.results[0], std::regex(failed)));
      }
    }
  }
}

// Short of descriptors, a connection that cannot even get its socket
// says so, in the words of a failed dial: the action's POST, a chain's
// HEAD and GET, a download and the report alike. Never a refusal by a
// server that is up.
TEST_F(Faults, NoSocketForWantOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  serve("ok.json", R"({"v1":{"vars":{"x":"1"}}})");
  serve("payload", "payload\n");
  TempDir docs;
  writeFile(docs.file("chain.json"), R"({"v1":{"chain":")" + url("/doc/ok.json") + R"("}})");
  writeFile(docs.file("files.json"),
            R"({"v1":{"files":{"f":{"url":")" + url("/doc/payload") + R"("}}}})");
  writeFile(docs.file("fails.json"), R"({"v1":{"commands":[["sh","-c","exit 3"]]}})");
  const std::string noSocket = "dial tcp 127.0.0.1:" + port() + ": socket: too many open files";
  struct Step {
    std::string name, action, words;  // the words that name the failed exchange
    bool inReport;                    // its failure is the report's, logged
  } cases[] = {
      {"action", url("/doc/ok.json"), "Post \"" + url("/doc/ok.json") + "\": ", false},
      {"chain", "file://" + docs.file("chain.json"), url("/doc/ok.json"), false},
      {"download", "file://" + docs.file("files.json"), url("/doc/payload"), false},
      {"report", "file://" + docs.file("fails.json"), "Post \"", true},
  };
  for (const Step& c : cases) {
    bool seen = false;
    for (int limit = 4; limit <= 12 && !seen; ++limit) {
      SCOPED_TRACE(c.name + " under ulimit -n " + std::to_string(limit));
      Attempt a = attempt(c.action, underFileLimit(limit));
      SKIP_IF_NOT_ISOLATED(a);
      ASSERT_EQ(a.results.size(), 1u) << a.log;
      EXPECT_EQ(a.log.find("connection refused"), std::string::npos) << a.log;
      // Every failed dial is one for want of a socket.
      for (size_t at = a.log.find("dial tcp"); at != std::string::npos;
           at = a.log.find("dial tcp", at + 1)) {
        EXPECT_EQ(a.log.compare(at, noSocket.size(), noSocket), 0) << a.log;
      }
      const std::string& text = c.inReport ? a.log : a.results[0];
      const size_t at = text.find(noSocket);
      seen = at != std::string::npos && text.rfind(c.words, at) != std::string::npos;
      EXPECT_EQ(a.leftovers, std::vector<std::string>{});
    }
    EXPECT_TRUE(seen) << c.name << ": no limit left the exchange without its socket";
  }
}

// The first attempt stages a file, overlays the environment and fails; the
// retry must find both as they were before it.
TEST_F(Faults, RetryFindsTheEnvironmentAndTmpdirAsBefore) {
  serve("payload", "payload\n");
  TempDir docs;
  const std::string d = docs.path();
  writeFile(docs.file("second.json"), R"({"v1":{"commands":[["/bin/sh","-c",)"
                                      R"("echo mark=${ZELVO_FAULT_MARK-unset} path=$PATH > )" +
                                          d + R"(/seen"]]}})");
  writeFile(
      docs.file("action.json"),
      R"({"v1":{"files":{"f":{"url":")" + url("/doc/payload") +
          R"("}},"env":{"ZELVO_FAULT_MARK":"set","PATH":"/nonexistent"},"commands":[["/bin/sh","-c",)"
          R"("echo {{.files.f.name}} > )" +
          d + "/staged; /bin/cp " + d + "/second.json " + d + R"(/action.json; exit 3"]]}})");
  Options o;
  o.args = {"-retry=true"};
  o.limits = "pause=50,window=5000,command=5000,download=5000";
  Attempt a = attempt("file://" + docs.file("action.json"), o);
  SKIP_IF_NOT_ISOLATED(a);
  ASSERT_EQ(a.results.size(), 2u) << a.log;
  // The words are shown as run, with the staged file's path in place.
  EXPECT_TRUE(std::regex_match(
      a.results[0], std::regex(regexEscape("error: [\"/bin/sh\" \"-c\" \"echo /") + ".+ > " +
                               regexEscape(d) + ".+; exit 3\"\\] : exit status 3")))
      << a.results[0];
  EXPECT_EQ(a.results[1], "success");
  EXPECT_EQ(a.reports, a.results);
  EXPECT_FALSE(a.run.rebootWritten);
  const std::string staged = testutil::readFile(d + "/staged");
  ASSERT_FALSE(staged.empty());
  EXPECT_FALSE(testutil::fileExists(staged.substr(0, staged.size() - 1))) << staged;
  EXPECT_EQ(testutil::readFile(d + "/seen"),
            "mark=unset path=" + std::string(getenv("PATH")) + "\n");
  EXPECT_EQ(a.leftovers, std::vector<std::string>{});
}

// ---- Verified downloads and kept connections, through the real client ----

std::string hexDigest(const std::string& data) {
  return nextboot::hexEncode(nextboot::download::sha256(data));
}

// Bytes that differ from place to place, so that any byte lost, doubled or
// out of order shows in the digest.
std::string varied(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST_F(Faults, VerifiedDownloads) {
  const std::string boundary = varied(3 * 32768), odd = varied(1048579);
  serve("boundary", boundary);
  serve("odd", odd);
  serve("empty", "");
  std::string lastFlipped = odd;
  lastFlipped.back() ^= 1;
  struct FileCase {
    std::string name, path, digest, pattern;
  };
  const std::vector<FileCase> cases = {
      {"ends at a 32 KiB boundary", "/doc/boundary", hexDigest(boundary), exact("success")},
      {"several reads and a short one", "/doc/odd", hexDigest(odd), exact("success")},
      {"empty", "/doc/empty", hexDigest(""), exact("success")},
      {"empty, other digest", "/doc/empty", hexDigest("x"), error("checksum mismatch")},
      {"only the last byte differs", "/doc/odd", hexDigest(lastFlipped),
       error("checksum mismatch")},
      // The digest would not match either: the copy's error is the one told.
      {"cut off half-way", "/cut/odd?at=524288", hexDigest(lastFlipped), error("unexpected EOF")},
      {"deadline while the digest trails", "/stall-body", hexDigest(odd),
       error("context deadline exceeded")},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir docs;
    const std::string served = root_->file("docs/" + c.path.substr(c.path.rfind('/') + 1));
    // The command compares what was staged with what was served.
    writeFile(docs.file("action.json"), R"({"v1":{"files":{"f":{"url":")" + url(c.path) +
                                            R"(","sha256":")" + c.digest +
                                            R"("}},"commands":[["cmp","{{.files.f.name}}",")" +
                                            served.substr(0, served.find('?')) + R"("]]}})");
    Attempt a = attempt("file://" + docs.file("action.json"));
    SKIP_IF_NOT_ISOLATED(a);
    expectHandled(a, c.pattern);
    if (a.results[0] == "success") {
      EXPECT_NE(a.log.find("Download saved to: "), std::string::npos) << a.log;
    } else {
      EXPECT_NE(a.log.find("Download failed: " + a.results[0].substr(7) + "\n"), std::string::npos)
          << a.log;
      EXPECT_EQ(a.log.find("Command:"), std::string::npos) << a.log;
    }
  }
}

// A fault server of a test's own, whose request log shows the connections
// ("METHOD PATH conn=N tls=T").
class OwnServer {
 public:
  OwnServer(const Certificates* certs, std::vector<std::string> args = {}) {
    mkdir(root_.file("docs").c_str(), 0755);
    args.insert(args.end(), {"--root", root_.path(), "--lifetime", "120"});
    if (certs) {
      args.insert(args.end(),
                  {"--tls-cert", certs->file("good.pem"), "--tls-key", certs->file("good.key")});
    }
    https_ = certs != nullptr;
    server_ = std::make_unique<LocalServer>("fault_server.py", args);
  }
  bool ok() const { return server_->ok(); }
  int port() const { return server_->port; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(https_ ? "https" : "http") + "://" + host + ":" + std::to_string(port()) +
           path;
  }
  void serve(const std::string& name, const std::string& doc) {
    writeFile(root_.file("docs/" + name), doc);
  }
  std::vector<std::string> requests() const {
    std::string log = root_.file("requests");
    return testutil::fileExists(log) ? lines(testutil::readFile(log)) : std::vector<std::string>{};
  }
  std::vector<std::string> reports(const std::string& id) const {
    std::string f = root_.file(id + ".message");
    return testutil::fileExists(f) ? lines(testutil::readFile(f)) : std::vector<std::string>{};
  }
  // The action of an attempt that follows a chain of two documents and
  // stages three files from this server, then runs `command`.
  std::string chainOfTwoAndThreeFiles(const std::string& host, const std::string& command) {
    std::string files;
    for (std::string f : {"a", "b", "c"}) {
      std::string content = varied(40000 + f[0]);
      serve(f, content);
      files += std::string(files.empty() ? "" : ",") + "\"" + f + "\":{\"url\":\"" +
               url("/doc/" + f, host) + "\",\"sha256\":\"" + hexDigest(content) + "\"}";
    }
    serve("second.json", R"({"v1":{"files":{)" + files + R"(},"commands":[)" + command + "]}}");
    serve("first.json", R"({"v1":{"chain":")" + url("/doc/second.json", host) + R"("}})");
    serve("action.json", R"({"v1":{"chain":")" + url("/doc/first.json", host) + R"("}})");
    return url("/doc/action.json", host);
  }

 private:
  TempDir root_;
  bool https_ = false;
  std::unique_ptr<LocalServer> server_;
};

// "conn=N tls=T" of each logged request.
std::vector<std::string> connections(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (const std::string& r : requests) out.push_back(r.substr(r.find(" conn=") + 1));
  return out;
}

TEST_F(Faults, OneConnectionForAWholeHttpsAttempt) {
  Certificates certs;
  if (!certs.ok()) ZELVO_SKIP("openssl cannot make the certificates");
  OwnServer tls(&certs);
  ASSERT_TRUE(tls.ok());
  Options o;
  o.env = {"SSL_CERT_FILE=" + certs.file("ca.pem"), "SSL_CERT_DIR"};
  o.reportURL = tls.url("/report/whole");
  Attempt a = attempt(tls.chainOfTwoAndThreeFiles("127.0.0.1", R"(["true"])"), o);
  SKIP_IF_NOT_ISOLATED(a);
  ASSERT_EQ(a.results, std::vector<std::string>{"success"}) << a.log;
  EXPECT_EQ(tls.reports("whole"), a.results);
  EXPECT_EQ(a.leftovers, std::vector<std::string>{});
  std::vector<std::string> requests = tls.requests();
  // The action, two chain documents and three files (a HEAD and a GET
  // each), the report: one connection, one handshake.
  ASSERT_EQ(requests.size(), 12u) << ::testing::PrintToString(requests);
  EXPECT_EQ(requests.front(), "POST /doc/action.json conn=1 tls=new");
  EXPECT_EQ(requests.back(), "POST /report/whole conn=1 tls=new");
  EXPECT_EQ(connections(requests), std::vector<std::string>(12, "conn=1 tls=new"));
}

// An action whose one command fails (exit status 1) the first time it runs
// and succeeds from then on: its first run leaves a mark in a directory of
// the object's own.
struct FailsOnceThenPasses {
  TempDir work;
  const std::string doc = R"({"v1":{"commands":[["sh","-c","test -e )" + work.file("mark") +
                          " || { touch " + work.file("mark") + R"(; exit 1; }"]]}})";
};

TEST_F(Faults, ConnectionClosedByTheServerDuringThePauseIsReplaced) {
  Certificates certs;
  if (!certs.ok()) ZELVO_SKIP("openssl cannot make the certificates");
  // The server closes a connection that has waited 300 ms for a request;
  // the pause before the retry is 800 ms.
  OwnServer tls(&certs, {"--idle-timeout", "0.3"});
  ASSERT_TRUE(tls.ok());
  FailsOnceThenPasses failsOnce;
  tls.serve("action.json", failsOnce.doc);
  Options o;
  o.args = {"-retry=true"};
  o.limits = "pause=800,window=20000";
  o.env = {"SSL_CERT_FILE=" + certs.file("ca.pem"), "SSL_CERT_DIR"};
  o.reportURL = tls.url("/report/twice");
  Attempt a = attempt(tls.url("/doc/action.json"), o);
  SKIP_IF_NOT_ISOLATED(a);
  ASSERT_EQ(a.results.size(), 2u) << a.log;
  EXPECT_EQ(a.results[1], "success");
  EXPECT_EQ(tls.reports("twice"), a.results);
  // The second attempt's exchanges went on a new connection, which resumed
  // the TLS session of the first.
  EXPECT_EQ(connections(tls.requests()),
            (std::vector<std::string>{"conn=1 tls=new", "conn=1 tls=new", "conn=2 tls=resumed",
                                      "conn=2 tls=resumed"}))
      << ::testing::PrintToString(tls.requests());
}

// The server reads a request on a kept connection and closes it without a
// reply, once per path: the chain's HEAD goes again on a new connection,
// the report does not, and its failure is logged as on a new connection.
TEST_F(Faults, AKeptConnectionThatDiesSendsAHeadAgainButNotTheReport) {
  Certificates certs;
  if (!certs.ok()) ZELVO_SKIP("openssl cannot make the certificates");
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    OwnServer server(https ? &certs : nullptr);
    ASSERT_TRUE(server.ok());
    server.serve("second.json", R"({"v1":{"vars":{"x":"1"}}})");
    server.serve("action.json",
                 R"({"v1":{"chain":")" + server.url("/drop-once/doc/second.json") + R"("}})");
    Options o;
    o.env = {"SSL_CERT_FILE=" + certs.file("ca.pem"), "SSL_CERT_DIR"};
    o.reportURL = server.url("/drop-once/report/kept");
    Attempt a = attempt(server.url("/doc/action.json"), o);
    SKIP_IF_NOT_ISOLATED(a);
    ASSERT_EQ(a.results, std::vector<std::string>{"success"}) << a.log;
    EXPECT_EQ(server.reports("kept"), a.results);
    EXPECT_EQ(lines(a.log).back(), "Post \"" + o.reportURL + "\": EOF") << a.log;
    EXPECT_EQ(a.run.status, 0);
    EXPECT_FALSE(a.run.rebootWritten);
    const std::string tls = https ? " tls=new" : " tls=-";
    EXPECT_EQ(
        server.requests(),
        (std::vector<std::string>{
            "POST /doc/action.json conn=1" + tls,
            "HEAD /drop-once/doc/second.json conn=1" + tls + " dropped",
            "HEAD /drop-once/doc/second.json conn=2" + (https ? std::string(" tls=resumed") : tls),
            "GET /drop-once/doc/second.json conn=2" + (https ? std::string(" tls=resumed") : tls),
            "POST /drop-once/report/kept conn=2" + (https ? std::string(" tls=resumed") : tls) +
                " dropped",
        }));
  }
}

// The same for the action POST of the second attempt: that attempt fails
// with the text of the failure, and the run loop's next attempt, a new
// request, gets the action.
TEST_F(Faults, AnActionPostOnAKeptConnectionThatDiesIsNotSentAgain) {
  OwnServer server(nullptr);
  ASSERT_TRUE(server.ok());
  FailsOnceThenPasses failsOnce;
  server.serve("action.json", failsOnce.doc);
  Options o;
  o.args = {"-retry=true"};
  o.limits = "pause=800,window=20000";
  o.reportURL = server.url("/report/again");
  const std::string action = server.url("/drop-once/doc/action.json");
  Attempt a = attempt(action, o);
  SKIP_IF_NOT_ISOLATED(a);
  ASSERT_EQ(a.results.size(), 3u) << a.log;
  EXPECT_TRUE(a.results[0].ends_with("] : exit status 1")) << a.results[0];
  EXPECT_EQ(a.results[1], "error: Post \"" + action + "\": EOF");
  EXPECT_EQ(a.results[2], "success");
  EXPECT_EQ(server.reports("again"), a.results);
  EXPECT_EQ(server.requests(), (std::vector<std::string>{
                                   "POST /drop-once/doc/action.json conn=1 tls=-",
                                   "POST /report/again conn=1 tls=-",
                                   "POST /drop-once/doc/action.json conn=1 tls=- dropped",
                                   "POST /report/again conn=2 tls=-",
                                   "POST /drop-once/doc/action.json conn=2 tls=-",
                                   "POST /report/again conn=2 tls=-",
                               }));
  EXPECT_FALSE(a.run.rebootWritten);
}

TEST_F(Faults, OneConnectionThroughTheProxy) {
  Certificates certs;
  if (!certs.ok()) ZELVO_SKIP("openssl cannot make the certificates");
  for (bool https : {true, false}) {
    SCOPED_TRACE(https ? "https" : "http");
    OwnServer server(https ? &certs : nullptr);
    ASSERT_TRUE(server.ok());
    TempDir logs;
    LocalServer proxy("tunnel_proxy.py", {"--log", logs.file("proxy.log"), "--lifetime", "60"});
    ASSERT_TRUE(proxy.ok());
    // A name that only the proxy resolves (to 127.0.0.1): loopback itself
    // is never proxied.
    const std::string host = "boot.zelvo.test";
    Options o;
    o.env = {"SSL_CERT_FILE=" + certs.file("ca.pem"),
             "SSL_CERT_DIR",
             "NO_PROXY",
             "no_proxy",
             "http_proxy",
             "https_proxy",
             std::string(https ? "HTTPS_PROXY=" : "HTTP_PROXY=") + proxy.url("")};
    o.reportURL = server.url("/report/proxied", host);
    Attempt a = attempt(server.chainOfTwoAndThreeFiles(host, R"(["true"])"), o);
    SKIP_IF_NOT_ISOLATED(a);
    ASSERT_EQ(a.results, std::vector<std::string>{"success"}) << a.log;
    EXPECT_EQ(server.reports("proxied"), a.results);
    std::vector<std::string> through = lines(testutil::readFile(logs.file("proxy.log")));
    if (https) {
      // One tunnel for all twelve exchanges.
      EXPECT_EQ(through, (std::vector<std::string>{"CONNECT " + host + ":" +
                                                   std::to_string(server.port()) + " conn=1"}));
      EXPECT_EQ(connections(server.requests()), std::vector<std::string>(12, "conn=1 tls=new"));
    } else {
      ASSERT_EQ(through.size(), 12u) << ::testing::PrintToString(through);
      EXPECT_EQ(connections(through), std::vector<std::string>(12, "conn=1"));
    }
  }
}

}  // namespace
