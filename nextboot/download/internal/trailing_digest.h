#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/download/sha256.h"
#include "util/fd.h"

// The SHA-256 digest of a file as it is stored, computed while the file is
// being written: a reader of its own opens the file by its path and reads
// it from the start, in reads of up to kDigestRead bytes, but only as far
// as the writer has got, so that it reads what the page cache (and mostly
// the processor's cache) still holds and keeps up with the writer instead
// of starting after it. Once the writer is done it reads on to the end of
// the file. The deadline is tested before each read.
//
// Where the reading and the hashing run is the caller's choice (Trail):
// on two threads of their own, a few reads apart, for a machine with cores
// to spare; on one thread of its own; or on the writer's thread, each
// write read back and hashed at once, where only one core is usable. For a
// short file, or when the threads cannot be had, finish() reads and hashes
// instead, once the file is complete. Errors (of the open or of a read,
// the deadline's) are given by finish() only, so that the writer's own
// errors come first.
namespace nextboot::download {

inline constexpr size_t kDigestRead = 128 * 1024;

class TrailingDigest {
 public:
  enum class Trail {
    kTwoThreads,  // a reader and a hasher
    kOneThread,   // one thread reads and hashes
    kInline,      // advance() reads and hashes what was written
    kAfter,       // finish() does it all
  };
  // Starts reading the file `path`, which the writer has just opened.
  TrailingDigest(std::string path, Deadline deadline, Trail trail = Trail::kTwoThreads);
  // Stops the reading, if it still runs, and waits for it.
  ~TrailingDigest();
  TrailingDigest(const TrailingDigest&) = delete;
  TrailingDigest& operator=(const TrailingDigest&) = delete;

  // The writer has written `total` bytes so far (called after each write).
  void advance(int64_t total);
  // The writer is done and the file complete: reads what is left, to the
  // end of the file, and stores the digest of its whole content in
  // `*digest`. Returns the first error of the reading instead, if any.
  Error finish(std::string* digest);

 private:
  static constexpr size_t kBlocks = 4;
  struct Block {
    std::unique_ptr<char[]> data;  // not cleared: read into before use
    size_t size = 0;
  };

  void read() noexcept;
  void hash() noexcept;
  Error readAll();
  Error hashAll();
  // On the caller's thread: reads and hashes up to `until` bytes (-1: to
  // the end of the file) from where the last call stopped.
  Error digestInTurn(int64_t until);
  void stop();

  const std::string path_;
  const Deadline deadline_;
  const Trail trail_;
  const bool hashApart_;  // a hasher thread of its own
  Sha256 sha_;
  Block blocks_[kBlocks];
  std::thread reader_, hasher_;
  util::UniqueFd inTurnFile_;  // the file as digestInTurn() reads it
  int64_t inTurnRead_ = 0;
  Error inTurnErr_;

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t written_ = 0;               // by the writer, so far
  int64_t read_ = 0;                  // by the reader, so far
  uint64_t filled_ = 0, hashed_ = 0;  // blocks
  bool writerDone_ = false, readDone_ = false;
  bool stop_ = false;
  bool readerWaits_ = false, hasherWaits_ = false;
  Error err_;  // the first error, of the reading or the hashing
};

}  // namespace nextboot::download
