#include "nextboot/http/internal/exchange.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "nextboot/http/defaults.h"
#include "nextboot/http/internal/host_lookup.h"
#include "nextboot/http/internal/multi_pool.h"
#include "nextboot/http/internal/trust.h"

namespace nextboot::http {
namespace {

const char* const kCanceled = "context canceled";

// A curl built without HTTP/2 refuses the status lines of versions 2 and
// 3 itself, before the reply is handed over, and tells only "Unsupported
// HTTP version (2.0) in response". Such a line is most likely the one a
// server that speaks HTTP/2 sends, "HTTP/2 200", a version without its
// minor number, which is refused in any case: the major number, or ""
// for any other message.
std::string_view majorOnlyVersion(const char* message) {
  if (message == nullptr) return {};
  std::string_view m(message);
  for (std::string_view major : {"2", "3"}) {
    if (m == "Unsupported HTTP version (" + std::string(major) + ".0) in response") return major;
  }
  return {};
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef ZELVO_STATIC
    useBuiltinHostSources();
#endif
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Read while descriptors are to spare: a lookup that later fails for
    // want of them still names its servers.
    (void)nameservers();
  });
}

// Proxy settings, read once at the first request of the process.
const ProxyConfig& proxyConfig() {
  static const ProxyConfig config = ProxyConfig::fromEnvironment();
  return config;
}

}  // namespace

void Exchange::MultiDeleter::operator()(CURLM* m) const { giveMulti(m); }

thread_local Exchange* Exchange::performing_ = nullptr;

CURLcode Exchange::onSslContext(CURL*, void* sslctx, void* p) noexcept {
  auto* x = static_cast<Exchange*>(p);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // The shared store in place of the one curl made (empty: it was given no
  // certificates to load).
  if (x->trust_) SSL_CTX_set1_cert_store(ctx, x->trust_.get());
  SSL_CTX_set_info_callback(ctx, &Exchange::onTlsInfo);
  SSL_CTX_set_msg_callback(ctx, &Exchange::onTlsMessage);
  return CURLE_OK;
}

void Exchange::onTlsMessage(int written, int version, int type, const void* buf, size_t len, SSL*,
                            void*) noexcept {
  Exchange* x = performing_;
  if (x == nullptr) return;
  const auto* b = static_cast<const unsigned char*>(buf);
  if (type == SSL3_RT_HANDSHAKE) {
    noteTlsMessage(x->tlsPeer_, written != 0, b, len, version == TLS1_3_VERSION);
  } else if (written) {
    return;
  } else if (type == SSL3_RT_HEADER && len == SSL3_RT_HEADER_LENGTH) {
    noteTlsRecord(x->tlsPeer_, b);
  } else if (type == SSL3_RT_ALERT && len >= 2 && b[0] == SSL3_AL_FATAL) {
    x->tlsPeer_.alert = b[1];
  }
}

long Exchange::onTlsIo(BIO* bio, int oper, const char*, size_t, int, long, int ret,
                       size_t* processed) noexcept {
  Exchange* x = performing_;
  const bool read = oper == (BIO_CB_READ | BIO_CB_RETURN);
  if (x == nullptr || (!read && oper != (BIO_CB_WRITE | BIO_CB_RETURN))) return ret;
  TlsPeer& peer = x->tlsPeer_;
  if (ret > 0) {
    if (read && processed != nullptr) peer.bytesRead += static_cast<long>(*processed);
  } else if (!peer.ended && !peer.failed && !BIO_should_retry(bio)) {
    // The first read or write that ends the connection tells how it ended:
    // nothing to read (a close), or a failure (a reset), whose error number
    // is still that of the failed call.
    if (read && ret == 0) {
      peer.ended = true;
    } else {
      peer.failed = true;
      peer.failedWrite = !read;
      peer.failedErrno = errno;
    }
  }
  return ret;
}

