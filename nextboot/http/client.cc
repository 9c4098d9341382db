#include "nextboot/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_set>

#include "nextboot/base/quote.h"
#include "nextboot/base/url_mask.h"
#include "nextboot/http/cert.h"
#include "nextboot/http/host_lookup.h"
#include "nextboot/http/status.h"
#include "nextboot/http/url.h"

namespace nextboot::http {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef ZELVO_STATIC
    useBuiltinHostSources();
#endif
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// ---- Proxy settings, read once at the first request of the process ----

const ProxyConfig& proxyConfig() {
  static const ProxyConfig config = ProxyConfig::fromEnvironment();
  return config;
}

// ---- Error texts ----

std::string bracketHost(const std::string& ip) {
  return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

std::string firstNameserver() {
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("nameserver", 0) != 0) continue;
    size_t b = line.find_first_not_of(" \t", 10);
    if (b == std::string::npos || b == 10) continue;
    size_t e = line.find_first_of(" \t#", b);
    std::string ip = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    return bracketHost(ip) + ":53";
  }
  return "";
}

// The address a failed connection went to, when curl does not tell: the
// first one the name resolves to.
std::string firstAddress(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string ip = host;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr =
        res->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
    if (inet_ntop(res->ai_family, addr, buf, sizeof buf)) ip = buf;
    freeaddrinfo(res);
  }
  return bracketHost(ip) + ":" + port;
}

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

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

// The trusted certificates when SSL_CERT_DIR is set: the bundle file
// (SSL_CERT_FILE or the system's) followed by every file in the listed
// directories, whatever their names. Built once per pair of settings and
// shared by every connection, which only takes a reference to it.
std::shared_ptr<X509_STORE> trustStore(const std::string& file, const std::string& dirs) {
  static std::mutex mu;
  static std::string cachedFile, cachedDirs;
  static std::shared_ptr<X509_STORE> cached;
  std::lock_guard<std::mutex> lock(mu);
  if (cached && cachedFile == file && cachedDirs == dirs) return cached;
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreDeleter());
  if (!store) return nullptr;
  // The flags curl gives a store of its own: the trusted certificates are
  // preferred when a chain is built, and an intermediate one among them
  // is an anchor of trust.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  // Each PEM certificate block of the file; a block that does not parse is
  // passed over. The same certificate found again (a directory such as
  // /etc/ssl/certs holds each under several names) is kept once.
  std::unordered_set<std::string> seen;
  auto load = [&store, &seen](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----",
                             kEnd = "-----END CERTIFICATE-----";
    for (size_t b = data.find(kBegin); b != std::string::npos; b = data.find(kBegin, b)) {
      size_t e = data.find(kEnd, b);
      if (e == std::string::npos) break;
      e += kEnd.size();
      if (!seen.emplace(data, b, e - b).second) {
        b = e;
        continue;
      }
      std::unique_ptr<BIO, BioDeleter> bio(
          BIO_new_mem_buf(data.data() + b, static_cast<int>(e - b)));
      if (bio) {
        if (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
          X509_STORE_add_cert(store.get(), cert);  // a duplicate is ignored
          X509_free(cert);
        }
      }
      b = e;
    }
    ERR_clear_error();
    return true;
  };
  if (!file.empty()) {
    load(file);
  } else {
    for (const char* f : kBundleFiles) {
      if (load(f)) break;
    }
  }
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    start = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::error_code fe;
      if (entry.is_regular_file(fe)) names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) load(n);
  }
  cachedFile = file;
  cachedDirs = dirs;
  cached = std::move(store);
  return cached;
}

// The limit on one TLS handshake, from its first message to its last.
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The most header bytes of one reply that curl accepts.
constexpr size_t kMaxHeaderBytes = 300 * 1024;

// ---- Certificate failures, worded as standard HTTP clients word them ----

// The leaf certificate's facts from curl's certificate info.
CertFacts readCertInfo(const curl_certinfo* info) {
  if (info == nullptr || info->num_of_certs <= 0) return {};
  std::vector<std::string> items;
  for (const curl_slist* l = info->certinfo[0]; l; l = l->next) items.emplace_back(l->data);
  return parseCertInfo(items);
}

// A verification failure ends the handshake before curl shows the
// certificate, so a second, unverified handshake (nothing is sent over it)
// fetches it for the error text.
CertFacts probeCertificate(const std::string& url, const std::string& proxy, Deadline deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return {};
  std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
  if (!probe) return {};
  CURL* e = probe.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(left, 30000)));
  if (curl_easy_perform(e) != CURLE_OK) return {};
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CERTINFO, &info) != CURLE_OK) return {};
  return readCertInfo(info);
}

