// The record's own tests: loading a document into `Config`, following its
// chain, running its commands (evaluated, with its files staged and its
// environment laid over the process's) and reporting it.

#include "nextboot/v1.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "nextboot/base/reader.h"
#include "tests/download_servers.h"
#include "tests/raw_server.h"
#include "tests/report_server.h"
#include "tests/test_platform.h"
#include "tests/testutil.h"

namespace nextboot {
namespace {

using testutil::stripLogPrefixes;
using testutil::TempDir;
using testutil::writeFile;

// What the record's steps wrote to the output and logged (without the
// date prefixes) since the last look, taken from its platform.
struct Captured {
  std::string out, log;
};

Captured taken(testutil::TestPlatform& platform) {
  return {platform.takeOutput(), stripLogPrefixes(platform.takeLog())};
}

// ---------------------------------------------------------------------------
// Loading a document and following its chain

TEST(LoadAction, MergesKernelParametersOnlyWhenAskedAndNeverReplaces) {
  TempDir dir;
  writeFile(dir.file("a.json"), R"({"kargs":{"a":"new","c":"3"},"v1":{"chain":"x"}})");
  testutil::TestPlatform platform;
  Config config(platform);
  config.Kargs = {{"a", ""}, {"b", "2"}};
  EXPECT_FALSE(config.loadAction("file://" + dir.file("a.json"), "POST", true));
  Captured c = taken(platform);
  EXPECT_EQ(config.Kargs, (StringMap{{"a", ""}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(c.out, "map[a: b:2 c:3]\n");
  EXPECT_NE(c.log.find("Warning: ignoring \"a\"=\"new\"; preserving current value \"\"\n"),
            std::string::npos);
  EXPECT_NE(c.log.find("Info: \"c\"=\"3\"\n"), std::string::npos);
  ASSERT_TRUE(config.V1);
  EXPECT_EQ(config.V1->Chain, "x");

  // Chain links are loaded with add-kargs off: their parameters are ignored.
  writeFile(dir.file("b.json"), R"({"kargs":{"d":"4"}})");
  EXPECT_FALSE(config.loadAction("file://" + dir.file("b.json"), "GET", false));
  c = taken(platform);
  EXPECT_EQ(c.out, "map[a: b:2 c:3]\n");
  EXPECT_EQ(config.Kargs.count("d"), 0u);
}

TEST(LoadAction, FailedLoadLeavesTheRecordAsItWas) {
  TempDir dir;
  testutil::TestPlatform platform;
  Config config(platform);
  config.Kargs = {{"k", "v"}};
  config.V1 = std::make_unique<V1>();
  config.V1->Chain = "kept";
  const std::pair<std::string, std::string> cases[] = {
      {"file://" + dir.file("missing.json"),
       "open " + dir.file("missing.json") + ": no such file or directory"},
      {"file://", "open : no such file or directory"},
      {"file://" + dir.file("empty.json"), "EOF"},
      {"file://" + dir.file("cut.json"), "unexpected EOF"},
      // Not the good document that the path up to its NUL names.
      {"file://" + dir.file("good.json") + std::string("\0.x", 3),
       "open " + dir.file("good.json") + std::string("\0.x", 3) + ": invalid argument"},
  };
  writeFile(dir.file("good.json"), R"({"v1":{"chain":"replaced"}})");
  writeFile(dir.file("empty.json"), " \n\t ");
  writeFile(dir.file("cut.json"), R"({"kargs":{"x":"1"},"v1":{"chain":"y")");
  for (const auto& [url, want] : cases) {
    Error err = config.loadAction(url, "POST", true);
    EXPECT_EQ(err.text(), want) << url;
    EXPECT_EQ(taken(platform).out, "") << url;
    EXPECT_EQ(config.Kargs, (StringMap{{"k", "v"}}));
    ASSERT_TRUE(config.V1);
    EXPECT_EQ(config.V1->Chain, "kept");
  }
}

TEST(LoadAction, DocumentWithoutBodyCountsAsAnEmptyBody) {
  TempDir dir;
  for (const char* doc : {"null", R"({"kargs":{"z":"1"}})"}) {
    writeFile(dir.file("a.json"), doc);
    testutil::TestPlatform platform;
    Config config(platform);
    config.V1 = std::make_unique<V1>();
    config.V1->Chain = "old";
    EXPECT_FALSE(config.loadAction("file://" + dir.file("a.json"), "POST", false));
    ASSERT_TRUE(config.V1) << doc;
    EXPECT_EQ(config.V1->Chain, "") << doc;
    EXPECT_TRUE(config.Kargs.empty()) << doc;
  }
}

// The action document is one JSON value read up to its end, so what a
// reply holds after it (a gzip trailer, the chunked framing) is never read;
// a chain document is downloaded whole first, and every fault in its reply
// fails the load and leaves no temporary file.
TEST(LoadAction, TheActionIsReadToTheEndOfItsValueAChainDocumentWhole) {
  const std::string doc = R"({"v1":{"vars":{"x":"1"}}})";
  const std::string g = testutil::gzipped(doc);
  std::string badCrc = g;
  badCrc[g.size() - 8] ^= 1;
  auto gz = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string inOneChunk = "19\r\n" + doc;
  struct Case {
    std::string name, reply, post, get;  // the load errors, "" for none
  };
  const std::vector<Case> cases = {
      {"gzip without its trailer", gz(g.substr(0, g.size() - 8)), "", "unexpected EOF"},
      {"gzip with a bad checksum", gz(badCrc), "", "gzip: invalid checksum"},
      {"gzip cut inside the value", gz(g.substr(0, g.size() - 14)), "unexpected EOF",
       "unexpected EOF"},
      {"gzip that is not", gz(doc), "gzip: invalid header", "gzip: invalid header"},
      {"chunk without its CRLF", chunked + inOneChunk + "X\r\n0\r\n\r\n", "",
       "malformed chunked encoding"},
      {"no end of the trailer", chunked + inOneChunk + "\r\n0\r\n", "",
       "http: unexpected EOF reading trailer"},
      {"bad chunk size inside the value", chunked + "5\r\n" + doc.substr(0, 5) + "\r\nzz\r\n",
       "invalid byte in chunk length", "invalid byte in chunk length"},
      {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + doc, "",
       "unexpected EOF"},
  };
  // The HEAD of the download gets a 405, and then a plain GET follows.
  const testutil::RawServer::Reply noHead{
      "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  TempDir tmp;
  testutil::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string method : {"POST", "GET"}) {
      testutil::RawServer server(method == "POST"
                                     ? std::vector<testutil::RawServer::Reply>{{c.reply}}
                                     : std::vector<testutil::RawServer::Reply>{noHead, {c.reply}});
      testutil::TestPlatform platform;
      Config config(platform);
      Error err = config.loadAction(server.url("/doc"), method, false);
      EXPECT_EQ(err.text(), method == "POST" ? c.post : c.get) << method;
      EXPECT_EQ(config.V1 != nullptr, !err) << method;
      EXPECT_EQ(testutil::listDir(tmp.path()), std::vector<std::string>{}) << method;
    }
  }
}

TEST(MaybeLoadChain, StopsAtTheFirstFailureKeepingThePreviousBody) {
  TempDir dir;
  writeFile(dir.file("a.json"),
            R"({"v1":{"chain":"file://)" + dir.file("b.json") + R"(","vars":{"from":"a"}}})");
  writeFile(dir.file("b.json"), R"({"v1":{"files":[]}})");
  testutil::TestPlatform platform;
  Config config(platform);
  config.V1 = std::make_unique<V1>();
  config.V1->Chain = "file://" + dir.file("a.json");
  EXPECT_TRUE(config.maybeLoadChain());
  Captured c = taken(platform);
  ASSERT_TRUE(config.V1);
  EXPECT_EQ(config.V1->Vars.at("from"), Value("a"));
  EXPECT_NE(c.log.find("Running chain file://" + dir.file("a.json") + "\nRunning chain file://" +
                       dir.file("b.json") + "\n"),
            std::string::npos);
}

TEST(MaybeLoadChain, ALoopingChainEndsAtTheBound) {
  TempDir dir;
  const std::string self = "file://" + dir.file("loop.json");
  writeFile(dir.file("loop.json"), R"({"v1":{"chain":")" + self + R"("}})");
  testutil::TestPlatform platform;
  Config config(platform);
  config.V1 = std::make_unique<V1>();
  config.V1->Chain = self;
  Error err = config.maybeLoadChain();
  Captured c = taken(platform);
  EXPECT_EQ(err.text(), "chain longer than 100 links: not following " + self);
  size_t lines = 0;
  for (size_t p = c.out.find('\n'); p != std::string::npos; p = c.out.find('\n', p + 1)) ++lines;
  EXPECT_EQ(lines, 100u);
}

TEST(Run, MissingActionParameterFetchesNothing) {
  testutil::TestPlatform platform;
  Config config(platform);
  config.Kargs = {{"zelvo.stage1", "file:///x"}};
  Error err = config.Run("zelvo.stage2", false, false);
  Captured c = taken(platform);
  EXPECT_TRUE(err.is(ErrActionURLKeyNotFound));
  EXPECT_EQ(err.text(), "Action URL key not found");
  EXPECT_EQ(c.log, "Loading config from: \n");
  EXPECT_EQ(c.out, "");
}

TEST(Run, ThePasswordOfTheActionUrlIsNotLogged) {
  testutil::TestPlatform platform;
  Config config(platform);
  config.Kargs = {{"zelvo.stage2", "file:///nonexistent/u:secret@x"},
                  {"p", "http://u:pw@127.0.0.1:1/"}};
  (void)config.Run("p", false, true);
  Captured c = taken(platform);
  EXPECT_EQ(c.log.find("pw"), std::string::npos) << c.log;
  EXPECT_NE(c.log.find("Loading config from: http://u:***@127.0.0.1:1/\n"), std::string::npos)
      << c.log;
}

// ---------------------------------------------------------------------------
// Running the commands of the body

std::optional<std::string> env(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A record on `platform` whose body holds only `commands`.
std::unique_ptr<Config> withCommands(testutil::TestPlatform& platform,
                                     std::vector<Value> commands) {
  auto c = std::make_unique<Config>(platform);
  c->V1 = std::make_unique<V1>();
  c->V1->Commands = std::move(commands);
  return c;
}

TEST(RunCommands, RunsInOrderAndStopsAtTheFirstFailure) {
  testutil::TempDir dir;
  const std::string out = dir.file("out");
  testutil::TestPlatform platform;
  auto c = withCommands(platform, {
                                      List{"sh", "-c", "echo one >> \"$0\"", out},
                                      "sh -c 'echo two >> \"$0\"' " + out,
                                      List{"sh", "-c", "exit 2"},
                                      List{"sh", "-c", "echo three >> \"$0\"", out},
                                  });
  Error err = c->runCommands(false);
  std::string log = taken(platform).log;
  EXPECT_EQ(err.text(), "[\"sh\" \"-c\" \"exit 2\"] : exit status 2");
  EXPECT_EQ(testutil::readFile(out), "one\ntwo\n");
  EXPECT_EQ(log, "Command: \"sh\" \"-c\" \"echo one >> \"$0\"\" \"" + out +
                     "\"\n"
                     "Command: \"sh\" \"-c\" \"echo two >> \"$0\"\" \"" +
                     out +
                     "\"\n"
                     "Command: \"sh\" \"-c\" \"exit 2\"\n");

  EXPECT_FALSE(withCommands(platform, {List{"true"}, "sh -c 'exit 0'"})->runCommands(false));
  EXPECT_FALSE(withCommands(platform, {})->runCommands(false));
}

TEST(RunCommands, SkipsEntriesWithoutWordsAndRunsNothingInADryRun) {
  testutil::TempDir dir;
  const std::string marker = dir.file("marker");
  testutil::TestPlatform platform;
  auto c = withCommands(platform, {List{}, 5, true, nullptr, Map{{"a", "b"}}, " # nothing\n",
                                   List{"touch", marker}, List{"echo", 1000000, "a b"}, "false"});
  Error err = c->runCommands(true);
  std::string log = taken(platform).log;
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(log, "Command: \"touch\" \"" + marker +
                     "\"\nCommand: \"echo\" \"1e+06\" \"a b\"\nCommand: \"false\"\n");
  EXPECT_FALSE(testutil::fileExists(marker));

  // Run for real, the skipped entries still do not stop the list.
  auto real = withCommands(platform, {List{}, 5, nullptr, List{"touch", marker}});
  EXPECT_FALSE(real->runCommands(false));
  EXPECT_TRUE(testutil::fileExists(marker));
}

TEST(RunCommands, StringEntriesAreSplitBeforeTheyStart) {
  // Under qemu-user a failed exec shows as exit status 127.
  const bool execErrors =
      !testutil::passedOverUnderEmulation("qemu-user hides the error of a failed exec");
  struct Case {
    Value command;
    std::string want;
  };
  const Case cases[] = {
      {"nosuch-zelvo-cmd -x",
       "[\"nosuch-zelvo-cmd\" \"-x\"] : exec: \"nosuch-zelvo-cmd\": executable file not found in "
       "$PATH"},
      {"''",
       execErrors ? "[\"\"] : fork/exec : no such file or directory" : "[\"\"] : exit status 127"},
  };
  for (const Case& tc : cases) {
    testutil::TestPlatform platform;
    EXPECT_EQ(withCommands(platform, {tc.command, List{"true"}})->runCommands(false).text(),
              tc.want);
  }
}

TEST(RunCommands, OverlaysTheEnvironmentAndRestoresIt) {
  testutil::TempDir dir;
  const std::string bin = dir.file("bin"), out = dir.file("env");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  testutil::writeFile(
      bin + "/showenv",
      "#!/bin/sh\n"
      "echo \"$ZT_SET|${ZT_EMPTY-unset}|$ZT_NEW|${ZT_OTHER-unset}|$PATH\" > \"$1\"\n");
  ASSERT_EQ(::chmod((bin + "/showenv").c_str(), 0755), 0);

  const std::string oldPath = env("PATH").value_or("");
  ::setenv("ZT_SET", "before", 1);
  ::setenv("ZT_EMPTY", "", 1);
  ::unsetenv("ZT_NEW");
  ::setenv("ZT_OTHER", "other", 1);

  testutil::TestPlatform platform;
  for (bool fail : {false, true}) {
    auto c = withCommands(platform, {List{"showenv", out}, List{fail ? "false" : "true"}});
    // /bin stays on PATH for the shell that runs the script.
    c->V1->Env = {{"PATH", bin + ":/bin:/usr/bin"},
                  {"ZT_SET", "s"},
                  {"ZT_EMPTY", "e"},
                  {"ZT_NEW", "n"},
                  {"ZT_BAD=NAME", "x"}};
    c->V1->Vars = {{"v", "from-var"}};
    c->V1->Env["ZT_SET"] = "{{.vars.v}}";
    Error err = c->runCommands(false);
    EXPECT_EQ(err.text(), fail ? "[\"false\"] : exit status 1" : "");
    EXPECT_EQ(testutil::readFile(out), "from-var|e|n|other|" + bin + ":/bin:/usr/bin\n");
    EXPECT_EQ(env("PATH"), oldPath);
    EXPECT_EQ(env("ZT_SET"), "before");
    EXPECT_EQ(env("ZT_EMPTY"), "");
    EXPECT_EQ(env("ZT_NEW"), std::nullopt);
    EXPECT_EQ(env("ZT_OTHER"), "other");
    EXPECT_EQ(env("ZT_BAD"), std::nullopt);
    // The evaluated values stay in the record for the report.
    EXPECT_EQ(c->V1->Env["ZT_SET"], "from-var");
  }

  // A dry run overlays and restores as well, and an evaluation failure
  // leaves the environment alone.
  auto dry = withCommands(platform, {List{"showenv", out}});
  dry->V1->Env = {{"ZT_NEW", "n"}};
  EXPECT_FALSE(dry->runCommands(true));
  EXPECT_EQ(env("ZT_NEW"), std::nullopt);
  auto bad = withCommands(platform, {"echo 'unclosed"});
  bad->V1->Env = {{"ZT_NEW", "n"}};
  EXPECT_EQ(bad->runCommands(false).text(), "EOF found when expecting closing quote");
  EXPECT_EQ(env("ZT_NEW"), std::nullopt);

  for (const char* n : {"ZT_SET", "ZT_EMPTY", "ZT_OTHER"}) ::unsetenv(n);
}

// Points TMPDIR at a fresh directory for the scope of a test.
class TmpDirGuard {
 public:
  TmpDirGuard() {
    if (const char* old = ::getenv("TMPDIR")) old_ = old, had_ = true;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~TmpDirGuard() {
    if (had_) {
      ::setenv("TMPDIR", old_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testutil::TempDir dir_;
  std::string old_;
  bool had_ = false;
};

TEST(RunCommands, StagedFilesLiveWhileTheCommandsRun) {
  testutil::PyServer server;
  if (!server.ok()) ZELVO_SKIP("no python3 test server");
  testutil::TempDir outDir;
  const std::string out = outDir.file("copy");
  testutil::TestPlatform platform;
  for (bool dryRun : {false, true}) {
    TmpDirGuard tmp;
    auto c = withCommands(platform, {List{"sh", "-c", "cat \"$KERNEL\" > \"$0\"", out}});
    c->V1->Files = {{"kernel", FileSpec{{"url", server.url("/data/10")}}}};
    c->V1->Env = {{"KERNEL", "{{.files.kernel.name}}"}};
    Error err = c->runCommands(dryRun);
    std::string log = taken(platform).log;
    EXPECT_FALSE(err) << err.text();
    const std::string name = c->V1->Files["kernel"]["name"];
    EXPECT_TRUE(name.starts_with(tmp.path() + "/kernel-")) << name;
    EXPECT_EQ(c->V1->Env["KERNEL"], name);
    EXPECT_NE(log.find("Removing tmpfile: " + name + "\n"), std::string::npos) << log;
    EXPECT_TRUE(testutil::listDir(tmp.path()).empty());
    EXPECT_EQ(env("KERNEL"), std::nullopt);
    if (!dryRun) {
      EXPECT_EQ(testutil::readFile(out), "0123456789");
    }
  }

  // A failed staging still removes the files staged before it, and no
  // command runs. Files are staged in random order: try until "a" has
  // come before the failing "b".
  bool stagedBefore = false;
  for (int attempt = 0; attempt < 30 && !stagedBefore; ++attempt) {
    TmpDirGuard tmp;
    auto c = withCommands(platform, {List{"touch", outDir.file("marker")}});
    c->V1->Files = {{"a", FileSpec{{"url", server.url("/data/10")}}},
                    {"b", FileSpec{{"url", server.url("/status/404")}}}};
    c->V1->Env = {{"KERNEL", "x"}};
    Error err = c->runCommands(false);
    EXPECT_TRUE(err);
    EXPECT_FALSE(c->V1->Files["b"].count("name"));
    EXPECT_TRUE(testutil::listDir(tmp.path()).empty());
    EXPECT_FALSE(testutil::fileExists(outDir.file("marker")));
    EXPECT_EQ(env("KERNEL"), std::nullopt);
    stagedBefore = c->V1->Files["a"].count("name") > 0;
  }
  EXPECT_TRUE(stagedBefore);
}

// ---------------------------------------------------------------------------
// The report

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ok()) ZELVO_SKIP("the python3 test server did not start");
  }
  testutil::ReportServer server_;
  testutil::TestPlatform platform_;
};

TEST_F(ReportTest, PostsTheRecordAndTheMessage) {
  Config cfg(platform_);
  std::string url = server_.url("/report?echo=1");
  cfg.Kargs = {{"zelvo.report", url}};
  http::FormValues values = {{"message", {"error: Action URL key not found"}},
                             {"debug.config", {"stale"}}};
  Error err = cfg.Report("zelvo.report", values, false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(stripLogPrefixes(platform_.takeLog()),
            "Reporting values using zelvo.report=" + url + "\n");
  // The field is replaced by the rendering taken now.
  const std::string port = std::to_string(server_.port());
  const std::string rendering =
      "{\n    \"kargs\": {\n        \"zelvo.report\": \"http://127.0.0.1:" + port +
      "/report?echo=1\"\n    }\n}";
  ASSERT_EQ(values["debug.config"], std::vector<std::string>{rendering});
  std::string sent = server_.lastRequest();
  const std::string body =
      "debug.config=%7B%0A++++%22kargs%22%3A+%7B%0A++++++++%22zelvo.report%22%3A+%22http%3A%2F%2F"
      "127.0.0.1%3A" +
      port +
      "%2Freport%3Fecho%3D1%22%0A++++%7D%0A%7D"
      "&message=error%3A+Action+URL+key+not+found";
  EXPECT_NE(sent.find("\"body\": \"" + body + "\""), std::string::npos) << sent;
  EXPECT_NE(sent.find("[\"Content-Type\", \"application/x-www-form-urlencoded\"]"),
            std::string::npos)
      << sent;
}

TEST_F(ReportTest, MasksThePasswordInTheLogOnly) {
  Config cfg(platform_);
  std::string url = "http://op:s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/r";
  cfg.Kargs = {{"zelvo.report", url}};
  http::FormValues values = {{"message", {"success"}}};
  Error err = cfg.Report("zelvo.report", values, false);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(stripLogPrefixes(platform_.takeLog()),
            "Reporting values using zelvo.report=http://op:***@127.0.0.1:" +
                std::to_string(server_.port()) + "/r\n");
  // The boot server gets the credentials and the record as they are.
  std::string sent = server_.lastRequest();
  EXPECT_NE(sent.find("[\"Authorization\", \"Basic b3A6czNjcmV0\"]"), std::string::npos) << sent;
}

TEST_F(ReportTest, RejectedReportReturnsTheStatusError) {
  Config cfg(platform_);
  cfg.Kargs = {{"zelvo.report", server_.url("/r?status=500&bytes=100000")}};
  http::FormValues values = {{"message", {"success"}}};
  Error err = cfg.Report("zelvo.report", values, false);
  EXPECT_EQ(err.text(), "Bad status code: got 500, expected 200 code");
}

TEST(ReportNoServerTest, MissingParameterAndDryRun) {
  testutil::TestPlatform platform;
  auto logOf = [&platform] { return stripLogPrefixes(platform.takeLog()); };
  Config cfg(platform);
  cfg.Kargs = {{"other", "1"}};
  http::FormValues values = {{"message", {"success"}}};
  for (bool dryRun : {false, true}) {
    Error err = cfg.Report("zelvo.report", values, dryRun);
    EXPECT_TRUE(err.is(ErrActionURLKeyNotFound)) << err.text();
    EXPECT_EQ(logOf(), "Reporting values using zelvo.report=\n");
    EXPECT_EQ(values.count("debug.config"), 0u);
  }

  // A dry run logs the form and never looks at the URL beyond the log line.
  cfg.Kargs = {{"zelvo.report", "http://127.0.0.1:1/"}};
  Error err = cfg.Report("zelvo.report", values, true);
  EXPECT_FALSE(err);
  EXPECT_EQ(logOf(), "Reporting values using zelvo.report=http://127.0.0.1:1/\nmap[debug.config:[" +
                         cfg.String() + "] message:[success]]\n");

  // Credentials in the logged record are masked too.
  cfg.Kargs = {{"zelvo.report", "http://op:pw@127.0.0.1:1/"},
               {"zelvo.stage2", "https://a:b:c@[::1]:8/x"},
               {"plain", "http://user@h/ ftp://x:y@h"}};
  values = {{"message", {"error: Get \"http://n:m@h/\": EOF"}}};
  err = cfg.Report("zelvo.report", values, true);
  EXPECT_FALSE(err);
  std::string rendering = cfg.String();
  for (auto [from, to] : {std::pair<std::string, std::string>{"op:pw@", "op:***@"},
                          {"a:b:c@", "a:***@"},
                          {"x:y@", "x:***@"}}) {
    if (size_t at = rendering.find(from); at != std::string::npos)
      rendering.replace(at, from.size(), to);
  }
  EXPECT_EQ(logOf(),
            "Reporting values using zelvo.report=http://op:***@127.0.0.1:1/\nmap[debug.config:[" +
                rendering + "] message:[error: Get \"http://n:***@h/\": EOF]]\n");
  EXPECT_EQ(values["debug.config"][0], cfg.String()) << "the form itself keeps them";
}

// ---------------------------------------------------------------------------
// The record's files: staged by evaluateAndDownloadFiles, removed by
// cleanupFiles.

using testutil::PyServer;
using testutil::ScopedEnv;

using testutil::logLines;

class Staging : public testing::Test {
 protected:
  Staging() : env_("TMPDIR", dir_.path().c_str()) { config_.V1 = std::make_unique<V1>(); }

  Error stage(bool dryRun) {
    Error err = config_.evaluateAndDownloadFiles(dryRun);
    stageLog_ = logLines(platform_.takeLog());
    return err;
  }
  std::vector<std::string> cleanup() {
    config_.cleanupFiles();
    return logLines(platform_.takeLog());
  }
  std::map<std::string, FileSpec>& files() { return config_.V1->Files; }

  testutil::TempDir dir_;
  ScopedEnv env_;
  testutil::TestPlatform platform_;
  Config config_{platform_};
  std::vector<std::string> stageLog_;
};

TEST_F(Staging, NothingToStage) {
  EXPECT_FALSE(stage(false));
  EXPECT_TRUE(cleanup().empty());
  config_.V1.reset();
  EXPECT_FALSE(stage(false));
  EXPECT_TRUE(cleanup().empty());
}

TEST_F(Staging, DryRunMakesEmptyPrivateFilesAndCleanupRemovesThem) {
  // Nothing listens on port 1: a request would fail the staging.
  files()["kernel"] =
      FileSpec{{"url", "http://127.0.0.1:1/k"}, {"sha256", "00"}, {"extra", "kept"}};
  files()["a*b"] = FileSpec{{"url", "http://127.0.0.1:1/i"}};
  ASSERT_FALSE(stage(true));
  EXPECT_TRUE(stageLog_.empty());

  const std::string& kernel = files()["kernel"]["name"];
  const std::string& star = files()["a*b"]["name"];
  EXPECT_TRUE(std::regex_match(kernel, std::regex(dir_.path() + "/kernel-[0-9]{1,10}"))) << kernel;
  EXPECT_TRUE(std::regex_match(star, std::regex(dir_.path() + "/a[0-9]{1,10}b-"))) << star;
  EXPECT_EQ(files()["kernel"]["extra"], "kept");
  for (const std::string& p : {kernel, star}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0600, 0u);
  }
  EXPECT_EQ(testutil::listDir(dir_.path()).size(), 2u);

  std::vector<std::string> removed = cleanup();
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {"Removing tmpfile: " + star, "Removing tmpfile: " + kernel};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_TRUE(testutil::listDir(dir_.path()).empty());
  EXPECT_FALSE(files()["kernel"]["name"].empty());  // the path stays for the report
}

// A document may give a spec a "name" of its own; staging that fails before
// it writes one leaves it there, and the clean-up must not remove that file.
TEST_F(Staging, CleanupRemovesOnlyFilesThatStagingMade) {
  testutil::TempDir elsewhere;  // inside TMPDIR, as the only entry there
  const std::string elsewhereName = elsewhere.path().substr(dir_.path().size() + 1);
  const std::string victim = elsewhere.file("victim");
  testutil::writeFile(victim, "keep me");
  const struct {
    bool dryRun;
    FileSpec spec;
  } cases[] = {
      {true, FileSpec{{"name", victim}}},
      {false, FileSpec{{"name", victim}}},
      // Nothing listens on port 1: the download fails before "name" is set.
      {false, FileSpec{{"url", "http://127.0.0.1:1/x"}, {"name", victim}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dryRun);
    files().clear();
    files()["f"] = c.spec;
    EXPECT_TRUE(stage(c.dryRun));
    EXPECT_EQ(cleanup(), std::vector<std::string>{});
    EXPECT_EQ(testutil::readFile(victim), "keep me");
    EXPECT_EQ(files()["f"]["name"], victim);  // reported as the document gave it
    EXPECT_EQ(testutil::listDir(dir_.path()), std::vector<std::string>{elsewhereName});
  }

  // Staged in this attempt, and removed once: a second clean-up finds
  // nothing of its own.
  files().clear();
  files()["f"] = FileSpec{{"url", "http://127.0.0.1:1/x"}};
  ASSERT_FALSE(stage(true));
  const std::string staged = files()["f"]["name"];
  EXPECT_EQ(cleanup(), std::vector<std::string>{"Removing tmpfile: " + staged});
  testutil::writeFile(staged, "someone else's now");
  EXPECT_EQ(cleanup(), std::vector<std::string>{});
  EXPECT_TRUE(testutil::fileExists(staged));
}

TEST_F(Staging, BadSpecsAndNamesFailAtTheirEntry) {
  for (FileSpec spec : {FileSpec{}, FileSpec{{"sha256", "00"}}}) {
    files().clear();
    files()["f"] = spec;
    Error err = stage(true);
    EXPECT_TRUE(err.is(ErrFileSpecURLKeyNotFound)) << err.text();
  }
  FileSpec null;
  null.null = true;
  files()["f"] = null;
  EXPECT_TRUE(stage(false).is(ErrFileSpecURLKeyNotFound));

  files().clear();
  files()["a/b"] = FileSpec{{"url", "http://127.0.0.1:1/x"}};
  EXPECT_EQ(stage(false).text(), "createtemp a/b-: pattern contains path separator");
  EXPECT_TRUE(stageLog_.empty());  // no download was tried
  EXPECT_EQ(files()["a/b"].count("name"), 0u);
  EXPECT_TRUE(testutil::listDir(dir_.path()).empty());
}

TEST_F(Staging, OrderDiffersFromRunToRun) {
  for (const char* n : {"a", "b", "c", "d"}) files()[n] = FileSpec{{"url", "http://127.0.0.1:1/"}};
  ASSERT_FALSE(stage(true));
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 40 && orders.size() < 2; ++i) orders.insert(cleanup());
  EXPECT_GE(orders.size(), 2u);
}

TEST_F(Staging, DownloadsVerifyAndAFailureLeavesOnlyStagedFiles) {
  std::unique_ptr<PyServer> started;
  {
    ScopedEnv elsewhere("TMPDIR", nullptr);  // keep the server's files out of the staging dir
    started = std::make_unique<PyServer>();
  }
  PyServer& server = *started;
  if (!server.ok()) ZELVO_SKIP("python3 test server cannot be started here");
  const std::string digest20 = "4e76ad8354461437c04ef9b9b242540b6406d782ff2c3fb28afdab5b423f88fe";
  files()["good"] = FileSpec{{"url", server.url("/data/20")}, {"sha256", digest20}};
  files()["plain"] = FileSpec{{"url", server.url("/data/5")}};
  ASSERT_FALSE(stage(false));
  EXPECT_EQ(testutil::readFile(files()["good"]["name"]), "01234567890123456789");
  EXPECT_EQ(testutil::readFile(files()["plain"]["name"]), "01234");
  EXPECT_EQ(cleanup().size(), 2u);
  EXPECT_TRUE(testutil::listDir(dir_.path()).empty());

  files().clear();
  files()["good"] = FileSpec{{"url", server.url("/data/20")}, {"sha256", digest20}};
  files()["bad"] = FileSpec{{"url", server.url("/data/20")}, {"sha256", std::string(64, '0')}};
  EXPECT_EQ(stage(false).text(), "checksum mismatch");
  EXPECT_EQ(files()["bad"].count("name"), 0u);
  std::vector<std::string> left = testutil::listDir(dir_.path());
  if (files()["good"].count("name")) {  // visited first this time
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(dir_.file(left[0]), files()["good"]["name"]);
  } else {
    EXPECT_TRUE(left.empty());
  }
  cleanup();
  EXPECT_TRUE(testutil::listDir(dir_.path()).empty());
}

TEST_F(Staging, UrlIsStoredEvaluated) {
  config_.V1->Vars["host"] = Value(std::string("127.0.0.1:1"));
  files()["f"] = FileSpec{{"url", "http://{{.vars.host}}/{{.files}}"}};
  Error err = stage(true);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(files()["f"]["url"], "http://127.0.0.1:1/<no value>");
  cleanup();
}

TEST_F(Staging, FileUrlsCannotBeStaged) {
  files()["f"] = FileSpec{{"url", "file:///etc/hostname"}};
  EXPECT_EQ(stage(false).text(),
            "Head \"file:///etc/hostname\": unsupported protocol scheme \"file\"");
  EXPECT_TRUE(testutil::listDir(dir_.path()).empty());
  EXPECT_EQ(files()["f"].count("name"), 0u);
}

}  // namespace
}  // namespace nextboot