void Exchange::onTlsInfo(const SSL* ssl, int where, int) noexcept {
  // Once a handshake is done, its messages and reads are of no more
  // interest: the records of the body pass without a call.
  if (where & SSL_CB_HANDSHAKE_DONE) {
    SSL_set_msg_callback(const_cast<SSL*>(ssl), nullptr);
    if (BIO* in = SSL_get_rbio(ssl)) BIO_set_callback_ex(in, nullptr);
  }
  // Only the exchange driving curl on this thread; a kept connection that
  // outlives its exchange finds none, or one that has no handshake to time.
  Exchange* x = performing_;
  if (x == nullptr) return;
  if (where & SSL_CB_HANDSHAKE_START) {
    x->handshakeStarted_ = Clock::now();
    x->tlsPeer_ = TlsPeer{};
    // How the reads and writes of the handshake end tells a close from a
    // reset.
    if (BIO* in = SSL_get_rbio(ssl)) BIO_set_callback_ex(in, &Exchange::onTlsIo);
  }
  if (where & SSL_CB_HANDSHAKE_DONE) x->handshakeStarted_ = Deadline::max();
}

Exchange::Exchange() {
  globalInit();
  multi_.reset(takeMulti());
  easy_.reset(curl_easy_init());
}

Exchange::~Exchange() {
  if (attached_ && headersDone_ && !done_ && !bodyError_ && !broken_) drain();
  if (attached_ && done_ && result_ == CURLE_OK && !broken_) noteKept();
  detach();
}

void Exchange::detach() {
  if (attached_) {
    // A transfer removed before its end takes its connection with it.
    curl_multi_remove_handle(multi_.get(), easy_.get());
    attached_ = false;
  }
}

void Exchange::noteKept() {
  curl_socket_t s = CURL_SOCKET_BAD;
  if (share_ && curl_easy_getinfo(easy_.get(), CURLINFO_ACTIVESOCKET, &s) == CURLE_OK &&
      s != CURL_SOCKET_BAD) {
    share_->noteKept(s);
  }
}

int Exchange::onPrereq(void* p, char* peerIp, char* localIp, int peerPort, int localPort) noexcept {
  auto* x = static_cast<Exchange*>(p);
  // Called again for the same exchange: curl sends the request once more.
  if (x->refuseResend()) return CURL_PREREQFUNC_ABORT;
  x->noteMovedOn();
  CURL* e = x->easy_.get();
  long connects = 0, written = 0;
  const bool kept =
      curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
  curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &written);
  x->sent_.any = true;
  x->sent_.onKept = kept;
  x->sent_.bytesBefore = written;
  try {
    x->sent_.on = {localIp ? localIp : "", peerIp ? peerIp : "", localPort, peerPort};
  } catch (...) {
    x->sent_.on = {};  // the text of a failure then shows no addresses
  }
  // Only a kept connection is looked at: a new TLS connection may well
  // hold the rest of its handshake.
  if (x->share_ && kept) x->share_->dropIfWrittenTo(localIp, localPort, peerIp, peerPort);
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Exchange::onOpenSocket(void* p, curlsocktype, curl_sockaddr* address) noexcept {
  auto* x = static_cast<Exchange*>(p);
  // Connecting anew after the request went out: curl means to send it again.
  if (x->refuseResend()) return CURL_SOCKET_BAD;
  x->noteMovedOn();
  // Closed on exec: a kept connection stays open while the configured
  // commands run, which have no business with it.
  curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  const int err = errno;
  if (s == CURL_SOCKET_BAD && x->refusedSocket_.err == 0 && isShortage(err)) {
    // curl only says that it could not connect: the reason is kept here.
    // Another one (an address family the system lacks, say) leaves the
    // failure to the other addresses.
    x->refusedSocket_.err = err;
    std::memcpy(&x->refusedSocket_.peer, &address->addr,
                std::min<size_t>(address->addrlen, sizeof x->refusedSocket_.peer));
  }
  return s;
}

void Exchange::noteMovedOn() {
  if (errbuf_[0] != '\0') errbufStale_ = true;
}

const char* Exchange::curlMessage() const { return errbufStale_ ? nullptr : errbuf_; }

