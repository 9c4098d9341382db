/*
 * These tests pin down the URL parser, its normal form, the fetchability check, redirect
 * resolution and the choice of proxy, none of which needs a network. Most tests walk a table,
 * parse each input into a fresh ParsedURL and compare one resulting text with the expected one. An
 * error converts to true, so ASSERT_FALSE around a parse means that it must succeed before the
 * result is used. The environment test is the one that touches state shared by the whole process.
 */
#include "nextboot/http/url.h"

#include <gtest/gtest.h>

namespace nextboot::http {
namespace {

// Escapes that are already valid stay as written, so "%41%2F" is not turned into "A/", which would
// add a path separator. Raw bytes outside ASCII are encoded in the path and the fragment but left
// alone in the query. An empty port loses its colon.
TEST(HttpURLTest, WritesURLsBackInNormalForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://a/b/c?q#f", "http://a/b/c?q#f"},
      {"HTTP://A.example/X", "http://A.example/X"},
      {"http://a", "http://a"},
      {"http://a/%41%2F", "http://a/%41%2F"},
      {"http://a/a(b)", "http://a/a(b)"},
      {"http://127.0.0.1:1/a b", "http://127.0.0.1:1/a%20b"},
      {"http://127.0.0.1:1/\xC3\xA9\"<>", "http://127.0.0.1:1/%C3%A9%22%3C%3E"},
      {"http://a/\xC3\xA9#\xC3\xA9", "http://a/%C3%A9#%C3%A9"},
      {"http://a/?x=\xC3\xA9", "http://a/?x=\xC3\xA9"},
      {"http://u@a@127.0.0.1:1/", "http://u%40a@127.0.0.1:1/"},
      {"http://127.0.0.1:/", "http://127.0.0.1/"},
      {"http:127.0.0.1:1", "http:127.0.0.1:1"},
      {"foo", "foo"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ParsedURL u;
    ASSERT_FALSE(parseURL(c.in, &u)) << c.in;
    EXPECT_EQ(u.display(), c.want) << c.in;
  }
}

// An empty `want` stands for a parse that succeeds, since the text of no error is empty. The colon
// cases turn on what precedes the colon: "a:b/c:d" has the scheme "a", in "x/c:d" the colon comes
// after the first slash, and "1b" cannot be a scheme because it starts with a digit.
TEST(HttpURLTest, ParseErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"::", "parse \"::\": missing protocol scheme"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://u:pw@[::1", "parse \"http://u:***@[::1\": missing ']' in host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://%zz/", "parse \"http://%zz/\": invalid URL escape \"%zz\""},
      {"http://a%41/", "parse \"http://a%41/\": invalid URL escape \"%41\""},
      {"http://a/%zz", "parse \"http://a/%zz\": invalid URL escape \"%zz\""},
      {"http://a/b#%zz", "parse \"http://a/b#%zz\": invalid URL escape \"%zz\""},
      {"http://a:bc/", "parse \"http://a:bc/\": invalid port \":bc\" after host"},
      {"http://a/\n", "parse \"http://a/\\n\": net/url: invalid control character in URL"},
      {"a:b/c:d", ""},
      {"x/c:d", ""},
      {"c:d/x", ""},
  };
  for (const auto& c : cases) {
    ParsedURL u;
    EXPECT_EQ(parseURL(c.in, &u).text(), c.want) << c.in;
  }
  ParsedURL u;
  EXPECT_EQ(parseURL("b:c", &u).text(), "");
  EXPECT_EQ(parseURL("/b:c", &u).text(), "");
  EXPECT_EQ(parseURL("1b:c", &u).text(),
            "parse \"1b:c\": first path segment in URL cannot contain colon");
}

TEST(HttpURLTest, TransportProblems) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://h/", ""},
      {"https://h:443/", ""},
      {"", "unsupported protocol scheme \"\""},
      {"/x", "unsupported protocol scheme \"\""},
      {"FILE:///tmp/a.json", "unsupported protocol scheme \"file\""},
      {"ftp://x/", "unsupported protocol scheme \"ftp\""},
      {"http:///x", "http: no Host in request URL"},
      {"http:127.0.0.1:1", "http: no Host in request URL"},
      {"http://127.0.0.1:99999/", "dial tcp: address 99999: invalid port"},
  };
  for (const auto& c : cases) {
    ParsedURL u;
    ASSERT_FALSE(parseURL(c.in, &u)) << c.in;
    EXPECT_EQ(u.transportProblem().text(), c.want) << c.in;
  }
}

