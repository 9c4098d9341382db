// Any run of record headers and handshake messages, as a hostile server
// (and the client's own hello) might present them: noting them never reads
// past what was given, and the cause of the failure is worded or "".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "nextboot/http/internal/causes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nextboot::http::TlsPeer peer;
  size_t at = 0;
  // Each piece: a control byte (bit 0 a record header, bit 1 the client's,
  // bit 2 TLS 1.3), a length byte pair, then that many bytes.
  while (at + 3 <= size) {
    const uint8_t control = data[at];
    size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (control & 1) length = 5;
    if (length > size - at) break;
    // A copy of its exact size, so that any read past it is caught.
    const std::vector<unsigned char> piece(data + at, data + at + length);
    at += length;
    if (control & 1) {
      nextboot::http::noteTlsRecord(peer, piece.data());
    } else {
      nextboot::http::noteTlsMessage(peer, (control & 2) != 0, piece.data(), piece.size(),
                                     (control & 4) != 0);
    }
  }
  if (peer.offeredCount < 0 || peer.offeredCount > 128) std::abort();
  const std::string cause = nextboot::http::handshakeCause(peer);
  (void)cause;
  return 0;
}