bool Exchange::refuseResend() {
  if (!sent_.any || !sent_.onKept || replayable_) return false;
  // Nothing of it went out on the connection that died: sent once all the same.
  long written = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_REQUEST_SIZE, &written);
  if (written <= sent_.bytesBefore) return false;
  if (refusedCause_.empty()) {
    // curl drops the result of the connection it gives up on: a read that
    // failed left its message, a close before any reply none.
    const CURLcode code = errbuf_[0] != '\0' ? CURLE_RECV_ERROR : CURLE_GOT_NOTHING;
    try {
      refusedCause_ = failureCause(easy_.get(), code, false, to_, errbuf_, deadline_, &sent_.on);
    } catch (...) {
      refusedCause_ = "out of memory";
    }
  }
  return true;
}

size_t Exchange::onHeader(char* data, size_t size, size_t n, void* p) noexcept {
  auto* x = static_cast<Exchange*>(p);
  size_t len = size * n;
  if (x->headersDone_) return len;  // trailers
  try {
    ReplyHeaders::Line kind = ReplyHeaders::Line::kField;
    if (Error err = x->reply_.add(std::string_view(data, len), &kind)) {
      // A reply that breaks the rules ends the exchange and its connection.
      x->headerError_ = std::string(kBrokenReply) + err.text();
      return 0;
    }
    if (kind == ReplyHeaders::Line::kFinal) {
      x->status_ = x->reply_.status();
      x->headersDone_ = true;
    }
    return len;
  } catch (...) {
    return 0;  // aborts the transfer
  }
}

