/*
 * Checks URL parsing, writing, resolving and proxy choice with tables of inputs and expected
 * texts. Most tests parse each row first and then compare one or more views of the result: the
 * normal form, the parts, the Host header, the form for curl, the transport problem, the resolved
 * target or the proxy. No request is sent. Two tests depend on the machine: one looks up the index
 * of the interface "lo", the other sets and clears proxy variables of the process.
 */
#include "nextboot/http/url.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace nextboot::http {
namespace {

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
    // An Error tests true when it holds a failure. ASSERT leaves the whole test at the first row
    // that does not parse, since there would be nothing sound in `u` to compare; the streamed
    // input names that row.
    ASSERT_FALSE(parseURL(c.in, &u)) << c.in;
    EXPECT_EQ(u.display(), c.want) << c.in;
  }
}

// An empty `want` marks a text that must parse. The messages quote the input with a newline
// written as "\\n" and with the password hidden, and a bad escape is cited by itself, as "%zz".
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
  // Three readings of a colon: "b:c" has the scheme "b"; in "/b:c" the leading slash already makes
  // it a path; "1b" cannot be a scheme because it starts with a digit, which leaves a colon in the
  // first path segment, and that is refused.
  ParsedURL u;
  EXPECT_EQ(parseURL("b:c", &u).text(), "");
  EXPECT_EQ(parseURL("/b:c", &u).text(), "");
  EXPECT_EQ(parseURL("1b:c", &u).text(),
            "parse \"1b:c\": first path segment in URL cannot contain colon");
}

// Hosts with an IPv6 address: the parts read from them, the URL written
// back, and the "Host" header sent for it (without a zone, the port kept).
TEST(HttpURLTest, ReadsAddressLiterals) {
  // `host` is the decoded text with brackets and port, `hostname` and `port` are cut from it, and
  // `display` escapes it again. For "[fe80::1%25en%30]" the host is "[fe80::1%en0]" and the
  // display "[fe80::1%25en0]", as only the "%" that starts the zone needs its escape. Without
  // brackets the last colon splits off the port, so "fd00::1" gives the hostname "fd00:" and port
  // "1".
  struct Case {
    std::string in, host, hostname, port, display, hostHeader;
  } cases[] = {
      {"http://[fd00::1]:8080/", "[fd00::1]:8080", "fd00::1", "8080", "http://[fd00::1]:8080/",
       "[fd00::1]:8080"},
      {"http://[fd00::1]/", "[fd00::1]", "fd00::1", "80", "http://[fd00::1]/", "[fd00::1]"},
      {"https://[fd00::1]/", "[fd00::1]", "fd00::1", "443", "https://[fd00::1]/", "[fd00::1]"},
      {"http://[fd00::1]:/", "[fd00::1]", "fd00::1", "80", "http://[fd00::1]/", "[fd00::1]"},
      {"http://[::1]:80/x", "[::1]:80", "::1", "80", "http://[::1]:80/x", "[::1]:80"},
      {"http://[FD00:0::A]:8/", "[FD00:0::A]:8", "FD00:0::A", "8", "http://[FD00:0::A]:8/",
       "[FD00:0::A]:8"},
      {"http://u:p@[fd00::1]:8/", "[fd00::1]:8", "fd00::1", "8", "http://u:p@[fd00::1]:8/",
       "[fd00::1]:8"},
      {"http://[::ffff:127.0.0.1]:8/", "[::ffff:127.0.0.1]:8", "::ffff:127.0.0.1", "8",
       "http://[::ffff:127.0.0.1]:8/", "[::ffff:127.0.0.1]:8"},
      // Zones: "%25" starts one; within it any byte that a host may hold
      // as it stands may also be escaped, and a space.
      {"http://[fe80::1%25lo]:8080/", "[fe80::1%lo]:8080", "fe80::1%lo", "8080",
       "http://[fe80::1%25lo]:8080/", "[fe80::1]:8080"},
      {"http://[fe80::1%25lo]/", "[fe80::1%lo]", "fe80::1%lo", "80", "http://[fe80::1%25lo]/",
       "[fe80::1]"},
      {"http://[fe80::1%25en%30]/", "[fe80::1%en0]", "fe80::1%en0", "80", "http://[fe80::1%25en0]/",
       "[fe80::1]"},
      {"http://[fe80::1%25%20a]/", "[fe80::1% a]", "fe80::1% a", "80", "http://[fe80::1%25%20a]/",
       "[fe80::1%"},  // the header's value ends at a space
      {"http://[fe80::1%25a%25b]/", "[fe80::1%a%b]", "fe80::1%a%b", "80",
       "http://[fe80::1%25a%25b]/", "[fe80::1%a]"},
      {"http://[fe80::1%25]/", "[fe80::1%]", "fe80::1%", "80", "http://[fe80::1%25]/", "[fe80::1]"},
      {"http://[fe80::1%25\xC3\xA9]/", "[fe80::1%\xC3\xA9]", "fe80::1%\xC3\xA9", "80",
       "http://[fe80::1%25%C3%A9]/", "[fe80::1]"},
      {"http://[fe80::1%25a]b]:80/", "[fe80::1%a]b]:80", "fe80::1%a]b", "80",
       "http://[fe80::1%25a]b]:80/", "[fe80::1]:80"},
      // Odd brackets and colons that still parse.
      {"http://[fd00::1]]:80/", "[fd00::1]]:80", "fd00::1]", "80", "http://[fd00::1]]:80/",
       "[fd00::1]]:80"},
      {"http://[foo]:80/", "[foo]:80", "foo", "80", "http://[foo]:80/", "foo:80"},
      {"http://[]:80/", "[]:80", "", "80", "http://[]:80/", ":80"},
      {"http://fd00::1:8080/", "fd00::1:8080", "fd00::1", "8080", "http://fd00::1:8080/",
       "fd00::1:8080"},
      {"http://fd00::1/", "fd00::1", "fd00:", "1", "http://fd00::1/", "fd00::1"},
      {"http://a:b:80/", "a:b:80", "a:b", "80", "http://a:b:80/", "a:b:80"},
  };
  for (const auto& c : cases) {
    ParsedURL u;
    ASSERT_FALSE(parseURL(c.in, &u)) << c.in;
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.hostname(), c.hostname) << c.in;
    EXPECT_EQ(u.port(), c.port) << c.in;
    EXPECT_EQ(u.display(), c.display) << c.in;
    // The header drops what follows the last "%" in the brackets, so "%a%b" leaves "%a". Brackets
    // are put back only around a name that holds a colon: "[foo]:80" becomes "foo:80".
    EXPECT_EQ(u.hostHeader(), c.hostHeader) << c.in;
  }
}

