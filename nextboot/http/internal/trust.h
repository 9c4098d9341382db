#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

// The certificates that HTTPS servers are checked against: the system's
// store, or what SSL_CERT_FILE (a bundle file) and SSL_CERT_DIR (a list of
// directories separated by ":") name when they are set.
namespace nextboot::http {

struct TrustSettings {
  std::string file;  // SSL_CERT_FILE, "" when unset
  std::string dirs;  // SSL_CERT_DIR, "" when unset

  // The settings as the environment holds them now.
  static TrustSettings fromEnvironment();
  // A text that differs whenever the settings do.
  std::string key() const;
};

// Makes `easy` verify the certificate and name of the server, and of a
// proxy spoken to over TLS, against `t`. Without SSL_CERT_DIR, the bundle
// file (SSL_CERT_FILE or the system's) and the system's directories of
// hashed names are searched. With
// SSL_CERT_DIR set, the bundle file followed by every file of the listed
// directories, whatever their names, make one store, built once for the
// settings and shared by every connection: it comes back in `*store`, for
// the caller to put in place of curl's own (empty) store in each new
// SSL_CTX, and to keep alive for the handle. False when there is no memory
// for it.
bool applyTrust(CURL* easy, const TrustSettings& t, std::shared_ptr<X509_STORE>* store);

}  // namespace nextboot::http
