#include "nextboot/download/internal/body_copy.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "nextboot/base/guard.h"
#include "nextboot/http/client.h"
#include "util/fd.h"
#include "util/scope_exit.h"

namespace nextboot::download {
namespace {

// A long body is read in pieces of a whole network receive at least, so
// that what one turn of the transfer brings fits at once.
constexpr size_t kReadAtLeast = static_cast<size_t>(http::kReceiveBuffer);
constexpr size_t kRing = 4 * kReadAtLeast;
constexpr size_t kWriteAtMost = kReadAtLeast;

Error writeBlock(const BodyCopy& c, const char* buf, size_t n, int64_t* total) {
  if (n == 0) return {};
  if (c.maxBytes != 0 && static_cast<uint64_t>(*total) + n > c.maxBytes) return c.tooLarge;
  if (int err = util::writeAll(c.fd, std::string_view(buf, n))) {
    return err == util::kWroteNothing ? Error("short write") : systemError("write", c.path, err);
  }
  *total += static_cast<int64_t>(n);
  if (c.written) c.written(*total);
  return {};
}

// The ring between the thread that reads the body and the one that writes
// the file. Positions count bytes from the start of the body.
class Ring {
 public:
  // Not cleared: every byte is written before it is read.
  explicit Ring(const BodyCopy& c) : c_(c), buf_(new char[kRing]) {}

  // The reading thread: fills the ring until the end of the body, an
  // error or the stop flag.
  void read() noexcept {
    Error err = guarded([this] { return readLoop(); }, {.other = "download failed"});
    {
      std::lock_guard<std::mutex> lock(mu_);
      readErr_ = std::move(err);
      readDone_ = true;
    }
    cv_.notify_all();
  }

  // The writing thread: writes all that has arrived whenever it is free,
  // so that a slow body reaches the file (and the progress) piece by piece
  // and a fast one in writes as large as the reads let it gather.
  Error write(int64_t* total) {
    for (;;) {
      size_t at, n;
      {
        std::unique_lock<std::mutex> lock(mu_);
        writerWaits_ = true;
        cv_.wait(lock, [&] { return readPos_ > writePos_ || readDone_; });
        writerWaits_ = false;
        at = static_cast<size_t>(writePos_ % kRing);
        // Up to the end of the ring and no more than kWriteAtMost, so that
        // room comes free for the reader while the writing goes on; the
        // rest on the next turn.
        n = static_cast<size_t>(
            std::min<uint64_t>({readPos_ - writePos_, kRing - at, kWriteAtMost}));
        if (n == 0) return readErr_;
      }
      if (Error err = writeBlock(c_, buf_.get() + at, n, total)) return err;
      bool wake;
      {
        std::lock_guard<std::mutex> lock(mu_);
        writePos_ += n;
        size_t at2, room2;
        // Woken only once there is room for a large read.
        wake = readerWaits_ && roomToRead(&at2, &room2);
      }
      if (wake) cv_.notify_all();
    }
  }

  // Tells the reading to end; the caller then waits for its thread.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      c_.stop->store(true);
    }
    cv_.notify_all();
  }

 private:
  // Where the next read goes and how much it may take; true once that is
  // enough to start it. Called with `mu_` held.
  bool roomToRead(size_t* at, size_t* room) const {
    *at = static_cast<size_t>(readPos_ % kRing);
    *room = std::min(kRing - *at, kRing - static_cast<size_t>(readPos_ - writePos_));
    return *room >= std::min(kReadAtLeast, kRing - *at);
  }

  Error readLoop() {
    for (;;) {
      size_t at, room;
      {
        std::unique_lock<std::mutex> lock(mu_);
        readerWaits_ = true;
        cv_.wait(lock, [&] { return roomToRead(&at, &room) || c_.stop->load(); });
        readerWaits_ = false;
        if (c_.stop->load()) return {};
      }
      if (passed(c_.deadline)) return Error(kDeadlineExceeded);
      size_t got = 0;
      if (Error err = c_.body->read(buf_.get() + at, room, &got)) return err;
      if (got == 0) return {};
      bool wake;
      {
        std::lock_guard<std::mutex> lock(mu_);
        readPos_ += got;
        wake = writerWaits_;
      }
      if (wake) cv_.notify_all();
    }
  }

  const BodyCopy& c_;
  std::unique_ptr<char[]> buf_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t readPos_ = 0, writePos_ = 0;
  bool readDone_ = false;
  bool readerWaits_ = false, writerWaits_ = false;
  Error readErr_;
};

// On one thread: read what has arrived, write it, one after the other, in
// reads of up to `size` bytes.
Error copyInTurn(const BodyCopy& c, size_t size, int64_t* total) {
  std::unique_ptr<char[]> buf(new char[size]);
  for (;;) {
    if (passed(c.deadline)) return Error(kDeadlineExceeded);
    size_t got = 0;
    Error readErr = c.body->read(buf.get(), size, &got);
    if (Error err = writeBlock(c, buf.get(), got, total)) return err;
    if (readErr) return readErr;
    if (got == 0) return {};
  }
}

}  // namespace

Error copyBody(const BodyCopy& c, int64_t* total) {
  *total = 0;
  if (c.expected >= 0 && c.expected <= static_cast<int64_t>(kCopyInTurnBytes)) {
    return copyInTurn(c, kCopyBlock, total);
  }
  // A long body in reads as large as the ring's.
  if (c.inTurn) return copyInTurn(c, kReadAtLeast, total);
  Ring ring(c);
  std::jthread reader;
  try {
    reader = std::jthread([&ring] { ring.read(); });
  } catch (...) {
    return copyInTurn(c, kReadAtLeast, total);
  }
  // On every way out the reading is told to stop, and then the thread is
  // joined, so the reading never outlives the ring.
  util::ScopeExit stopReading([&ring] { ring.stop(); });
  return ring.write(total);
}

}  // namespace nextboot::download
