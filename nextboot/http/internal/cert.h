#pragma once

#include <ctime>
#include <string>
#include <vector>

// What a failed certificate check says, in the words of standard HTTP clients.
// Kept apart from the transfer code so that the wording can be tested
// without a TLS server for every case.
namespace nextboot::http {

// The facts of a server's leaf certificate that the texts use.
struct CertFacts {
  bool seen = false;     // a certificate was seen at all
  bool haveSAN = false;  // it has a subject alternative name extension
  std::vector<std::string> dns, ips;
  std::string cn;  // the subject's common name
  time_t notBefore = 0, notAfter = 0;
};

// Reads curl's description of a certificate: one "Key:value" item each,
// such as "Subject:CN = localhost", "Expire date:Jan  2 00:00:00 2020 GMT"
// and "X509v3 Subject Alternative Name:DNS:localhost, IP Address:127.0.0.1".
CertFacts parseCertInfo(const std::vector<std::string>& items);

// The cause for a failed verification of the certificate `f` (when seen)
// presented for `host` at time `now`, with OpenSSL's verification result
// code: the validity period first, then the name, then the chain.
std::string verificationCause(const CertFacts& f, const std::string& host, long verifyResult,
                              time_t now);

}  // namespace nextboot::http