// The authority is cut off before its brackets are looked at: in "[fe80::1%25a/b]" the slash ends
// the host, so the complaint is the missing "]" and not the slash. A zone takes raw bytes outside
// ASCII, as the table above shows, but not their escapes, hence the error for "%C3".
TEST(HttpURLTest, RefusesBadAddressLiterals) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://[fd00::1", "parse \"http://[fd00::1\": missing ']' in host"},
      {"http://[fd00::1:8080/", "parse \"http://[fd00::1:8080/\": missing ']' in host"},
      {"http://[fe80::1%25a/b]/", "parse \"http://[fe80::1%25a/b]/\": missing ']' in host"},
      {"http://fd00::1]/", "parse \"http://fd00::1]/\": invalid port \":1]\" after host"},
      {"http://[fd00::1]x/", "parse \"http://[fd00::1]x/\": invalid port \"x\" after host"},
      {"http://[fd00::1]:x/", "parse \"http://[fd00::1]:x/\": invalid port \":x\" after host"},
      // A zone needs "%25"; outside it an address escapes nothing in ASCII.
      {"http://[fe80::1%lo]/", "parse \"http://[fe80::1%lo]/\": invalid URL escape \"%lo\""},
      {"http://[fd00::1%41]/", "parse \"http://[fd00::1%41]/\": invalid URL escape \"%41\""},
      {"http://[fe80::1%25%2Fa]/",
       "parse \"http://[fe80::1%25%2Fa]/\": invalid URL escape \"%2F\""},
      {"http://[fe80::1%25lo%0a]/",
       "parse \"http://[fe80::1%25lo%0a]/\": invalid URL escape \"%0a\""},
      {"http://[fe80::1%25%C3%A9]/",
       "parse \"http://[fe80::1%25%C3%A9]/\": invalid URL escape \"%C3\""},
      {"http://[fe80::1%25 a]/",
       "parse \"http://[fe80::1%25 a]/\": invalid character \" \" in host name"},
      {"http://[fe80::1%25lo%2]/", "parse \"http://[fe80::1%25lo%2]/\": invalid URL escape \"%2\""},
  };
  for (const auto& c : cases) {
    ParsedURL u;
    EXPECT_EQ(parseURL(c.in, &u).text(), c.want) << c.in;
  }
}