// ---- One exchange on one easy handle, driven through a multi handle ----

struct Hop {
  std::string method;
  ParsedURL url;
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  const std::string* body = nullptr;  // null: no body
  const std::atomic<bool>* cancel = nullptr;
};

class Transfer {
 public:
  Transfer() : multi_(curl_multi_init()), easy_(curl_easy_init()) {}
  ~Transfer() { detach(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Starts `hop` and drives it until the headers of its reply are complete
  // or it fails. The cause of a failure is in `*cause`.
  bool start(const Hop& hop, Deadline deadline, std::string* cause);

  int status() const { return status_; }
  std::vector<std::pair<std::string, std::string>>& headers() { return headers_; }

  // Reads body bytes; errors here are bare causes.
  Error read(char* buf, size_t n, size_t* got);

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* self) noexcept;
  static size_t onWrite(char* data, size_t size, size_t n, void* self) noexcept;
  // One round of work: perform, then wait for the sockets if nothing happened.
  void step(bool reading);
  void detach() {
    if (attached_) {
      curl_multi_remove_handle(multi_.get(), easy_.get());
      attached_ = false;
    }
  }
  std::string failureCause(CURLcode code, bool inBody) const;
  std::string certificateCause() const;
  // Called by curl for each new TLS connection (to the server, or to a
  // proxy spoken to over TLS) before its handshake.
  static CURLcode onSslContext(CURL*, void* sslctx, void* self) noexcept;
  // Called by OpenSSL as a handshake starts and ends, from inside
  // curl_multi_perform, for the transfer that runs it on this thread.
  static void onTlsInfo(const SSL*, int where, int) noexcept;
  // When the TLS handshake under way must have ended; max() when none is.
  Deadline handshakeDeadline() const {
    return handshakeStarted_ == Deadline::max() ? Deadline::max()
                                                : handshakeStarted_ + kTlsHandshakeTimeout;
  }
  static thread_local Transfer* performing_;

  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, ListDeleter> headerList_;
  std::shared_ptr<X509_STORE> trust_;
  bool attached_ = false;
  Deadline deadline_ = Deadline::max();
  bool viaProxy_ = false;
  std::string host_, port_, proxyHost_, proxyPort_, curlURL_, proxy_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  Deadline handshakeStarted_ = Deadline::max();

  bool headersDone_ = false;
  bool blockStart_ = true;
  int status_ = 0;
  bool decoded_ = false;
  bool gzipOffered_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;

  // A read waiting for bytes: curl's write callback copies into it.
  char* dst_ = nullptr;
  size_t dstSize_ = 0;
  size_t dstGot_ = 0;
  const std::atomic<bool>* cancel_ = nullptr;
  // Bytes handed over by curl that no read has taken yet.
  std::string pending_;
  size_t pos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Error bodyError_;
};

thread_local Transfer* Transfer::performing_ = nullptr;

CURLcode Transfer::onSslContext(CURL*, void* sslctx, void* p) noexcept {
  auto* t = static_cast<Transfer*>(p);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // The shared store in place of the one curl made (empty: it was given no
  // certificates to load).
  if (t->trust_) SSL_CTX_set1_cert_store(ctx, t->trust_.get());
  SSL_CTX_set_info_callback(ctx, &Transfer::onTlsInfo);
  return CURLE_OK;
}

void Transfer::onTlsInfo(const SSL*, int where, int) noexcept {
  // Only the transfer driving curl on this thread; a connection that
  // outlives its transfer finds none, or one that has no handshake to time.
  Transfer* t = performing_;
  if (t == nullptr) return;
  if (where & SSL_CB_HANDSHAKE_START) t->handshakeStarted_ = Clock::now();
  if (where & SSL_CB_HANDSHAKE_DONE) t->handshakeStarted_ = Deadline::max();
}

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* p) noexcept {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t->headersDone_) return len;  // trailers
  try {
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
      // Interim replies (100 Continue and the like) and the proxy's answer
      // to CONNECT are followed by the real one. 101 Switching Protocols
      // is final: nothing else follows it on the connection.
      if (code < 200 && code != 101) {
        t->headers_.clear();
        t->blockStart_ = true;
        return len;
      }
      t->status_ = static_cast<int>(code);
      t->headersDone_ = true;
      return len;
    }
    if (t->blockStart_ && line.rfind("HTTP/", 0) == 0) {
      t->headers_.clear();
      t->blockStart_ = false;
      return len;
    }
    t->blockStart_ = false;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers_.emplace_back(std::string(name), std::string(value));
    return len;
  } catch (...) {
    return 0;  // aborts the transfer
  }
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* p) noexcept {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  // At most one chunk is held; further data waits inside curl (paused), so
  // a large body is never gathered in memory.
  if (t->pos_ < t->pending_.size()) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t k = 0;
  if (t->dst_ != nullptr) {
    k = std::min(len, t->dstSize_ - t->dstGot_);
    std::memcpy(t->dst_ + t->dstGot_, data, k);
    t->dstGot_ += k;
  }
  try {
    t->pending_.assign(data + k, len - k);
    t->pos_ = 0;
  } catch (...) {
    return 0;
  }
  return len;
}