size_t Exchange::onWrite(char* data, size_t size, size_t n, void* p) noexcept {
  auto* x = static_cast<Exchange*>(p);
  Sink& s = x->sink_;
  size_t len = size * n;
  if (!x->headersDone_) return x->takeStray(data, len);
  if (s.discard) {
    s.discarded += static_cast<long>(len);
    return len;
  }
  // At most one chunk is held; further data waits inside curl (paused), so
  // a large body is never gathered in memory.
  if (s.pos < s.pending.size()) {
    s.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t k = 0;
  if (s.dst != nullptr) {
    k = std::min(len, s.size - s.got);
    std::memcpy(s.dst + s.got, data, k);
    s.got += k;
  }
  try {
    s.pending.assign(data + k, len - k);
    s.pos = 0;
  } catch (...) {
    return 0;
  }
  return len;
}

size_t Exchange::takeStray(const char* data, size_t len) noexcept {
  try {
    const size_t cap = static_cast<size_t>(kMaxHeaderLineBytes);
    stray_.append(data, std::min(len, cap - stray_.size()));
    if (stray_.find('\n') == std::string::npos && stray_.size() < cap) return len;
    headerError_ = std::string(kBrokenReply) + ReplyHeaders::strayLineCause(stray_).text();
  } catch (...) {
  }
  return 0;  // aborts the transfer
}

Error Exchange::configure(const Hop& hop) {
  CURL* e = easy_.get();
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 throughout: the body is paused and resumed as the caller
  // reads, which this curl handles most reliably on HTTP/1 streams.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A reply that does not start with a status line comes to onWrite as a
  // body, where it is refused with that line in the cause.
  curl_easy_setopt(e, CURLOPT_HTTP09_ALLOWED, 1L);
  // The dial limit of a default client; the TLS handshake has one of its
  // own (kTlsHandshakeTimeout), and the deadline bounds all the rest.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kDialTimeout.count()));
  // The body comes as it was sent, framing and coding included: it is
  // decoded here (setUpDecoding), with the strictness and the texts of the
  // client's own errors.
  curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  // Large bodies come in fewer, larger pieces: fewer calls all the way.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  // Every new connection looks the name up again (a kept one needs no
  // lookup): a boot server moved by its name is followed at once.
  curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  setEndpoint(hop);

  // The same authorities are trusted for the server and for a proxy spoken
  // to over TLS. Plain HTTP loads no certificates.
  const bool https = hop.url.scheme == "https";
  const bool tls = https || to_.proxyTls;
  const TrustSettings trust = tls ? TrustSettings::fromEnvironment() : TrustSettings{};
  // curl keeps the certificate store of a connection in the multi handle,
  // which later exchanges take over (multi_pool.h): that store would stand
  // in for the one of their own settings.
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (tls) {
    if (!applyTrust(e, trust, &trust_)) return Error("out of memory");
    // Nothing older than TLS 1.2, to the server or to a proxy.
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Puts the shared store in place (when there is one) and times each
    // handshake, which has a limit of its own.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Exchange::onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }
  // The names in the server's certificate, for the text of a mismatch.
  if (https) curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
  // Plain connections are shared under any settings: nothing on them was
  // checked against a certificate.
  share_ = ConnectionShare::forTrust(tls ? trust.key() : std::string());
  if (share_) {
    curl_easy_setopt(e, CURLOPT_SHARE, share_->handle());
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  }
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  refusedSocket_ = {};

  setHeaders(hop);
  setMethod(hop);
  return {};
}

void Exchange::setEndpoint(const Hop& hop) {
  CURL* e = easy_.get();
  to_.url = hop.url.curlForm();
  to_.host = hop.url.hostname();
  to_.port = hop.url.port();
  to_.proxy = proxyConfig().proxyFor(hop.url);
  if (!to_.proxy.empty()) {
    ParsedURL p;
    if (!parseURL(to_.proxy, &p)) {
      to_.proxyHost = p.hostname();
      to_.proxyPort = p.port();
      if (p.scheme.rfind("socks", 0) == 0 && p.host.find(':') == std::string::npos) {
        to_.proxyPort = "1080";
      }
      to_.proxyTls = p.scheme == "https";
    }
  }
  curl_easy_setopt(e, CURLOPT_URL, to_.url.c_str());
  // An empty proxy also stops curl from reading the variables by itself;
  // an empty exception list stops it from applying NO_PROXY again, by
  // rules of its own, to the proxy chosen here.
  curl_easy_setopt(e, CURLOPT_PROXY, to_.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
}

void Exchange::setHeaders(const Hop& hop) {
  bool hasUserAgent = false;
  // A header counts as set by its first value, and an empty one not at all.
  const std::string* encoding = nullptr;
  const std::string* range = nullptr;
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    if (curl_slist* l = curl_slist_append(list, line.c_str())) list = l;
  };
  for (const auto& [name, value] : *hop.headers) {
    if (equalFold(name, "User-Agent")) hasUserAgent = true;
    if (!encoding && equalFold(name, "Accept-Encoding")) encoding = &value;
    if (!range && equalFold(name, "Range")) range = &value;
    // "Name;" is curl's way of sending a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!hasUserAgent) add(std::string("User-Agent: ") + kUserAgent);
  // The host as the URL writes it (curl would shorten an address and drop
  // a default port), without an address's zone.
  add("Host: " + hop.url.hostHeader());
  // gzip is offered, and then decoded here, only where the caller left the
  // coding open: not for a part of a file, nor for a HEAD, which has no
  // body (and which some servers answer wrongly when offered gzip).
  gzipOffered_ =
      hop.method != "HEAD" && (!encoding || encoding->empty()) && (!range || range->empty());
  if (gzipOffered_) add("Accept-Encoding: gzip");
  add("Accept:");
  add("Expect:");
  add("Proxy-Connection:");
  headerList_.reset(list);
  curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, list);
}

void Exchange::setMethod(const Hop& hop) {
  CURL* e = easy_.get();
  reply_.setHead(hop.method == "HEAD");
  replayable_ = hop.method == "GET" || hop.method == "HEAD" || hop.method == "OPTIONS" ||
                hop.method == "TRACE";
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
}

Error Exchange::start(const Hop& hop, Deadline deadline) {
  if (!multi_ || !easy_) return Error("out of memory");
  deadline_ = deadline;
  cancel_ = hop.cancel;
  if (Error err = configure(hop)) return err;
  if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) return Error("out of memory");
  attached_ = true;
  while (!headersDone_ && !done_) {
    if (passed(deadline_)) {
      detach();
      return Error(kDeadlineExceeded);
    }
    if (passed(handshakeDeadline())) {
      detach();
      return Error("net/http: TLS handshake timeout");
    }
    step(std::chrono::seconds(1));
  }
  if (!headersDone_) {
    if (!refusedCause_.empty()) return Error(refusedCause_);
    if (headerError_.empty() && !stray_.empty()) {
      headerError_ = std::string(kBrokenReply) + ReplyHeaders::strayLineCause(stray_).text();
    }
    if (!headerError_.empty()) return Error(headerError_);
    if (result_ == CURLE_SSL_CONNECT_ERROR && !to_.proxyTls) {
      std::string cause = handshakeCause(tlsPeer_);
      if (!cause.empty()) return Error(cause);
      cause = handshakeConnectionCause(easy_.get(), tlsPeer_);
      if (!cause.empty()) return Error(cause);
    }
    // Once a reply has begun, what ends it before its headers are complete
    // (the close, a reset, too much of them) breaks it.
    const bool begun = reply_.started();
    if (begun &&
        (result_ == CURLE_OK || result_ == CURLE_GOT_NOTHING || result_ == CURLE_PARTIAL_FILE)) {
      return Error(std::string(kBrokenReply) + "unexpected EOF");
    }
    if (result_ == CURLE_COULDNT_CONNECT && refusedSocket_.err != 0) {
      return Error(socketCause(to_, addressText(refusedSocket_.peer), refusedSocket_.err));
    }
    if (result_ == CURLE_UNSUPPORTED_PROTOCOL) {
      std::string_view version = majorOnlyVersion(curlMessage());
      if (!version.empty()) {
        return Error(std::string(kBrokenReply) + "malformed HTTP version \"HTTP/" +
                     std::string(version) + "\"");
      }
    }
    std::string cause = result_ != CURLE_OK ? failureCause(easy_.get(), result_, false, to_,
                                                           curlMessage(), deadline_)
                                            : "EOF";
    return Error(begun ? std::string(kBrokenReply) + cause : cause);
  }
  setUpDecoding(hop);
  return {};
}

void Exchange::setUpDecoding(const Hop& hop) {
  std::vector<std::pair<std::string, std::string>>& fields = reply_.fields();
  // Chunks as curl finds them: "chunked" among the transfer codings of a
  // reply that has a body. An HTTP/1.0 reply has no transfer codings: its
  // body is handed over as it came.
  long version = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_VERSION, &version);
  const bool plain =
      hop.method == "HEAD" || status_ == 204 || status_ == 304 || version == CURL_HTTP_VERSION_1_0;
  bool chunked = false;
  for (const auto& [name, value] : fields) {
    if (plain || !equalFold(name, "Transfer-Encoding")) continue;
    for (size_t at = 0; at <= value.size();) {
      size_t comma = std::min(value.find(',', at), value.size());
      std::string_view item(value.data() + at, comma - at);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (equalFold(item, "chunked")) chunked = true;
      at = comma + 1;
    }
  }
  if (chunked) {
    chunked_ = std::make_unique<ChunkedReader>(*body_);
    body_ = chunked_.get();
  }
  if (!gzipOffered_) return;
  // Decoded when the reply's first coding is gzip, and then the reply no
  // longer shows a coding or the length of the encoded body.
  auto coding = std::find_if(fields.begin(), fields.end(),
                             [](const auto& h) { return equalFold(h.first, "Content-Encoding"); });
  if (coding == fields.end() || !equalFold(coding->second, "gzip")) return;
  std::erase_if(fields, [](const auto& h) {
    return equalFold(h.first, "Content-Encoding") || equalFold(h.first, "Content-Length");
  });
  gzip_ = std::make_unique<GzipReader>(*body_);
  body_ = gzip_.get();
}