// What curl is given: an address always in brackets, a zone as the index
// of its interface (0 for a zone that names none).
TEST(HttpURLTest, GivesCurlAddressesItReads) {
  // Looked up at run time because the index differs between machines. With index 1 the zone
  // "%25lo" is expected as "%251". Where no such interface exists the call returns 0, which is
  // also what an unknown zone turns into, so the rows still agree.
  const std::string lo = std::to_string(if_nametoindex("lo"));
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://[::1]:8/a", "http://[::1]:8/a"},
      {"http://[fe80::1%25lo]:8/a", "http://[fe80::1%25" + lo + "]:8/a"},
      {"http://[fe80::1%25l%6F]/a", "http://[fe80::1%25" + lo + "]/a"},
      {"http://[fe80::1%25" + lo + "]/a", "http://[fe80::1%25" + lo + "]/a"},
      {"http://[fe80::1%25nosuchinterface0]/a", "http://[fe80::1%250]/a"},
      {"http://[fe80::1%25%20a]/a", "http://[fe80::1%250]/a"},
      {"http://::1:8/a", "http://[::1]:8/a"},
      {"http://127.0.0.1:8/a", "http://127.0.0.1:8/a"},
  };
  for (const auto& c : cases) {
    // The unbracketed "::1:8" is split at its last colon into "::1" and "8", and then gets the
    // brackets that curl needs to tell the address from the port.
    ParsedURL u;
    ASSERT_FALSE(parseURL(c.in, &u)) << c.in;
    EXPECT_EQ(u.curlForm(), c.want) << c.in;
  }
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

TEST(HttpURLTest, ResolvesRedirectTargets) {
  // The base has every part filled, so that each row shows which parts survive. "d" replaces the
  // last segment "c"; "?z" keeps the path but drops the old query and fragment; the empty
  // reference keeps both. "//other/x" inherits the scheme alone, so the user and password do not
  // travel to another host. Going up past the root stops at "/".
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
  // The error quotes the reference, not the base it was to be resolved from.
  ParsedURL out;
  EXPECT_EQ(base.resolve("::", &out).text(), "parse \"::\": missing protocol scheme");
}

TEST(HttpURLTest, ChoosesTheProxy) {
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
  ProxyConfig all{"http://p:1", "", "*"};
  ParsedURL u;
  ASSERT_FALSE(parseURL("http://vm/", &u));
  EXPECT_EQ(all.proxyFor(u), "");
  // The http proxy does not stand in for a missing https one: the https URL goes direct.
  ProxyConfig httpOnly{"http://p:1", "", ""};
  ASSERT_FALSE(parseURL("https://vm/", &u));
  EXPECT_EQ(httpOnly.proxyFor(u), "");
}