bool Transfer::start(const Hop& hop, Deadline deadline, std::string* cause) {
  globalInit();
  if (!multi_ || !easy_) {
    *cause = "out of memory";
    return false;
  }
  deadline_ = deadline;
  cancel_ = hop.cancel;
  CURL* e = easy_.get();
  curlURL_ = hop.url.curlForm();
  curl_easy_setopt(e, CURLOPT_URL, curlURL_.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 throughout: the body is paused and resumed as the caller
  // reads, which this curl handles most reliably on HTTP/1 streams.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The dial limit of a default client; the TLS handshake has one of its
  // own (kTlsHandshakeTimeout), and the deadline bounds all the rest.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  // Large bodies come in fewer, larger pieces: fewer calls all the way.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  const bool https = hop.url.scheme == "https";
  host_ = hop.url.hostname();
  port_ = hop.url.port();

  std::string proxy = proxyConfig().proxyFor(hop.url);
  viaProxy_ = !proxy.empty();
  proxy_ = proxy;
  bool httpsProxy = false;
  if (viaProxy_) {
    ParsedURL p;
    if (!parseURL(proxy, &p)) {
      proxyHost_ = p.hostname();
      proxyPort_ = p.port();
      if (p.scheme.rfind("socks", 0) == 0 && p.host.find(':') == std::string::npos)
        proxyPort_ = "1080";
      httpsProxy = p.scheme == "https";
    }
  }

  // The same authorities are trusted for the server and for a proxy spoken
  // to over TLS. Plain HTTP loads no certificates.
  const char* certFile = std::getenv("SSL_CERT_FILE");
  const char* certDir = std::getenv("SSL_CERT_DIR");
  if (!https && !httpsProxy) {
    // Nothing to verify.
  } else if (certDir && *certDir) {
    trust_ = trustStore(certFile ? certFile : "", certDir);
    if (!trust_) {
      *cause = "out of memory";
      return false;
    }
    for (CURLoption o :
         {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH})
      curl_easy_setopt(e, o, nullptr);
  } else {
    // SSL_CERT_FILE in place of the system's bundle; the hashed directories
    // are searched in both cases. Nothing is left to curl's built-in paths,
    // which differ between builds.
    const char* bundle = certFile && *certFile ? certFile : systemBundle().c_str();
    if (!*bundle) bundle = nullptr;
    curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, bundle);
    curl_easy_setopt(e, CURLOPT_CAPATH, kCertDirs);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, kCertDirs);
  }
  if (https || httpsProxy) {
    // Puts the shared store in place (when there is one) and times each
    // handshake, which has a limit of its own.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }
  // The names in the server's certificate, for the text of a mismatch.
  if (https) curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
  // An empty proxy also stops curl from reading the variables by itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());

  bool hasUserAgent = false, hasEncoding = false, hasRange = false;
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    if (curl_slist* l = curl_slist_append(list, line.c_str())) list = l;
  };
  for (const auto& [name, value] : *hop.headers) {
    if (equalFold(name, "User-Agent")) hasUserAgent = true;
    if (equalFold(name, "Accept-Encoding")) hasEncoding = true;
    if (equalFold(name, "Range")) hasRange = true;
    // "Name;" is curl's way of sending a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!hasUserAgent) add(std::string("User-Agent: ") + kUserAgent);
  add("Accept:");
  add("Expect:");
  add("Proxy-Connection:");
  headerList_.reset(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (hop.body != nullptr) {
    // Copied: the upload may go on after send() has returned and the
    // caller's request is gone (a server may answer before reading it all).
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, hop.body->data());
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  gzipOffered_ = hop.method != "HEAD" && !hasEncoding && !hasRange;
  if (gzipOffered_) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

  if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) {
    *cause = "out of memory";
    return false;
  }
  attached_ = true;
  while (!headersDone_ && !done_) {
    if (passed(deadline_)) {
      *cause = kDeadlineExceeded;
      detach();
      return false;
    }
    if (passed(handshakeDeadline())) {
      *cause = "net/http: TLS handshake timeout";
      detach();
      return false;
    }
    step(false);
  }
  if (done_ && result_ != CURLE_OK && !headersDone_) {
    *cause = failureCause(result_, false);
    return false;
  }
  if (!headersDone_) {
    *cause = "EOF";
    return false;
  }
  if (gzipOffered_) {
    for (const auto& [name, value] : headers_) {
      if (equalFold(name, "Content-Encoding") && equalFold(value, "gzip")) decoded_ = true;
    }
    if (decoded_) {
      std::erase_if(headers_, [](const auto& h) {
        return equalFold(h.first, "Content-Encoding") || equalFold(h.first, "Content-Length");
      });
    }
  }
  return true;
}

