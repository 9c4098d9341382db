#include "nextboot/retrieval/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nextboot/base/reader.h"
#include "tests/download_servers.h"
#include "tests/raw_server.h"
#include "tests/test_platform.h"
#include "tests/testutil.h"

namespace nextboot::retrieval {
namespace {

using testutil::TempDir;

// Everything `r` gives, in reads of four bytes.
Error readAll(Reader& r, std::string* out) {
  char buf[4];
  for (;;) {
    size_t got = 0;
    if (Error err = r.read(buf, sizeof buf, &got)) return err;
    if (got == 0) return Error();
    out->append(buf, got);
  }
}

TEST(OpenDocument, FromAFileAPostOrADownload) {
  TempDir dir;
  testutil::writeFile(dir.file("doc.json"), "{\"v1\":{}}");
  TempDir tmp;
  testutil::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // The HEAD of the download gets a 405, and then a plain GET follows.
  const testutil::RawServer::Reply noHead{
      "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  testutil::RawServer post({{reply}});
  testutil::RawServer get({noHead, {reply}});
  struct Case {
    std::string url, method, body;
  };
  const Case cases[] = {
      // A file:// URL is a path, whatever the method.
      {"file://" + dir.file("doc.json"), "POST", "{\"v1\":{}}"},
      {"file://" + dir.file("doc.json"), "GET", "{\"v1\":{}}"},
      {post.url("/doc"), "POST", "hello"},
      {get.url("/doc"), "GET", "hello"},
  };
  for (const Case& c : cases) {
    testutil::TestPlatform platform;
    std::string body;
    {
      DocumentSource source;
      Error err = openDocument(platform, c.url, c.method, std::chrono::seconds(30), 100,
                               Error("too large"), &source);
      ASSERT_FALSE(err) << c.method << " " << c.url << ": " << err.text();
      EXPECT_FALSE(readAll(source.reader(), &body));
      // A download waits in a temporary file while it is read...
      EXPECT_EQ(testutil::listDir(tmp.path()).size(), c.url == get.url("/doc") ? 1u : 0u);
    }
    EXPECT_EQ(body, c.body) << c.method << " " << c.url;
    // ...and is gone with its source.
    EXPECT_TRUE(testutil::listDir(tmp.path()).empty()) << c.url;
  }
}

TEST(OpenDocument, Failures) {
  TempDir dir;
  TempDir tmp;
  testutil::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  testutil::writeFile(dir.file("good.json"), "{}");
  const testutil::RawServer::Reply noHead{
      "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  testutil::RawServer big({noHead, {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"}});
  const std::pair<std::string, std::string> cases[][2] = {
      {{"file://" + dir.file("missing.json"), "POST"},
       {"open " + dir.file("missing.json") + ": no such file or directory", ""}},
      // Not the good document that the path up to its NUL names.
      {{"file://" + dir.file("good.json") + std::string("\0.x", 3), "POST"},
       {"open " + dir.file("good.json") + std::string("\0.x", 3) + ": invalid argument", ""}},
      {{"http://127.0.0.1:1/doc", "PUT"}, {"unsupported method \"PUT\"", ""}},
      {{big.url("/doc"), "GET"}, {"too large", ""}},
  };
  for (const auto& [in, want] : cases) {
    testutil::TestPlatform platform;
    DocumentSource source;
    Error err = openDocument(platform, in.first, in.second, std::chrono::seconds(30), 10,
                             Error("too large"), &source);
    EXPECT_EQ(err.text(), want.first) << in.first;
    // A failed download leaves no file.
    EXPECT_TRUE(testutil::listDir(tmp.path()).empty()) << in.first;
  }
}

TEST(Kargs, MergeAddsWhatIsMissingAndPrintWritesOneLine) {
  testutil::TestPlatform platform;
  StringMap kargs = {{"a", ""}, {"b", "2"}};
  StringMap loaded = {{"a", "new"}, {"c", "3"}};
  mergeKargs(platform, kargs, loaded);
  EXPECT_EQ(kargs, (StringMap{{"a", ""}, {"b", "2"}, {"c", "3"}}));
  // One line for each loaded parameter, in no fixed order.
  const std::string warning = "Warning: ignoring \"a\"=\"new\"; preserving current value \"\"\n";
  const std::string info = "Info: \"c\"=\"3\"\n";
  const std::string log = testutil::stripLogPrefixes(platform.takeLog());
  EXPECT_TRUE(log == warning + info || log == info + warning) << log;

  printKargs(platform, kargs);
  printKargs(platform, {{"quiet", ""}});
  EXPECT_EQ(platform.takeOutput(), "map[a: b:2 c:3]\nmap[quiet:]\n");
  EXPECT_EQ(platform.logged(), "");
}

TEST(ChainTooLong, NamesTheUrlWithoutItsPassword) {
  EXPECT_EQ(kMaxChainLinks, 100);
  EXPECT_EQ(chainTooLong("http://u:pw@h/next").text(),
            "chain longer than 100 links: not following http://u:***@h/next");
}

TEST(LimitedReader, RefusesOnlyWhatGoesPastTheLimit) {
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
}  // namespace nextboot::retrieval
