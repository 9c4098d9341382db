/*
 * Checks both halves of the certificate wording: reading curl's items into CertFacts, and choosing
 * the one text for a failed check. Most cases run parseCertInfo first and hand its result to
 * verificationCause, with some dates overwritten in between to move the validity period. The time
 * is passed in as a constant, so the results do not depend on the clock, only on the time zone
 * that the fixture sets.
 */
#include "nextboot/http/internal/cert.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nextboot::http {
namespace {

// 2026-06-01T00:00:00Z
constexpr time_t kNow = 1780272000;

class HttpCertTest : public ::testing::Test {
 protected:
  // The current time is worded in the local zone, so the expected texts need a fixed one; tzset
  // makes the C library take up the changed variable.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(HttpCertTest, ReadsCurlsDescription) {
  CertFacts f =
      parseCertInfo({"Subject:CN = localhost, O = Test", "Issuer:CN = Test CA",
                     "Start date:Jan  1 00:00:00 2026 GMT", "Expire date:Dec 31 23:59:59 2026 GMT",
                     "X509v3 Subject Alternative Name:DNS:localhost, IP Address:127.0.0.1, "
                     "IP Address:0:0:0:0:0:0:0:1, DNS:*.example.org"});
  EXPECT_TRUE(f.seen);
  EXPECT_TRUE(f.haveSAN);
  EXPECT_EQ(f.cn, "localhost");
  EXPECT_EQ(f.dns, (std::vector<std::string>{"localhost", "*.example.org"}));
  // The long IPv6 spelling comes back shortened, the form in which hosts are compared.
  EXPECT_EQ(f.ips, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(f.notBefore, 1767225600);
  EXPECT_EQ(f.notAfter, 1798761599);
  EXPECT_FALSE(parseCertInfo({}).seen);
}

TEST_F(HttpCertTest, WordsTheFailureInTheStandardOrder) {
  CertFacts ok = parseCertInfo(
      {"Subject:CN = a.example", "Start date:Jan  1 00:00:00 2026 GMT",
       "Expire date:Dec 31 23:59:59 2026 GMT",
       "X509v3 Subject Alternative Name:DNS:a.example, DNS:*.w.example, IP Address:10.0.0.1"});
  CertFacts old = ok;
  old.notAfter = 1577923200;  // 2020-01-02
  CertFacts young = ok;
  young.notBefore = 1798761600;  // 2027-01-01
  // Without date items both limits stay 0, so the period is not checked and the name decides.
  CertFacts legacy = parseCertInfo({"Subject:CN = legacy.example"});
  // The extension is present but empty: haveSAN is true with no names behind it.
  CertFacts noNames = parseCertInfo({"Subject:O = Nobody", "X509v3 Subject Alternative Name:"});
  struct Case {
    const CertFacts* f;
    std::string host;
    long verify;
    std::string want;
  } cases[] = {
      {&old, "elsewhere", 20,
       "x509: certificate has expired or is not yet valid: current time 2026-06-01T00:00:00Z is "
       "after "
       "2020-01-02T00:00:00Z"},
      {&young, "a.example", 9,
       "x509: certificate has expired or is not yet valid: current time 2026-06-01T00:00:00Z is "
       "before "
       "2027-01-01T00:00:00Z"},
      {&ok, "b.example", 20,
       "x509: certificate is valid for a.example, *.w.example, not b.example"},
      {&ok, "10.0.0.2", 20, "x509: certificate is valid for 10.0.0.1, not 10.0.0.2"},
      {&ok, "x.y.w.example", 20,
       "x509: certificate is valid for a.example, *.w.example, not x.y.w.example"},
      {&ok, "A.EXAMPLE", 20, "x509: certificate signed by unknown authority"},
      {&ok, "x.w.example", 19, "x509: certificate signed by unknown authority"},
      {&ok, "10.0.0.1", 10, "x509: certificate has expired or is not yet valid"},
      {&legacy, "legacy.example", 20,
       "x509: certificate relies on legacy Common Name field, use SANs instead"},
      {&legacy, "10.1.1.1", 20,
       "x509: cannot validate certificate for 10.1.1.1 because it doesn't contain any IP SANs"},
      {&noNames, "h", 20, "x509: certificate is not valid for any names, but wanted to match h"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verificationCause(*c.f, c.host, c.verify, kNow), c.want) << c.host;
  // With no certificate seen, the period and name checks are skipped and the verification result
  // alone picks the text.
  EXPECT_EQ(verificationCause(CertFacts{}, "h", 20, kNow),
            "x509: certificate signed by unknown authority");
}

TEST_F(HttpCertTest, CurrentTimeInTheLocalZone) {
  // POSIX counts zone offsets westward, so "CET-1" lies one hour east of UTC: midnight UTC becomes
  // 01:00:00+01:00. The expiry date stays in UTC with a "Z".
  setenv("TZ", "CET-1", 1);
  tzset();
  CertFacts old = parseCertInfo({"Expire date:Jan  2 00:00:00 2020 GMT"});
  EXPECT_EQ(verificationCause(old, "h", 10, kNow),
            "x509: certificate has expired or is not yet valid: current time "
            "2026-06-01T01:00:00+01:00 is after "
            "2020-01-02T00:00:00Z");
}

}  // namespace
}  // namespace nextboot::http