void Transfer::step(bool reading) {
  int running = 0;
  performing_ = this;
  curl_multi_perform(multi_.get(), &running);
  performing_ = nullptr;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get()) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  if (done_ || paused_ || dstGot_ > 0 || pos_ < pending_.size() || (!reading && headersDone_))
    return;
  const Deadline wake = std::min(deadline_, handshakeDeadline());
  auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
  int timeout = static_cast<int>(std::clamp<long long>(left_ms, 0, cancel_ ? 100 : 1000));
  int fds = 0;
  curl_multi_poll(multi_.get(), nullptr, 0, timeout, &fds);
}

Error Transfer::read(char* buf, size_t n, size_t* got) {
  *got = 0;
  if (n == 0) return {};
  // While this read waits, curl's write callback fills `buf` directly.
  struct Target {
    Transfer* t;
    ~Target() { t->dst_ = nullptr; }
  } target{this};
  dst_ = buf;
  dstSize_ = n;
  dstGot_ = 0;
  for (;;) {
    if (dstGot_ > 0) {
      *got = dstGot_;
      return {};
    }
    if (pos_ < pending_.size()) {
      size_t k = std::min(n, pending_.size() - pos_);
      std::memcpy(buf, pending_.data() + pos_, k);
      pos_ += k;
      *got = k;
      return {};
    }
    if (bodyError_) return bodyError_;
    if (done_) {
      if (result_ == CURLE_OK) return {};
      bodyError_ = Error(failureCause(result_, true));
      return bodyError_;
    }
    if (passed(deadline_)) {
      detach();
      bodyError_ = Error(kDeadlineExceeded);
      return bodyError_;
    }
    if (cancel_ && cancel_->load()) {
      detach();
      bodyError_ = Error("context canceled");
      return bodyError_;
    }
    if (paused_) {
      paused_ = false;
      // May hand over the held-back data at once, through onWrite.
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
      continue;
    }
    step(true);
  }
}

std::string Transfer::failureCause(CURLcode code, bool inBody) const {
  CURL* e = easy_.get();
  long osErrno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
  // Worked out only where a text shows it: without curl's word for it, it
  // takes a name lookup.
  auto remote = [&]() -> std::string {
    if (ip && *ip) return bracketHost(ip) + ":" + std::to_string(port);
    return viaProxy_ ? firstAddress(proxyHost_, proxyPort_) : firstAddress(host_, port_);
  };
  std::string proxyPrefix = viaProxy_ ? "proxyconnect tcp: " : "";
  // A proxy that refuses the tunnel: the error is the status text of its
  // answer alone.
  long connectCode = 0;
  if (viaProxy_ && curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
      connectCode != 0 && connectCode != 200) {
    std::string_view text = statusText(static_cast<int>(connectCode));
    return text.empty() ? "unknown status code" : std::string(text);
  }
  // curl bounds a reply's headers (at 300 KiB) by itself; its message
  // starts "Too large response headers".
  if (std::string_view eb(errbuf_);
      eb.size() > 1 && eb.substr(1).starts_with("oo large response headers")) {
    return "net/http: server response headers exceeded " + std::to_string(kMaxHeaderBytes) +
           " bytes; aborted";
  }
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return proxyPrefix + "dial tcp " + remote() +
             ": connect: " + errnoText(osErrno ? static_cast<int>(osErrno) : ECONNREFUSED);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: {
      const std::string& host = code == CURLE_COULDNT_RESOLVE_PROXY ? proxyHost_ : host_;
      std::string ns = firstNameserver();
      return proxyPrefix + "dial tcp: lookup " + host + (ns.empty() ? "" : " on " + ns) +
             ": no such host";
    }
    case CURLE_OPERATION_TIMEDOUT:
      return proxyPrefix + "dial tcp " + remote() + ": i/o timeout";
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_PEER_FAILED_VERIFICATION:
      return certificateCause();
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      if (osErrno == ECONNRESET || osErrno == EPIPE) {
        char* lip = nullptr;
        long lport = 0;
        curl_easy_getinfo(e, CURLINFO_LOCAL_IP, &lip);
        curl_easy_getinfo(e, CURLINFO_LOCAL_PORT, &lport);
        std::string local = (lip && *lip) ? bracketHost(lip) + ":" + std::to_string(lport) : "";
        const char* op = code == CURLE_RECV_ERROR ? "read" : "write";
        return std::string(op) + " tcp " + local + "->" + remote() + ": " + op + ": " +
               errnoText(static_cast<int>(osErrno));
      }
      if (inBody) return "unexpected EOF";
      break;
    }
    case CURLE_BAD_CONTENT_ENCODING:
      return "gzip: invalid header";
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    default:
      break;
  }
  if (inBody && code != CURLE_OK) return "unexpected EOF";
  std::string text = errbuf_[0] ? errbuf_ : curl_easy_strerror(code);
  // Lower-case like the other causes, but leave a word in capitals alone.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string Transfer::certificateCause() const {
  CertFacts facts;
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_CERTINFO, &info) == CURLE_OK)
    facts = readCertInfo(info);
  if (!facts.seen) facts = probeCertificate(curlURL_, proxy_, deadline_);
  long verify = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_SSL_VERIFYRESULT, &verify);
  return verificationCause(facts, host_, verify, std::time(nullptr));
}

