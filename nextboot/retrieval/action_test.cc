#include <gtest/gtest.h>

#include "nextboot/base/reader.h"
#include "nextboot/v1.h"
#include "tests/download_servers.h"
#include "tests/raw_server.h"
#include "tests/testutil.h"

namespace nextboot {
namespace {

using testutil::stripLogPrefixes;
using testutil::TempDir;
using testutil::writeFile;

struct Captured {
  std::string out, log;
};

template <typename F>
Captured capture(F f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Captured c;
  c.log = stripLogPrefixes(testing::internal::GetCapturedStderr());
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

TEST(LoadAction, MergesKernelParametersOnlyWhenAskedAndNeverReplaces) {
  TempDir dir;
  writeFile(dir.file("a.json"), R"({"kargs":{"a":"new","c":"3"},"v1":{"chain":"x"}})");
  Config config;
  config.Kargs = {{"a", ""}, {"b", "2"}};
  Captured c = capture(
      [&] { EXPECT_FALSE(config.loadAction("file://" + dir.file("a.json"), "POST", true)); });
  EXPECT_EQ(config.Kargs, (StringMap{{"a", ""}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(c.out, "map[a: b:2 c:3]\n");
  EXPECT_NE(c.log.find("Warning: ignoring \"a\"=\"new\"; preserving current value \"\"\n"),
            std::string::npos);
  EXPECT_NE(c.log.find("Info: \"c\"=\"3\"\n"), std::string::npos);
  ASSERT_TRUE(config.V1);
  EXPECT_EQ(config.V1->Chain, "x");

  // Chain links are loaded with add-kargs off: their parameters are ignored.
  writeFile(dir.file("b.json"), R"({"kargs":{"d":"4"}})");
  c = capture(
      [&] { EXPECT_FALSE(config.loadAction("file://" + dir.file("b.json"), "GET", false)); });
  EXPECT_EQ(c.out, "map[a: b:2 c:3]\n");
  EXPECT_EQ(config.Kargs.count("d"), 0u);
}

TEST(LoadAction, FailedLoadLeavesTheRecordAsItWas) {
  TempDir dir;
  Config config;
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
    Captured c;
    c = capture([&] {
      Error err = config.loadAction(url, "POST", true);
      EXPECT_EQ(err.text(), want) << url;
    });
    EXPECT_EQ(c.out, "") << url;
    EXPECT_EQ(config.Kargs, (StringMap{{"k", "v"}}));
    ASSERT_TRUE(config.V1);
    EXPECT_EQ(config.V1->Chain, "kept");
  }
}

TEST(LoadAction, DocumentWithoutBodyCountsAsAnEmptyBody) {
  TempDir dir;
  for (const char* doc : {"null", R"({"kargs":{"z":"1"}})"}) {
    writeFile(dir.file("a.json"), doc);
    Config config;
    config.V1 = std::make_unique<V1>();
    config.V1->Chain = "old";
    capture(
        [&] { EXPECT_FALSE(config.loadAction("file://" + dir.file("a.json"), "POST", false)); });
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
      Config config;
      Error err;
      capture([&] { err = config.loadAction(server.url("/doc"), method, false); });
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
  Config config;
  config.V1 = std::make_unique<V1>();
  config.V1->Chain = "file://" + dir.file("a.json");
  Captured c = capture([&] { EXPECT_TRUE(config.maybeLoadChain()); });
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
  Config config;
  config.V1 = std::make_unique<V1>();
  config.V1->Chain = self;
  Error err;
  Captured c = capture([&] { err = config.maybeLoadChain(); });
  EXPECT_EQ(err.text(), "chain longer than 100 links: not following " + self);
  size_t lines = 0;
  for (size_t p = c.out.find('\n'); p != std::string::npos; p = c.out.find('\n', p + 1)) ++lines;
  EXPECT_EQ(lines, 100u);
}

TEST(Run, MissingActionParameterFetchesNothing) {
  Config config;
  config.Kargs = {{"zelvo.stage1", "file:///x"}};
  Error err;
  Captured c = capture([&] { err = config.Run("zelvo.stage2", false, false); });
  EXPECT_TRUE(err.is(ErrActionURLKeyNotFound));
  EXPECT_EQ(err.text(), "Action URL key not found");
  EXPECT_EQ(c.log, "Loading config from: \n");
  EXPECT_EQ(c.out, "");
}

TEST(Run, ThePasswordOfTheActionUrlIsNotLogged) {
  Config config;
  config.Kargs = {{"zelvo.stage2", "file:///nonexistent/u:secret@x"},
                  {"p", "http://u:pw@127.0.0.1:1/"}};
  Captured c = capture([&] { (void)config.Run("p", false, true); });
  EXPECT_EQ(c.log.find("pw"), std::string::npos) << c.log;
  EXPECT_NE(c.log.find("Loading config from: http://u:***@127.0.0.1:1/\n"), std::string::npos)
      << c.log;
}

}  // namespace
}  // namespace nextboot

namespace nextboot {
namespace {

TEST(LimitedReader, RefusesOnlyWhatGoesPastTheLimit) {
  auto readAll = [](Reader& r, std::string* out) {
    char buf[4];
    for (;;) {
      size_t got = 0;
      if (Error err = r.read(buf, sizeof buf, &got)) return err;
      if (got == 0) return Error();
      out->append(buf, got);
    }
  };
  StringReader exact("0123456789");
  LimitedReader fits(exact, 10, Error("too large"));
  std::string out;
  EXPECT_FALSE(readAll(fits, &out));
  EXPECT_EQ(out, "0123456789");

  StringReader longer("0123456789x");
  LimitedReader refused(longer, 10, Error("too large"));
  out.clear();
  EXPECT_EQ(readAll(refused, &out).text(), "too large");
  EXPECT_EQ(out, "0123456789");
}

}  // namespace
}  // namespace nextboot
