#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/base/reader.h"
#include "nextboot/http/internal/body_decoder.h"
#include "nextboot/http/internal/causes.h"
#include "nextboot/http/internal/connections.h"
#include "nextboot/http/internal/reply_headers.h"
#include "nextboot/http/url.h"

// One request and its reply, on a curl easy handle of its own driven
// through a multi handle of its own, so that the body arrives as fast as
// the caller reads it and no faster. The connection comes from the shared
// cache (connections.h) and goes back to it when the exchange ends with its
// reply complete; otherwise it is closed.
//
// A kept connection that dies after the request went out and before any
// byte of a reply makes curl send the request again on another one. That
// is let happen only where sending twice does no harm: for a GET or a HEAD
// (OPTIONS, TRACE), or when nothing of the request had been written on the
// dead connection. Otherwise (a POST that the server may have acted on)
// the exchange fails with the cause of the failure on that connection, the
// same text as on a new connection.
namespace nextboot::http {

// One request: a redirect makes another.
struct Hop {
  std::string method;
  ParsedURL url;
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  const std::string* body = nullptr;  // null: no body
  const std::atomic<bool>* cancel = nullptr;
};

class Exchange {
 public:
  // What is left of a reply that the caller drops unread is read and thrown
  // away when it is at most this long and arrives within kDrainWait, so that
  // its connection can serve the next exchange.
  static constexpr long kDrainBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kDrainWait{100};
  // The limit on one TLS handshake, from its first message to its last.
  static constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
  // What the cause of a refused reply header starts with: the connection
  // it came on is given up.
  static constexpr std::string_view kBrokenReply =
      "net/http: HTTP/1.x transport connection broken: ";

  Exchange();
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sends `hop` and drives it until the headers of its final reply are in.
  // On failure the error is the bare cause ("EOF", "context deadline
  // exceeded", "net/http: TLS handshake timeout", ...), for the caller to
  // name the request in. The deadline goes on to cover the reading of the
  // body.
  Error start(const Hop& hop, Deadline deadline);

  int status() const { return status_; }
  std::vector<std::pair<std::string, std::string>>& headers() { return reply_.fields(); }