// NO_PROXY entries and IPv6 hosts: each entry against the same URLs,
// "P" where the request goes through the proxy, "-" where it goes direct.
TEST(HttpURLTest, MatchesAddressesInNoProxy) {
  // The position in this array is the column in each `want` text, so a URL added or moved here
  // shifts all rows below. Columns 6 and 13 are "-" in every row, as the loopback and the host
  // without a dial address go direct whatever the entry says.
  const char* urls[] = {
      "http://[fd00::1]:8080/",       // 0
      "http://[fd00::1]/",            // 1
      "http://[fd00:0::1]:8080/",     // 2
      "http://[fd00::2]:8080/",       // 3
      "http://[fe80::1%25lo]:8080/",  // 4
      "http://[::1%25lo]:8080/",      // 5: a zone makes it a name, even on the loopback
      "http://[::1]:8080/",           // 6: the loopback, never proxied
      "http://[::ffff:10.0.0.1]/",    // 7
      "http://10.0.0.1/",             // 8
      "http://[FD00::1]/",            // 9
      "http://fd00::1:8080/",         // 10
      "https://[fd00::1]/",           // 11
      "http://[fd00::1]:443/",        // 12
      "http://[fd00::1]]:80/",        // 13: makes no dial address
  };
  struct Case {
    std::string noProxy, want;
  } cases[] = {
      //                      urls: 01234567890123
      {"", "PPPPPP-PPPPPP-"},
      {"fd00::1", "---PPP-PP-----"},
      {"FD00::1", "---PPP-PP-----"},
      {" fd00::1 ,x", "---PPP-PP-----"},
      {"[fd00::1]", "PPPPPP-PPPPPP-"},
      {"[fd00::1]:8080", "-P-PPP-PPP-PP-"},
      {"[fd00::1]:80", "P-PPPP-PP-PPP-"},
      {"[fd00::1]:", "---PPP-PP-----"},
      {"fd00::1:8080", "PPPPPP-PPPPPP-"},
      {"fd00::/8", "----PP-PP-----"},
      {"fd00::/0", "----PP-PP-----"},
      {"fd00::/8x", "PPPPPP-PPPPPP-"},
      {"fd00::/129", "PPPPPP-PPPPPP-"},
      {"fd00::/", "PPPPPP-PPPPPP-"},
      {"fe80::1", "PPPPPP-PPPPPP-"},
      {"fe80::1%lo", "PPPP-P-PPPPPP-"},
      {"[fe80::1%lo]:8080", "PPPP-P-PPPPPP-"},
      {"::1%lo", "PPPPP--PPPPPP-"},
      {"::1", "PPPPPP-PPPPPP-"},
      {"*", "--------------"},
      {"10.0.0.1", "PPPPPP---PPPP-"},
      {"::ffff:10.0.0.1", "PPPPPP---PPPP-"},
      {"10.0.0.0/8", "PPPPPP---PPPP-"},
      {"::ffff:0:0/96", "PPPPPP---PPPP-"},
      {"0.0.0.0/0", "PPPPPP---PPPP-"},
      {"0.1", "PPPPPP---PPPP-"},
      {"*.1", "PPPPPP---PPPP-"},
      {":8080", "PPPPPP-PPPPPP-"},
      {"[]:8080", "PPPPPP-PPPPPP-"},
      {"::ffff:10.0.0.0/104", "PPPPPP---PPPP-"},
      {"::/80", "PPPPPP-PPPPPP-"},
      {"fd00::1]", "PPPPPP-PPPPPP-"},
  };
  for (const auto& c : cases) {
    // Both proxies are set, so that a "-" for the one https URL comes from the entry and not from
    // a missing proxy.
    ProxyConfig config{"http://[::1]:3128", "http://[::1]:3129", c.noProxy};
    std::string got;
    for (const char* text : urls) {
      ParsedURL u;
      ASSERT_FALSE(parseURL(text, &u)) << text;
      got += config.proxyFor(u).empty() ? '-' : 'P';
    }
    // Comparing the whole row at once shows on failure which of the columns differ.
    EXPECT_EQ(got, c.want) << "NO_PROXY=" << c.noProxy;
  }
}

TEST(HttpURLTest, TakesAProxyGivenAsAnAddress) {
  ParsedURL u;
  ASSERT_FALSE(parseURL("http://[fd00::1]:8080/", &u));
  // The extra parentheses keep the commas inside the braces from being read as separators of the
  // macro's arguments.
  EXPECT_EQ((ProxyConfig{"[::1]:3128", "", ""}.proxyFor(u)), "http://[::1]:3128");
  EXPECT_EQ((ProxyConfig{"http://[::1]:3128", "", ""}.proxyFor(u)), "http://[::1]:3128");
  EXPECT_EQ((ProxyConfig{"[::1%25lo]:3128", "", ""}.proxyFor(u)), "http://[::1%25lo]:3128");
}

TEST(HttpURLTest, ReadsUpperCaseProxyVariablesFirst) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  setenv("https_proxy", "http://lower:2", 1);
  // An upper-case variable inherited from the caller's environment would win and hide the fallback
  // to the lower-case one that is tested here.
  unsetenv("HTTPS_PROXY");
  setenv("no_proxy", "x", 1);
  unsetenv("NO_PROXY");
  ProxyConfig c = ProxyConfig::fromEnvironment();
  // The configuration holds its own strings, so the variables can go before the checks, and later
  // tests in the same process do not see them.
  for (const char* v : {"HTTP_PROXY", "http_proxy", "https_proxy", "no_proxy"}) unsetenv(v);
  EXPECT_EQ(c.httpProxy, "http://upper:1");
  EXPECT_EQ(c.httpsProxy, "http://lower:2");
  EXPECT_EQ(c.noProxy, "x");
}

}  // namespace
}  // namespace nextboot::http
