#include "nextboot/download/internal/trailing_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "nextboot/base/guard.h"
#include "util/fd.h"

namespace nextboot::download {
namespace {

// The reader is woken once this much more is written, and then reads it
// all before it waits again: a few wake-ups per megabyte, not one per read.
// The hasher is woken once this many blocks are full, the reader once as
// many are free.
constexpr int64_t kWakeLag = 256 * 1024;
constexpr uint64_t kBlockLag = 2;

// What the reading back and the hashing throw becomes their error.
constexpr CaughtTexts kDigestCaught{.other = "sha256: read failed"};

// Opens the stored file again to read it back, refusing what may have
// taken its place since it was opened for writing: a link is not
// followed, and a pipe or device is neither waited on nor read (a
// directory fails at its first read).
util::UniqueFd openWritten(const std::string& path, Error* err) {
  util::UniqueFd file(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (file.get() < 0) {
    *err = errno == ENXIO ? Error("open " + path + ": not a regular file")
                          : systemError("open", path, errno);
  } else if (::fstat(file.get(), &st) != 0) {
    *err = systemError("open", path, errno);
    file.reset();
  } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    *err = Error("open " + path + ": not a regular file");
    file.reset();
  }
  return file;
}

ssize_t readSome(int fd, char* buf, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

TrailingDigest::TrailingDigest(std::string path, Deadline deadline, Trail trail)
    : path_(std::move(path)),
      deadline_(deadline),
      trail_(trail),
      hashApart_(trail == Trail::kTwoThreads) {
  blocks_[0].data.reset(new char[kDigestRead]);
  if (trail_ == Trail::kInline || trail_ == Trail::kAfter) return;
  if (hashApart_) {
    for (size_t i = 1; i < kBlocks; ++i) blocks_[i].data.reset(new char[kDigestRead]);
  }
  try {
    reader_ = std::thread([this] { read(); });
    if (hashApart_) hasher_ = std::thread([this] { hash(); });
  } catch (...) {
    // Short of threads: finish() does it all.
    stop();
  }
}

TrailingDigest::~TrailingDigest() { stop(); }

void TrailingDigest::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (hasher_.joinable()) hasher_.join();
}

void TrailingDigest::advance(int64_t total) {
  if (trail_ == Trail::kInline) {
    if (!inTurnErr_) inTurnErr_ = guarded([&] { return digestInTurn(total); }, kDigestCaught);
    return;
  }
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    written_ = total;
    wake = readerWaits_ && total - read_ >= kWakeLag;
  }
  if (wake) cv_.notify_all();
}

Error TrailingDigest::finish(std::string* digest) {
  Error err;
  if (reader_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      writerDone_ = true;
    }
    cv_.notify_all();
    reader_.join();
    if (hasher_.joinable()) hasher_.join();
    err = err_;
  } else {
    err = inTurnErr_ ? inTurnErr_ : guarded([this] { return digestInTurn(-1); }, kDigestCaught);
  }
  if (err) return err;
  return sha_.finish(digest);
}

void TrailingDigest::read() noexcept {
  Error err = guarded([this] { return readAll(); }, kDigestCaught);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err && !err_) err_ = std::move(err);
    readDone_ = true;
  }
  cv_.notify_all();
}

void TrailingDigest::hash() noexcept {
  Error err = guarded([this] { return hashAll(); }, kDigestCaught);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err && !err_) err_ = std::move(err);
    stop_ = stop_ || err;  // the reading has no use any more
  }
  cv_.notify_all();
}

Error TrailingDigest::readAll() {
  Error openErr;
  util::UniqueFd file = openWritten(path_, &openErr);
  if (openErr) return openErr;
  for (;;) {
    Block* b;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // A whole read written (or the writer done), and a free block.
      readerWaits_ = true;
      cv_.wait(lock, [&] {
        return stop_ || ((writerDone_ || written_ - read_ >= static_cast<int64_t>(kDigestRead)) &&
                         (!hashApart_ || filled_ - hashed_ < kBlocks));
      });
      readerWaits_ = false;
      if (stop_) return {};
      b = &blocks_[hashApart_ ? filled_ % kBlocks : 0];
    }
    if (passed(deadline_)) return Error(kDeadlineExceeded);
    ssize_t r = readSome(file.get(), b->data.get(), kDigestRead);
    if (r < 0) return systemError("read", path_, errno);
    bool wake;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (r == 0) {
        if (writerDone_) return {};  // the end of the file
        // Shorter than the writer has written: cut behind its back. What
        // there is at the end is what the digest is of.
        readerWaits_ = true;
        cv_.wait(lock, [&] { return stop_ || writerDone_; });
        readerWaits_ = false;
        continue;
      }
      read_ += r;
      if (hashApart_) {
        b->size = static_cast<size_t>(r);
        ++filled_;
        wake = hasherWaits_ && filled_ - hashed_ >= kBlockLag;
      } else {
        wake = false;
      }
    }
    if (wake) cv_.notify_all();
    // One thread: the block is hashed while it is still in the cache.
    if (!hashApart_) {
      if (Error err = sha_.update(b->data.get(), static_cast<size_t>(r))) return err;
    }
  }
}

Error TrailingDigest::hashAll() {
  for (;;) {
    Block* b;
    {
      std::unique_lock<std::mutex> lock(mu_);
      hasherWaits_ = true;
      cv_.wait(lock, [&] { return filled_ > hashed_ || readDone_ || stop_; });
      hasherWaits_ = false;
      if (stop_ || filled_ == hashed_) return {};  // stopped, or all read and hashed
      b = &blocks_[hashed_ % kBlocks];
    }
    if (Error err = sha_.update(b->data.get(), b->size)) return err;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++hashed_;
      wake = readerWaits_ && kBlocks - (filled_ - hashed_) >= kBlockLag;
    }
    if (wake) cv_.notify_all();
  }
}

Error TrailingDigest::digestInTurn(int64_t until) {
  if (inTurnFile_.get() < 0) {
    Error openErr;
    inTurnFile_ = openWritten(path_, &openErr);
    if (openErr) return openErr;
  }
  while (until < 0 || inTurnRead_ < until) {
    if (passed(deadline_)) return Error(kDeadlineExceeded);
    size_t want = kDigestRead;
    if (until >= 0) want = static_cast<size_t>(std::min<int64_t>(until - inTurnRead_, kDigestRead));
    ssize_t r = readSome(inTurnFile_.get(), blocks_[0].data.get(), want);
    if (r < 0) return systemError("read", path_, errno);
    // The end of the file; short of what was written if the file was cut
    // behind the writer's back: finish() reads on from there.
    if (r == 0) return {};
    inTurnRead_ += r;
    if (Error err = sha_.update(blocks_[0].data.get(), static_cast<size_t>(r))) return err;
  }
  return {};
}

}  // namespace nextboot::download
