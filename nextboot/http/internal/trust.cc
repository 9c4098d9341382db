#include "nextboot/http/internal/trust.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace nextboot::http {
namespace {

// Where the usual layouts keep the system's CA bundle, in the order tried:
// Debian, Ubuntu, Gentoo and Alpine's ca-certificates; Fedora and RHEL;
// openSUSE and SLES; OpenELEC; CentOS and RHEL 7 and later; Alpine's
// OpenSSL and LibreSSL.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// Directories that hold certificates under their hashed names, searched
// as a chain needs them (Debian's and SUSE's /etc/ssl/certs, Fedora's
// /etc/pki/tls/certs).
constexpr const char* kCertDirs = "/etc/ssl/certs:/etc/pki/tls/certs";

// The first of kBundleFiles that is a readable file, looked for once per
// process; "" when there is none.
const std::string& systemBundle() {
  static const std::string found = [] {
    for (const char* f : kBundleFiles) {
      int fd = ::open(f, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      bool file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      ::close(fd);
      if (file) return std::string(f);
    }
    return std::string();
  }();
  return found;
}

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Adds each PEM certificate block of the file `path` to `store`; a block
// that does not parse is passed over. The same certificate found again (a
// directory such as /etc/ssl/certs holds each under several names) is kept
// once. False when the file cannot be read.
bool loadPem(X509_STORE* store, std::unordered_set<std::string>* seen, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----",
                           kEnd = "-----END CERTIFICATE-----";
  for (size_t b = data.find(kBegin); b != std::string::npos; b = data.find(kBegin, b)) {
    size_t e = data.find(kEnd, b);
    if (e == std::string::npos) break;
    e += kEnd.size();
    if (seen->emplace(data, b, e - b).second) {
      std::unique_ptr<BIO, BioDeleter> bio(
          BIO_new_mem_buf(data.data() + b, static_cast<int>(e - b)));
      if (bio) {
        if (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
          X509_STORE_add_cert(store, cert);  // a duplicate is ignored
          X509_free(cert);
        }
      }
    }
    b = e;
  }
  ERR_clear_error();
  return true;
}

// The store for SSL_CERT_DIR: the bundle file (SSL_CERT_FILE or the
// system's) followed by every file in the listed directories. Built once
// per pair of settings.
std::shared_ptr<X509_STORE> directoryStore(const TrustSettings& t) {
  static std::mutex mu;
  static std::string cachedFile, cachedDirs;
  static std::shared_ptr<X509_STORE> cached;
  std::lock_guard<std::mutex> lock(mu);
  if (cached && cachedFile == t.file && cachedDirs == t.dirs) return cached;
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreDeleter());
  if (!store) return nullptr;
  // The flags curl gives a store of its own: the trusted certificates are
  // preferred when a chain is built, and an intermediate one among them
  // is an anchor of trust.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  std::unordered_set<std::string> seen;
  if (!t.file.empty()) {
    loadPem(store.get(), &seen, t.file);
  } else {
    for (const char* f : kBundleFiles) {
      if (loadPem(store.get(), &seen, f)) break;
    }
  }
  size_t start = 0;
  while (start <= t.dirs.size()) {
    size_t colon = t.dirs.find(':', start);
    std::string dir =
        t.dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    start = colon == std::string::npos ? t.dirs.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::error_code fe;
      if (entry.is_regular_file(fe)) names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) loadPem(store.get(), &seen, n);
  }
  cachedFile = t.file;
  cachedDirs = t.dirs;
  cached = std::move(store);
  return cached;
}

}  // namespace

TrustSettings TrustSettings::fromEnvironment() {
  TrustSettings t;
  if (const char* f = std::getenv("SSL_CERT_FILE")) t.file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR")) t.dirs = d;
  return t;
}

std::string TrustSettings::key() const { return std::to_string(file.size()) + ":" + file + dirs; }

bool applyTrust(CURL* easy, const TrustSettings& t, std::shared_ptr<X509_STORE>* store) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!t.dirs.empty()) {
    *store = directoryStore(t);
    if (!*store) return false;
    for (CURLoption o :
         {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
      curl_easy_setopt(easy, o, nullptr);
    }
  } else {
    // SSL_CERT_FILE in place of the system's bundle; the hashed directories
    // are searched in both cases. Nothing is left to curl's built-in paths,
    // which differ between builds.
    const char* bundle = !t.file.empty() ? t.file.c_str() : systemBundle().c_str();
    if (!*bundle) bundle = nullptr;
    curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, bundle);
    curl_easy_setopt(easy, CURLOPT_CAPATH, kCertDirs);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, kCertDirs);
  }
  return true;
}

}  // namespace nextboot::http
