#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/base/reader.h"

// The copy of a reply body into a file, with the network and the file
// system at work at the same time: the body is read on a thread of its
// own, straight into a ring, while the calling thread writes to the file,
// in order, all that has arrived each time it is free. Reads start only
// with room for a large piece, so the bytes are copied once on their way
// from the network to the file. A body announced as short is copied on the
// calling thread alone, where a second thread would cost more than it
// brings. Either way a body that trickles in reaches the file as it comes:
// nothing waits for a block to fill.
namespace nextboot::download {

inline constexpr size_t kCopyBlock = 32 * 1024;
inline constexpr size_t kCopyInTurnBytes = 256 * 1024;

struct BodyCopy {
  Reader* body = nullptr;
  int fd = -1;       // the file, open for writing at its start
  std::string path;  // its name, for the error texts
  Deadline deadline = Deadline::max();
  uint64_t maxBytes = 0;  // 0: no bound; past it, the copy fails with `tooLarge`
  Error tooLarge;
  int64_t expected = -1;  // the length the reply announced, -1 for none
  // Copies on the calling thread alone, whatever the length: where only one
  // or two cores are usable, a thread more costs more in hand-offs than it
  // brings.
  bool inTurn = false;
  // Set to end the copy from outside; the copy sets it too when it stops
  // wanting the body, which is how a body read in progress is ended.
  std::atomic<bool>* stop = nullptr;
  // Called with the count of bytes written so far, after each write.
  std::function<void(int64_t)> written;
};

// Copies `c.body` into `c.fd` and stores the count of bytes written in
// `*total`. The deadline is tested before each read of the body. A write
// error, a short write ("short write"), a read error other than the end of
// the body, or the deadline ends the copy with that error; the bytes read
// before a read error are written first, a write error ends it at once.
Error copyBody(const BodyCopy& c, int64_t* total);

}  // namespace nextboot::download