  // Reads body bytes, without the chunked framing and, where this exchange
  // offered gzip and the reply is gzip-encoded, decoded; 0 bytes and no
  // error at the end. Errors are bare causes ("unexpected EOF", "context
  // deadline exceeded", "context canceled", "gzip: invalid checksum",
  // "malformed chunked encoding", ...), and every later read repeats them.
  Error read(char* buf, size_t n, size_t* got);

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* self) noexcept;
  static size_t onWrite(char* data, size_t size, size_t n, void* self) noexcept;
  // Takes bytes that curl hands over as a body before any status line:
  // they are refused once their first line is in.
  size_t takeStray(const char* data, size_t len) noexcept;
  static int onPrereq(void* self, char* peerIp, char* localIp, int peerPort,
                      int localPort) noexcept;
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose,
                                    curl_sockaddr* address) noexcept;
  // Called when curl is about to connect, or to send, once the request has
  // gone out: true when it would send this request again where it must
  // not, and then the cause of the failure is kept in refusedCause_.
  bool refuseResend();
  // Called as curl connects anew or sends again: a message it holds by then
  // is of an earlier connection.
  void noteMovedOn();
  // curl's message for the final failure, or nullptr when it has none.
  const char* curlMessage() const;
  // Called by curl for each new TLS connection (to the server, or to a
  // proxy spoken to over TLS) before its handshake.
  static CURLcode onSslContext(CURL*, void* sslctx, void* self) noexcept;
  // Called by OpenSSL as a handshake starts and ends, from inside
  // curl_multi_perform, for the exchange that runs it on this thread.
  static void onTlsInfo(const SSL*, int where, int) noexcept;
  // Called by OpenSSL for each TLS message, the same way: notes what the
  // server said in a handshake, for the cause of its failure.
  static void onTlsMessage(int written, int version, int type, const void* buf, size_t len, SSL*,
                           void*) noexcept;
  // Called by OpenSSL around each read and write of a handshake on the
  // connection: counts what came and notes how the connection ended.
  static long onTlsIo(BIO*, int oper, const char*, size_t, int, long, int ret,
                      size_t* processed) noexcept;
  // When the TLS handshake under way must have ended; max() when none is.
  Deadline handshakeDeadline() const {
    return handshakeStarted_ == Deadline::max() ? Deadline::max()
                                                : handshakeStarted_ + kTlsHandshakeTimeout;
  }

  Error configure(const Hop& hop);
  void setEndpoint(const Hop& hop);
  void setHeaders(const Hop& hop);
  void setMethod(const Hop& hop);
  // Lets curl work, then waits for the sockets for at most `wait` (never
  // past the deadline) unless there is something to hand over already.
  void step(std::chrono::milliseconds wait);
  // Lets curl work, without waiting.
  void perform();
  bool haveData() const { return sink_.got > 0 || sink_.pos < sink_.pending.size(); }
  // Reads the rest of a short reply and throws it away (see kDrainBytes).
  void drain();
  // Hands the connection of a complete reply over to the next exchange.
  void noteKept();
  void detach();
  // The body as curl hands it over: its chunked framing, if any, and its
  // content coding still in it.
  Error readRaw(char* buf, size_t n, size_t* got);
  // Puts the decoders that the reply's framing and coding call for between
  // the caller and readRaw.
  void setUpDecoding(const Hop& hop);

  // Declared first: the easy handle goes before the share it uses.
  std::shared_ptr<ConnectionShare> share_;
  std::shared_ptr<X509_STORE> trust_;
  // A multi handle is handed back for the next exchange, not cleaned up.
  struct MultiDeleter {
    void operator()(CURLM* m) const;
  };
  struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
  };
  struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, ListDeleter> headerList_;
  bool attached_ = false;
  Endpoint to_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  // curl keeps the first message of a transfer: once it has moved on from a
  // connection that died, errbuf_ tells of that one, not of the final cause.
  bool errbufStale_ = false;
  Deadline deadline_ = Deadline::max();
  Deadline handshakeStarted_ = Deadline::max();
  TlsPeer tlsPeer_;
  const std::atomic<bool>* cancel_ = nullptr;
  static thread_local Exchange* performing_;

  ReplyHeaders reply_;
  // Why the reply's headers were refused, or "".
  std::string headerError_;
  // The start of a reply that came without a status line.
  std::string stray_;
  bool headersDone_ = false;
  int status_ = 0;
  bool gzipOffered_ = false;

  // GET, HEAD, OPTIONS, TRACE: may be sent again after a connection died.
  bool replayable_ = false;
  // The request as it last went out: on a kept connection or not, on which
  // one, and how many request bytes curl had written before.
  struct Sent {
    bool any = false;
    bool onKept = false;
    long bytesBefore = 0;
    ConnectionEnds on;
  } sent_;
  std::string refusedCause_;
  // The first socket the system refused to open (too many open files,
  // say): the address it was for and the reason, errno 0 for none.
  struct RefusedSocket {
    sockaddr_storage peer{};
    int err = 0;
  } refusedSocket_;

  // The body on its way to the caller. A read that waits takes curl's
  // bytes straight into its buffer (dst); what does not fit is held in
  // `pending`, and curl is paused until a read has taken it.
  struct Sink {
    char* dst = nullptr;
    size_t size = 0, got = 0;
    std::string pending;
    size_t pos = 0;
    bool paused = false;
    bool discard = false;  // draining: bytes are counted and dropped
    long discarded = 0;
  } sink_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Error bodyError_;

  struct RawBody : Reader {
    explicit RawBody(Exchange& x) : x_(x) {}
    Error read(char* buf, size_t n, size_t* got) override { return x_.readRaw(buf, n, got); }
    Exchange& x_;
  };
  RawBody raw_{*this};
  std::unique_ptr<ChunkedReader> chunked_;
  std::unique_ptr<GzipReader> gzip_;
  Reader* body_ = &raw_;
  // The decoded body failed: its connection serves no other exchange.
  bool broken_ = false;
};

}  // namespace nextboot::http