// With the base path /a/b/c, "d" replaces the last segment, "../d" also drops "b", and surplus
// ".." segments stop at the root. The user and password are kept while the host comes from the
// base and dropped once the reference names its own. The base's fragment survives the empty
// reference alone.
TEST(HttpURLTest, ResolvesRedirectTargets) {
  ParsedURL base;
  ASSERT_FALSE(parseURL("http://u:p@h:8/a/b/c?q=1#frag", &base));
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"d", "http://u:p@h:8/a/b/d"},         {"../d?x", "http://u:p@h:8/a/d?x"},
      {"/d/./e/../f", "http://u:p@h:8/d/f"}, {"?z", "http://u:p@h:8/a/b/c?z"},
      {"", "http://u:p@h:8/a/b/c?q=1#frag"}, {"//other/x", "http://other/x"},
      {"https://o/p/../q", "https://o/q"},   {"ftp://x/", "ftp://x/"},
      {"./", "http://u:p@h:8/a/b/"},         {"../../../..", "http://u:p@h:8/"},
  };
  for (const auto& c : cases) {
    ParsedURL out;
    ASSERT_FALSE(base.resolve(c.ref, &out)) << c.ref;
    EXPECT_EQ(out.display(), c.want) << c.ref;
  }
  ParsedURL out;
  EXPECT_EQ(base.resolve("::", &out).text(), "parse \"::\": missing protocol scheme");
}

TEST(HttpURLTest, ChoosesTheProxy) {
  // The blanks around entries must be ignored. A leading dot matches subdomains but not the name
  // itself, a bare name matches both, and an entry with a port applies to that port only.
  ProxyConfig c{"proxy:3128", "https://sproxy:443",
                " .skip.example, exact.example ,10.0.0.0/8,192.168.1.1,port.example:81"};
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://vm/", "http://proxy:3128"},
      {"https://vm/", "https://sproxy:443"},
      {"http://localhost:8/", ""},
      {"http://127.0.0.1/", ""},
      {"http://127.1.2.3/", ""},
      {"http://[::1]/", ""},
      {"http://a.skip.example/", ""},
      {"http://skip.example/", "http://proxy:3128"},
      {"http://exact.example/", ""},
      {"http://sub.exact.example/", ""},
      {"http://notexact.example/", "http://proxy:3128"},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://proxy:3128"},
      {"http://192.168.1.1:99/", ""},
      {"http://port.example:81/", ""},
      {"http://port.example/", "http://proxy:3128"},
      {"http://EXACT.example/", ""},
  };
  for (const auto& t : cases) {
    ParsedURL u;
    ASSERT_FALSE(parseURL(t.url, &u)) << t.url;
    EXPECT_EQ(c.proxyFor(u), t.want) << t.url;
  }
  // A lone "*" turns the proxy off for each host.
  ProxyConfig all{"http://p:1", "", "*"};
  ParsedURL u;
  ASSERT_FALSE(parseURL("http://vm/", &u));
  EXPECT_EQ(all.proxyFor(u), "");
  // The HTTP proxy is no fallback for https URLs: with no HTTPS proxy set, the connection is
  // direct.
  ProxyConfig httpOnly{"http://p:1", "", ""};
  ASSERT_FALSE(parseURL("https://vm/", &u));
  EXPECT_EQ(httpOnly.proxyFor(u), "");
}

TEST(HttpURLTest, ReadsUpperCaseProxyVariablesFirst) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  setenv("https_proxy", "http://lower:2", 1);
  // The upper-case form has to be absent here, or it would win over the lower-case value under
  // test.
  unsetenv("HTTPS_PROXY");
  setenv("no_proxy", "x", 1);
  unsetenv("NO_PROXY");
  ProxyConfig c = ProxyConfig::fromEnvironment();
  // Cleared before the checks, so that tests run later in this process do not inherit the
  // settings.
  for (const char* v : {"HTTP_PROXY", "http_proxy", "https_proxy", "no_proxy"}) unsetenv(v);
  EXPECT_EQ(c.httpProxy, "http://upper:1");
  EXPECT_EQ(c.httpsProxy, "http://lower:2");
  EXPECT_EQ(c.noProxy, "x");
}

}  // namespace
}  // namespace nextboot::http
