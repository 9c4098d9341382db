/*
 * Turns curl's text items about a certificate into facts, and those facts into the x509 wording of
 * a failed check. parseCertInfo fills the CertFacts that verificationCause reads, so a field left
 * at its default by the first decides which checks the second skips or words differently. Nothing
 * is kept between calls, but the process's time zone shapes the current time in the text.
 */
#include "nextboot/http/internal/cert.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "nextboot/http/url.h"

namespace nextboot::http {
namespace {

// Gives 0 for text that does not parse, which verificationCause takes as an unknown date. The
// trailing "GMT" is left unread, and timegm takes the fields as UTC whatever the local zone is.
time_t parseCertTime(std::string_view text) {
  // "Jan  2 00:00:00 2020 GMT"
  std::tm tm{};
  std::string t(text);
  if (!strptime(t.c_str(), "%b %d %H:%M:%S %Y", &tm)) return 0;
  return timegm(&tm);
}

// An IPv6 address in its shortest form ("::1"); others as they are.
std::string normalIP(std::string ip) {
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, ip.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, text, sizeof text))
    return text;
  return ip;
}

std::string rfc3339(time_t t, bool local) {
  std::tm tm{};
  if (local) {
    localtime_r(&t, &tm);
  } else {
    gmtime_r(&t, &tm);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) return out + "Z";
  char zone[48];
  long a = off < 0 ? -off : off;
  // An offset of 19800 seconds gives +05:30: 19800 / 3600 is 5, and 330 % 60 is 30.
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + zone;
}

bool namesHost(const CertFacts& f, const std::string& host, bool isIP) {
  // The addresses are compared as text, so the host needs the same short form that parseCertInfo
  // gave the certificate's addresses.
  if (isIP) return std::find(f.ips.begin(), f.ips.end(), normalIP(host)) != f.ips.end();
  // For x.w.example the text from the first dot, ".w.example", equals "*.w.example" without its
  // star. For x.y.w.example it is ".y.w.example", which does not match, and a host without a dot
  // matches no wildcard.
  size_t dot = host.find('.');
  for (const auto& name : f.dns) {
    if (equalFold(name, host)) return true;
    // A wildcard stands for one whole label at the front.
    if (name.rfind("*.", 0) == 0 && dot != std::string::npos && dot > 0 &&
        equalFold(std::string_view(name).substr(1), std::string_view(host).substr(dot))) {
      return true;
    }
  }
  return false;
}

}  // namespace

CertFacts parseCertInfo(const std::vector<std::string>& items) {
  CertFacts f;
  f.seen = !items.empty();
  for (const std::string& entry : items) {
    std::string_view item(entry);
    auto value = [&](std::string_view key) {
      // The caller must have matched `key` as a prefix first: substr throws when the item is
      // shorter.
      std::string_view v = item.substr(key.size());
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return v;
    };
    if (item.starts_with("Subject:")) {
      std::string_view v = value("Subject:");
      for (size_t at = 0; (at = v.find("CN", at)) != std::string_view::npos; at += 2) {
        // A "CN" counts only at the start or after a space, comma or slash, and with "=" behind
        // it, so the same letters inside a longer word are passed over.
        if (at > 0 && v[at - 1] != ' ' && v[at - 1] != ',' && v[at - 1] != '/') continue;
        size_t eq = v.find_first_not_of(' ', at + 2);
        if (eq == std::string_view::npos || v[eq] != '=') continue;
        std::string_view rest = v.substr(eq + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        f.cn = std::string(rest.substr(0, rest.find_first_of(",/")));
        break;
      }
    } else if (item.starts_with("Start date:")) {
      f.notBefore = parseCertTime(value("Start date:"));
    } else if (item.starts_with("Expire date:")) {
      f.notAfter = parseCertTime(value("Expire date:"));
    } else if (item.starts_with("X509v3 Subject Alternative Name:")) {
      // Set even when the list is empty, which rules out the legacy Common Name text later.
      f.haveSAN = true;
      std::string_view names = value("X509v3 Subject Alternative Name:");
      while (!names.empty()) {
        size_t comma = names.find(',');
        std::string_view one = names.substr(0, comma);
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        if (one.starts_with("DNS:")) f.dns.emplace_back(one.substr(4));
        if (one.starts_with("IP Address:")) f.ips.push_back(normalIP(std::string(one.substr(11))));
      }
    }
  }
  return f;
}

std::string verificationCause(const CertFacts& f, const std::string& host, long verifyResult,
                              time_t now) {
  if (f.seen) {
    const std::string expired =
        "x509: certificate has expired or is not yet valid: current time " + rfc3339(now, true);
    // A date of 0 is unknown and skips its check. The comparisons are strict, so the exact moments
    // of both limits still count as valid.
    if (f.notAfter != 0 && now > f.notAfter)
      return expired + " is after " + rfc3339(f.notAfter, false);
    if (f.notBefore != 0 && now < f.notBefore)
      return expired + " is before " + rfc3339(f.notBefore, false);

    unsigned char buf[16];
    bool isIP =
        inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
    if (!namesHost(f, host, isIP)) {
      if (!f.haveSAN && !f.cn.empty() && equalFold(f.cn, host)) {
        return "x509: certificate relies on legacy Common Name field, use SANs instead";
      }
      if (isIP && f.ips.empty()) {
        return "x509: cannot validate certificate for " + host +
               " because it doesn't contain any IP SANs";
      }
      std::string valid;
      // Only names of the host's own kind are listed; for an IP host there is at least one, as the
      // empty case returned above.
      for (const auto& n : isIP ? f.ips : f.dns) valid += (valid.empty() ? "" : ", ") + n;
      if (valid.empty())
        return "x509: certificate is not valid for any names, but wanted to match " + host;
      return "x509: certificate is valid for " + valid + ", not " + host;
    }
  }
  // OpenSSL's codes for "not yet valid" and "expired" (of a certificate
  // further up the chain, as the leaf's period was fine).
  if (verifyResult == 9 || verifyResult == 10)
    return "x509: certificate has expired or is not yet valid";
  return "x509: certificate signed by unknown authority";
}

}  // namespace nextboot::http