class Body : public Reader {
 public:
  explicit Body(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Error read(char* buf, size_t n, size_t* got) override {
    try {
      return t_->read(buf, n, got);
    } catch (const std::exception& e) {
      *got = 0;
      return Error(e.what());
    }
  }

 private:
  std::unique_ptr<Transfer> t_;
};

std::string opName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = method.substr(0, 1);
  for (size_t i = 1; i < method.size(); ++i) {
    char c = method[i];
    op += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return op;
}

Error exchangeError(const std::string& op, std::string_view url, const std::string& cause) {
  return Error(op + " \"" + maskPassword(url) + "\": " + cause);
}

Error sendOrThrow(const Request& req, Response* out) {
  out->body.reset();
  out->headers.clear();
  out->status = 0;
  const std::string op = opName(req.method);
  ParsedURL url;
  if (Error err = parseURL(req.url, &url)) return err;

  std::string method = req.method.empty() ? "GET" : req.method;
  bool withBody = method == "POST" || !req.body.empty();
  std::vector<std::pair<std::string, std::string>> headers = req.headers;
  for (int redirects = 0;; ++redirects) {
    if (std::string cause = url.transportProblem(); !cause.empty()) {
      return exchangeError(op, url.display(), cause);
    }
    Hop hop{method, url, &headers, withBody ? &req.body : nullptr, req.cancel};
    auto transfer = std::make_unique<Transfer>();
    std::string cause;
    if (!transfer->start(hop, req.deadline, &cause)) return exchangeError(op, url.display(), cause);

    int status = transfer->status();
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::optional<std::string> location;
    for (const auto& [n, v] : transfer->headers()) {
      if (equalFold(n, "Location")) {
        location = v;
        break;
      }
    }
    if (redirect && location && !location->empty()) {
      ParsedURL next;
      if (Error err = url.resolve(*location, &next)) {
        return exchangeError(
            op, url.display(),
            "failed to parse Location header " + quote(*location) + ": " + err.text());
      }
      // Ten requests in a row at most: the tenth redirect is not followed.
      if (redirects >= 9) return exchangeError(op, *location, "stopped after 10 redirects");
      if (status == 301 || status == 302 || status == 303) {
        if (method != "GET" && method != "HEAD") method = "GET";
        withBody = false;
      }
      std::erase_if(headers, [](const auto& h) { return equalFold(h.first, "Referer"); });
      if (!(url.scheme == "https" && next.scheme == "http")) {
        ParsedURL ref = url;
        ref.hasUser = ref.hasPassword = false;
        ref.fragment.clear();
        ref.rawFragment.clear();
        headers.emplace_back("Referer", ref.display());
      }
      url = std::move(next);
      continue;
    }
    out->status = status;
    out->url = url.display();
    out->headers = std::move(transfer->headers());
    out->body = std::make_unique<Body>(std::move(transfer));
    return {};
  }
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

Error send(const Request& req, Response* out) {
  try {
    return sendOrThrow(req, out);
  } catch (const std::exception& e) {
    out->body.reset();
    return Error(e.what());
  }
}

}  // namespace nextboot::http
