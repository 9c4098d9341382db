#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nextboot/download/internal/body_copy.h"
#include "nextboot/download/internal/http_date.h"
#include "nextboot/download/internal/progress.h"
#include "nextboot/download/internal/trailing_digest.h"
#include "nextboot/download/sha256.h"
#include "tests/test_platform.h"
#include "tests/testutil.h"

// The pieces of a download, each on its own: the digest that trails the
// copy, the copy of a body into a file, the Last-Modified date and the
// progress lines.
namespace nextboot::download {
namespace {

using namespace std::chrono_literals;
using testutil::logLines;

std::string pattern(size_t n) {
  std::string s;
  while (s.size() < n) s += "0123456789";
  s.resize(n);
  return s;
}

// Writes `content` to `path` in pieces of `piece` bytes, announcing each
// to `digest` as the copy does, then finishes it.
Error writeTrailed(const std::string& path, const std::string& content, size_t piece,
                   TrailingDigest& digest, std::string* got) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Error("cannot open " + path);
  for (size_t at = 0; at < content.size(); at += piece) {
    size_t n = std::min(piece, content.size() - at);
    if (::write(fd, content.data() + at, n) != static_cast<ssize_t>(n)) break;
    digest.advance(static_cast<int64_t>(at + n));
  }
  ::close(fd);
  return digest.finish(got);
}

using Trail = TrailingDigest::Trail;
constexpr Trail kTrails[] = {Trail::kTwoThreads, Trail::kOneThread, Trail::kInline, Trail::kAfter};

TEST(TrailingDigest, DigestOfTheFileAsWritten) {
  testutil::TempDir dir;
  // Empty, less than one read, whole reads, and many reads in uneven pieces.
  for (Trail trail : kTrails) {
    for (size_t size : {size_t{0}, size_t{100}, 3 * kDigestRead, size_t{1000003}}) {
      for (size_t piece : {size_t{1000}, kDigestRead, size_t{100003}}) {
        testutil::writeFile(dir.file("f"), "");
        TrailingDigest digest(dir.file("f"), Deadline::max(), trail);
        std::string content = pattern(size), got;
        ASSERT_FALSE(writeTrailed(dir.file("f"), content, piece, digest, &got)) << size;
        EXPECT_EQ(got, sha256(content))
            << "trail " << static_cast<int>(trail) << ": " << size << " in pieces of " << piece;
      }
    }
  }
}

TEST(TrailingDigest, ErrorsComeFromFinish) {
  testutil::TempDir dir;
  for (Trail trail : kTrails) {
    SCOPED_TRACE(static_cast<int>(trail));
    std::string got;
    {
      TrailingDigest digest(dir.file("none"), Deadline::max(), trail);
      digest.advance(10);
      EXPECT_EQ(digest.finish(&got).text(),
                "open " + dir.file("none") + ": no such file or directory");
    }
    {
      TrailingDigest digest(dir.path(), Deadline::max(), trail);
      digest.advance(10);
      EXPECT_EQ(digest.finish(&got).text(), "read " + dir.path() + ": is a directory");
    }
    // What took the stored file's place is refused, not followed or
    // waited on.
    testutil::writeFile(dir.file("target"), "kept");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (auto [name, text] : {std::pair{"link", ": too many levels of symbolic links"},
                              std::pair{"fifo", ": not a regular file"}}) {
      TrailingDigest digest(dir.file(name), Deadline::max(), trail);
      digest.advance(10);
      EXPECT_EQ(digest.finish(&got).text(), "open " + dir.file(name) + text);
    }
    ::unlink(dir.file("link").c_str());
    ::unlink(dir.file("fifo").c_str());
    // The deadline passes while the reader waits for the writer: its next
    // read does not happen.
    testutil::writeFile(dir.file("slow"), "");
    TrailingDigest digest(dir.file("slow"), deadlineAfter(100ms), trail);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(writeTrailed(dir.file("slow"), pattern(200000), kDigestRead, digest, &got).text(),
              "context deadline exceeded");
  }
}

TEST(TrailingDigest, GoesAwayWithoutWaitingForTheWriter) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("f"), pattern(100000));
  auto t0 = Clock::now();
  {
    TrailingDigest digest(dir.file("f"), Deadline::max());
    digest.advance(50000);  // the writer goes on no further
  }
  EXPECT_LT(Clock::now() - t0, 1s);
}

// A body that hands over `pieces` pieces of 10 bytes, each only once all
// before it have been written: a copy that waits for more before it writes
// gets no further piece and fails with "stalled" after two seconds.
class TricklingBody : public Reader {
 public:
  explicit TricklingBody(int pieces) : left_(pieces) {}
  Error read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, 2s, [&] { return written_ == handed_; })) return Error("stalled");
    if (left_ == 0) return {};
    --left_;
    *got = std::min<size_t>(n, 10);
    std::memcpy(buf, "0123456789", *got);
    handed_ += static_cast<int64_t>(*got);
    return {};
  }
  void written(int64_t total) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      written_ = total;
      seen_.push_back(total);
    }
    cv_.notify_all();
  }
  std::vector<int64_t> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
  int64_t handed_ = 0, written_ = 0;
  std::vector<int64_t> seen_;
};