void Exchange::perform() {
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
}

void Exchange::step(std::chrono::milliseconds wait) {
  perform();
  if (done_ || sink_.paused || haveData()) return;
  const Deadline wake = std::min(deadline_, handshakeDeadline());
  auto untilDeadline = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
  int timeout = static_cast<int>(std::clamp<long long>(untilDeadline, 0, wait.count()));
  int fds = 0;
  curl_multi_poll(multi_.get(), nullptr, 0, timeout, &fds);
}

Error Exchange::read(char* buf, size_t n, size_t* got) {
  if (body_ == &raw_) return readRaw(buf, n, got);
  Error err = body_->read(buf, n, got);
  if (!err) return {};
  broken_ = true;
  // The deadline, or the caller's cancel, ends the body whatever the
  // decoding made of the bytes missing.
  if (bodyError_ && (bodyError_.text() == kDeadlineExceeded || bodyError_.text() == kCanceled)) {
    return bodyError_;
  }
  return err;
}

Error Exchange::readRaw(char* buf, size_t n, size_t* got) {
  *got = 0;
  if (n == 0) return {};
  if (sink_.pos < sink_.pending.size()) {
    size_t k = std::min(n, sink_.pending.size() - sink_.pos);
    std::memcpy(buf, sink_.pending.data() + sink_.pos, k);
    sink_.pos += k;
    *got = k;
    return {};
  }
  // While this read waits, curl's write callback fills `buf` directly.
  // Once it returns, nothing is in `buf` for step() to hand over.
  struct Target {
    Sink& s;
    ~Target() {
      s.dst = nullptr;
      s.got = 0;
    }
  } target{sink_};
  sink_.dst = buf;
  sink_.size = n;
  sink_.got = 0;
  // What the buffer held after the last turn that brought bytes.
  size_t had = 0;
  for (;;) {
    if (sink_.got > 0) {
      // Fewer, larger hand-overs: curl is asked again, without waiting,
      // while its last turn brought bytes and as many again still fit (a
      // TLS record at a time, or a whole receive buffer), so that nothing
      // is held back in `pending`.
      const size_t last = sink_.got - had;
      const bool more = last > 0 && !done_ && !sink_.paused && n - sink_.got >= last;
      if (!more) {
        *got = sink_.got;
        return {};
      }
      had = sink_.got;
      perform();
      continue;
    }
    if (bodyError_) return bodyError_;
    if (done_) {
      if (result_ == CURLE_OK) return {};
      bodyError_ = Error(failureCause(easy_.get(), result_, true, to_, curlMessage(), deadline_));
      return bodyError_;
    }
    if (passed(deadline_)) {
      detach();
      bodyError_ = Error(kDeadlineExceeded);
      return bodyError_;
    }
    if (cancel_ && cancel_->load()) {
      detach();
      bodyError_ = Error(kCanceled);
      return bodyError_;
    }
    if (sink_.paused) {
      sink_.paused = false;
      // May hand over the held-back data at once, through onWrite. When
      // that fails (no memory left to hold a piece), curl has dropped what
      // it held and would go on after the gap: the body ends here instead.
      if (curl_easy_pause(easy_.get(), CURLPAUSE_CONT) != CURLE_OK) {
        detach();
        bodyError_ = Error("out of memory");
        return bodyError_;
      }
      continue;
    }
    // A read that can be cancelled looks at the flag ten times a second.
    step(std::chrono::milliseconds(cancel_ ? 100 : 1000));
  }
}

void Exchange::drain() {
  if (cancel_ && cancel_->load()) return;
  curl_off_t length = -1, received = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_getinfo(easy_.get(), CURLINFO_SIZE_DOWNLOAD_T, &received);
  if (length >= 0 && length - received > kDrainBytes) return;
  sink_.discard = true;
  sink_.pending.clear();
  sink_.pos = 0;
  const Deadline until = std::min(deadline_, Clock::now() + kDrainWait);
  while (!done_ && sink_.discarded <= kDrainBytes && !passed(until)) {
    if (sink_.paused) {
      sink_.paused = false;
      if (curl_easy_pause(easy_.get(), CURLPAUSE_CONT) != CURLE_OK) {
        broken_ = true;  // the reply lost bytes: its connection is not kept
        return;
      }
      continue;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    step(std::max(left, std::chrono::milliseconds(1)));
  }
}

}  // namespace nextboot::http