TEST(BodyCopy, WritesEachPieceAsItArrivesAndCountsAfterEachWrite) {
  testutil::TempDir dir;
  // Announced as short (one thread), as long, and not announced (the ring).
  for (int64_t expected : {int64_t{120}, int64_t{10000000}, int64_t{-1}}) {
    TricklingBody body(12);
    testutil::writeFile(dir.file("f"), "");
    util::UniqueFd fd(::open(dir.file("f").c_str(), O_WRONLY | O_CLOEXEC));
    std::atomic<bool> stop{false};
    BodyCopy c;
    c.body = &body;
    c.fd = fd.get();
    c.path = dir.file("f");
    c.expected = expected;
    c.stop = &stop;
    c.written = [&body](int64_t total) { body.written(total); };
    int64_t total = 0;
    Error err = copyBody(c, &total);
    ASSERT_FALSE(err) << expected << ": " << err.text();
    EXPECT_EQ(total, 120) << expected;
    std::vector<int64_t> want;
    for (int64_t n = 10; n <= 120; n += 10) want.push_back(n);
    EXPECT_EQ(body.seen(), want) << expected;
    EXPECT_EQ(testutil::readFile(dir.file("f")), pattern(120)) << expected;
  }
}

TEST(HttpDate, OnlyImfFixdateIsAccepted) {
  constexpr long long kRejected = 1LL << 62;
  struct Case {
    const char* in;
    long long secs;  // kRejected: not a date
    long nanos;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777, 0},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0, 0},
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799, 0},
      {"mon, 06 NOV 1994 08:49:37 GMT", 784111777, 0},   // names in any case, weekday unchecked
      {"Sun,  06 Nov  1994 8:49:37 GMT", 784111777, 0},  // extra spaces, one-digit hour
      {"Sun, 06 Nov 1994 08:49:37.25 GMT", 784111777, 250000000},
      {"Sun, 06 Nov 1994 08:49:37,5 GMT", 784111777, 500000000},
      {"Sun, 06 Nov 1994 08:49:37.1234567891 GMT", 784111777, 123456789},
      {"Sun, 06 Nov 0000 08:49:37 GMT", -62140403423, 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kRejected, 0},  // the older forms are ignored
      {"Sun Nov  6 08:49:37 1994", kRejected, 0},
      {"Sun, 06 Nov 1994 08:49:37 UTC", kRejected, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", kRejected, 0},
      {"Sun, 6 Nov 1994 08:49:37 GMT", kRejected, 0},
      {"Sun, 31 Nov 1994 08:49:37 GMT", kRejected, 0},
      {"Mon, 29 Feb 1900 08:49:37 GMT", kRejected, 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", kRejected, 0},
      {"Sun, 06 Nov 1994 08:60:00 GMT", kRejected, 0},
      {"Sun, 06 Nov 94 08:49:37 GMT", kRejected, 0},
      {"Sun,06 Nov 1994 08:49:37 GMT", kRejected, 0},
      {" Sun, 06 Nov 1994 08:49:37 GMT", kRejected, 0},
      {"Sun, 06 Nov 1994 08:49:37 gmt", kRejected, 0},
      {"Sun, 06 Nov 1994 08:49:7 GMT", kRejected, 0},
      {"Sun, 06 Nov +994 08:49:37 GMT", kRejected, 0},
      {"", kRejected, 0},
      {"Sun, 06 Nov", kRejected, 0},
  };
  for (const Case& c : cases) {
    std::optional<std::timespec> t = parseHttpDate(c.in);
    if (c.secs == kRejected) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->tv_sec, c.secs) << c.in;
    EXPECT_EQ(t->tv_nsec, c.nanos) << c.in;
  }
}

// Runs the watcher over a fake transfer driven by `drive` on another
// thread, on a clock that moves only when `drive` moves it.
std::vector<std::string> watch(
    Clock::duration period, int64_t total,
    const std::function<void(TransferProgress&, testutil::FakeClockPlatform&)>& drive) {
  testutil::FakeClockPlatform platform;
  TransferProgress t;
  t.totalSize.store(total);
  std::thread driver([&] { drive(t, platform); });
  watchDownload(platform, t, period);
  driver.join();
  return logLines(platform.takeLog());
}

TEST(WatchDownload, LogsEveryPeriodWithRateOverTheNominalPeriod) {
  auto lines = watch(2s, 20000000, [](TransferProgress& t, testutil::FakeClockPlatform& clock) {
    // The watcher takes its starting count when it begins: let it begin.
    clock.advance(0s);
    t.bytesCompleted.store(5000000);
    clock.advance(2300ms);
    t.bytesCompleted.store(7000000);
    clock.advance(2000ms);
    t.complete({}, "f");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  transferred 5000000 / 20000000 bytes (25.00%) at 2.50 Mbps",
                       "  transferred 7000000 / 20000000 bytes (35.00%) at 1.00 Mbps",
                   }));
}

TEST(WatchDownload, ShortPeriodIsRaisedToOneSecondAndUnknownTotalShowsZeroPercent) {
  auto lines = watch(0s, -1, [](TransferProgress& t, testutil::FakeClockPlatform& clock) {
    clock.advance(0s);
    t.bytesCompleted.store(1234567);
    clock.advance(900ms);  // no tick yet
    clock.advance(200ms);
    t.complete({}, "f");
  });
  EXPECT_EQ(lines,
            std::vector<std::string>{"  transferred 1234567 / -1 bytes (0.00%) at 1.23 Mbps"});
}

TEST(WatchDownload, QuickTransferLogsNothing) {
  auto started = Clock::now();
  auto lines = watch(5s, 10, [](TransferProgress& t, testutil::FakeClockPlatform&) {
    t.bytesCompleted.store(10);
    t.complete(Error("x"), "f");
  });
  EXPECT_LT(Clock::now() - started, 4s);  // woken by completion, not by the 5 s tick
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace nextboot::download
