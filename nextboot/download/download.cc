#include "nextboot/download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "nextboot/base/hex.h"
#include "nextboot/base/url_mask.h"
#include "nextboot/download/sha256.h"
#include "nextboot/download/tempfile.h"
#include "nextboot/http/client.h"
#include "nextboot/http/url.h"
#include "util/fd.h"

namespace nextboot {
namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

Error deadlineError() { return Error(kDeadlineExceeded); }

// Content-Length as a count of bytes, or -1 when absent or not a number.
int64_t announcedLength(const http::Response& r) {
  std::optional<std::string> v = r.header("Content-Length");
  if (!v || v->empty() || v->size() > 18) return -1;
  int64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `dir` and its missing parents with mode 0777 (before the umask).
Error makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return systemError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentDir(dir);
  if (parent != dir) {
    if (Error err = makeDirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return systemError("mkdir", dir, errno);
  return {};
}

Error writeAll(int fd, const std::string& path, const char* p, size_t n) {
  int err = util::writeAll(fd, std::string_view(p, n));
  if (err == 0) return {};
  if (err == util::kWroteNothing) return Error("short write");
  return systemError("write", path, err);
}

using Fd = util::UniqueFd;

// One transfer: the requests run on the caller's thread (prepare), the
// copy, the finishing and the digest check on a thread of their own (run).
class DownloadTask {
 public:
  DownloadTask(std::string path, std::string url, Deadline deadline,
               std::optional<std::string> digest, uint64_t maxBytes, Error tooLarge)
      : path_(std::move(path)),
        url_(std::move(url)),
        deadline_(deadline),
        digest_(std::move(digest)),
        maxBytes_(maxBytes),
        tooLarge_(std::move(tooLarge)) {}

  TransferProgress progress;

  Error prepare();
  // Copies, finishes and verifies, then fires the completion signal.
  void run() noexcept {
    Error err;
    try {
      err = copyAndVerify();
    } catch (const std::exception& e) {
      err = Error(e.what());
    } catch (...) {
      err = Error("download failed");
    }
    finish(std::move(err));
  }
  void finish(Error err) {
    file_.reset();
    get_.body.reset();
    progress.complete(std::move(err), path_);
  }

 private:
  Error copyAndVerify();
  Error copyBody();
  Error copyPiped(int64_t* written, bool* started);
  Error copySerial(int64_t* written);
  Error fill(char* buf, size_t* filled, bool* end);
  Error writeChunk(const char* buf, size_t n, int64_t* written);

  const std::string path_;
  const std::string url_;
  const Deadline deadline_;
  const std::optional<std::string> digest_;
  const uint64_t maxBytes_;  // 0: no bound
  const Error tooLarge_;     // the error for a body beyond it
  // Set when the copy no longer wants the body; ends a read in progress.
  // Declared before the reply, whose body looks at it, so it outlives it.
  std::atomic<bool> stopReading_{false};
  http::Response get_;
  Fd file_;
};

Error DownloadTask::prepare() {
  if (passed(deadline_)) return deadlineError();
  http::Request head;
  head.method = "HEAD";
  head.url = url_;
  head.headers = {{"User-Agent", kDownloadUserAgent}};
  head.deadline = deadline_;
  http::Response headReply;
  if (Error err = http::send(head, &headReply)) return err;
  headReply.body.reset();

  if (passed(deadline_)) return deadlineError();
  http::Request get;
  get.method = "GET";
  get.url = url_;
  get.headers = {{"User-Agent", kDownloadUserAgent}};
  get.deadline = deadline_;
  get.cancel = &stopReading_;
  if (headReply.status == 200) {
    get.url = headReply.url;
    int64_t length = announcedLength(headReply);
    progress.totalSize.store(length);
    std::optional<std::string> ranges = headReply.header("Accept-Ranges");
    if (length != 0 && ranges && *ranges == "bytes") get.headers.emplace_back("Range", "bytes=0-");
  }

  if (passed(deadline_)) return deadlineError();
  if (Error err = http::send(get, &get_)) return err;
  if (get_.status < 200 || get_.status > 299) {
    return Error(fmt::format("server returned {} {}", get_.status, statusText(get_.status)));
  }

  if (passed(deadline_)) return deadlineError();
  progress.totalSize.store(announcedLength(get_));
  std::string dir = parentDir(path_);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return Error("error checking destination directory: " +
                   systemError("stat", dir, errno).text());
    }
    if (Error err = makeDirs(dir))
      return Error("error creating destination directory: " + err.text());
  }
  // The callers create the destination empty. Truncating keeps the stored
  // content equal to the body should it not be; a missing file is created
  // private to its owner, like the temporary files.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("open", path_, errno);
  file_.reset(fd);
  return {};
}

// Fills `buf` from the body up to `kCopyBuffer` bytes, so the file sees
// 32 KiB writes whatever the size of the pieces the network hands over.
// Stops early at the end of the body (`*end`), on an error, or once
// `stopReading_` is set. The deadline is tested before each read.
Error DownloadTask::fill(char* buf, size_t* filled, bool* end) {
  *filled = 0;
  while (*filled < kCopyBuffer) {
    if (passed(deadline_)) return deadlineError();
    if (stopReading_.load(std::memory_order_relaxed)) return {};
    size_t got = 0;
    if (Error err = get_.body->read(buf + *filled, kCopyBuffer - *filled, &got)) return err;
    if (got == 0) {
      *end = true;
      return {};
    }
    *filled += got;
  }
  return {};
}

Error DownloadTask::writeChunk(const char* buf, size_t n, int64_t* written) {
  if (n == 0) return {};
  if (maxBytes_ != 0 && static_cast<uint64_t>(*written) + n > maxBytes_) return tooLarge_;
  if (Error err = writeAll(file_.get(), path_, buf, n)) return err;
  *written += static_cast<int64_t>(n);
  progress.bytesCompleted.store(*written);
  return {};
}

// Reading and writing on one thread, one after the other.
Error DownloadTask::copySerial(int64_t* written) {
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  for (bool end = false; !end;) {
    size_t n = 0;
    Error readErr = fill(buf.get(), &n, &end);
    if (Error err = writeChunk(buf.get(), n, written)) return err;
    if (readErr) return readErr;
  }
  return {};
}

// The body is read on a thread of its own into a ring of 32 KiB blocks
// while this thread writes the full blocks, in order, so that the network
// and the file system work at the same time. Reads go straight into the
// ring and are only started with room for a large piece, so the bytes are
// copied once on their way from curl to the file. A read error or the
// deadline ends the copy after the bytes read before it are written; a
// write error stops the reading and ends the copy at once.
Error DownloadTask::copyPiped(int64_t* written, bool* started) {
  constexpr size_t kRing = 16 * kCopyBuffer;
  constexpr size_t kReadAtLeast = 4 * kCopyBuffer;
  auto ring = std::make_unique<char[]>(kRing);
  std::mutex mu;
  std::condition_variable cv;
  uint64_t readPos = 0, writePos = 0;  // bytes read into and written from the ring
  bool readDone = false;
  bool readerWaits = false, writerWaits = false;
  Error readErr;
  // Where the next read goes and how much it may take; true once that is
  // enough to start it. Called with `mu` held.
  auto roomToRead = [&](size_t* at, size_t* room) {
    *at = static_cast<size_t>(readPos % kRing);
    *room = std::min(kRing - *at, kRing - static_cast<size_t>(readPos - writePos));
    return *room >= std::min(kReadAtLeast, kRing - *at);
  };

  auto reader = [&]() noexcept {
    Error err;
    try {
      for (;;) {
        size_t at, room;
        {
          std::unique_lock<std::mutex> lock(mu);
          readerWaits = true;
          cv.wait(lock, [&] { return roomToRead(&at, &room) || stopReading_.load(); });
          readerWaits = false;
          if (stopReading_.load()) break;
        }
        if (passed(deadline_)) {
          err = deadlineError();
          break;
        }
        size_t got = 0;
        if ((err = get_.body->read(ring.get() + at, room, &got)) || got == 0) break;
        bool wake;
        {
          std::lock_guard<std::mutex> lock(mu);
          readPos += got;
          // Woken only once there is a whole block to write.
          wake = writerWaits && readPos - writePos >= kCopyBuffer;
        }
        if (wake) cv.notify_all();
      }
    } catch (const std::exception& e) {
      err = Error(e.what());
    } catch (...) {
      err = Error("download failed");
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      readErr = std::move(err);
      readDone = true;
    }
    cv.notify_all();
  };
  std::thread thread;
  try {
    thread = std::thread(reader);
  } catch (...) {
    return {};  // no thread to be had: *started stays false
  }
  *started = true;
  struct Stopper {
    std::atomic<bool>& stop;
    std::mutex& mu;
    std::condition_variable& cv;
    std::thread& t;
    ~Stopper() {
      {
        std::lock_guard<std::mutex> lock(mu);
        stop.store(true);
      }
      cv.notify_all();
      t.join();
    }
  } stopper{stopReading_, mu, cv, thread};

  for (;;) {
    size_t at, n;
    {
      std::unique_lock<std::mutex> lock(mu);
      writerWaits = true;
      cv.wait(lock, [&] { return readPos - writePos >= kCopyBuffer || readDone; });
      writerWaits = false;
      n = static_cast<size_t>(std::min<uint64_t>(readPos - writePos, kCopyBuffer));
      if (n == 0) return readErr;
      at = static_cast<size_t>(writePos % kRing);
    }
    // Blocks start at multiples of 32 KiB and never wrap around the ring.
    if (Error err = writeChunk(ring.get() + at, n, written)) return err;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu);
      writePos += n;
      // Woken only once there is room for a large read.
      size_t at2, room2;
      wake = readerWaits && roomToRead(&at2, &room2);
    }
    if (wake) cv.notify_all();
  }
}

Error DownloadTask::copyBody() {
  int64_t written = 0;
  bool started = false;
  Error err = copyPiped(&written, &started);
  if (!started) err = copySerial(&written);
  if (err) return err;
  if (progress.totalSize.load() == -1) progress.totalSize.store(written);
  return {};
}

Error DownloadTask::copyAndVerify() {
  if (passed(deadline_)) return deadlineError();
  if (Error err = copyBody()) return err;

  if (passed(deadline_)) return deadlineError();
  int fd = file_.release();
  if (::close(fd) != 0 && errno != EINTR) return systemError("close", path_, errno);
  if (std::optional<std::string> lm = get_.header("Last-Modified")) {
    if (std::optional<std::timespec> when = parseHttpDate(*lm)) {
      struct timespec times[2] = {*when, *when};
      if (::utimensat(AT_FDCWD, path_.c_str(), times, 0) != 0) {
        return systemError("chtimes", path_, errno);
      }
    }
  }
  get_.body.reset();

  if (!digest_) return {};
  if (passed(deadline_)) return deadlineError();
  std::string got;
  if (Error err = sha256File(path_, deadline_, &got)) return err;
  if (got != *digest_) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return Error("cannot remove downloaded file with checksum mismatch: " +
                   systemError("remove", path_, errno).text());
    }
    return Error("checksum mismatch");
  }
  return {};
}

int fromMonthName(std::string_view s) {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    bool same = true;
    for (int k = 0; k < 3; ++k) same = same && (s[k] | 0x20) == kMonths[i][k];
    if (same) return i + 1;
  }
  return 0;
}

bool isDayName(std::string_view s) {
  static constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  for (const char* d : kDays) {
    bool same = true;
    for (int k = 0; k < 3; ++k) same = same && (s[k] | 0x20) == d[k];
    if (same) return true;
  }
  return false;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A cursor over the date text, following the HTTP date rules of standard
// HTTP clients: a space in the layout matches one or more spaces, names are
// matched without regard to case, the hour may have one digit, and a
// fraction of a second is accepted after the seconds.
struct DateCursor {
  std::string_view s;
  bool ok = true;

  bool digit(size_t i) const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
  void literal(std::string_view lit) {
    for (size_t i = 0; ok && i < lit.size();) {
      if (lit[i] == ' ') {
        if (!s.empty() && s[0] != ' ') ok = false;
        while (i < lit.size() && lit[i] == ' ') ++i;
        while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
        continue;
      }
      if (s.empty() || s[0] != lit[i]) ok = false;
      if (ok) s.remove_prefix(1);
      ++i;
    }
  }
  int number(bool twoDigits) {
    if (!ok || !digit(0)) return ok = false, 0;
    if (!digit(1)) {
      if (twoDigits) return ok = false, 0;
      int v = s[0] - '0';
      s.remove_prefix(1);
      return v;
    }
    int v = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return v;
  }
  std::string_view take(size_t n) {
    if (!ok || s.size() < n) return ok = false, std::string_view();
    std::string_view v = s.substr(0, n);
    s.remove_prefix(n);
    return v;
  }
};

}  // namespace

void TransferProgress::complete(Error err, std::string filename) {
  // Written before the signal fires and read only after it.
  err_ = std::move(err);
  filename_ = std::move(filename);
  done_.fire();
}

void watchDownload(const Platform& platform, TransferProgress& t, Clock::duration period) {
  if (period < std::chrono::seconds(1)) period = std::chrono::seconds(1);
  const double wholeSeconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(period).count());
  int64_t previous = t.bytesCompleted.load();
  Clock::time_point tick = platform.now() + period;
  while (!platform.waitUntil(t.completion(), tick)) {
    // Ticks missed while the log was slow are dropped, not bunched.
    Clock::time_point now = platform.now();
    tick += period;
    if (tick <= now) tick = now + period;
    int64_t current = t.bytesCompleted.load();
    int64_t total = t.totalSize.load();
    double percent =
        total > 0 ? static_cast<double>(current) / static_cast<double>(total) * 100 : 0;
    double rate = static_cast<double>(current - previous) / 1000000 / wholeSeconds;
    try {
      platform.logf("  transferred {} / {} bytes ({:.2f}%) at {:.2f} Mbps", current, total, percent,
                    rate);
    } catch (...) {
      // A progress line that cannot be formatted is not worth a failure.
    }
    previous = current;
  }
}

namespace {

// A download whose body may not pass `maxBytes` (0: no bound).
Error boundedDownload(const Platform& platform, const std::string& path, const std::string& url,
                      const std::string* sha256, Clock::duration timeout, uint64_t maxBytes,
                      const Error& tooLarge) {
  http::ParsedURL parsed;
  if (Error err = http::parseURL(url, &parsed)) return err;
  Deadline deadline = timeout > Clock::duration::zero() ? deadlineAfter(timeout) : Deadline::max();
  std::optional<std::string> digest;
  if (sha256) {
    std::string bytes;
    if (Error err = hexDecode(*sha256, &bytes)) return err;
    digest = std::move(bytes);
  }
  platform.logf("Download from: {}", maskPassword(parsed.display()));

  DownloadTask transfer(path, url, deadline, std::move(digest), maxBytes, tooLarge);
  {
    // Joined on every way out, so the copy never outlives the transfer.
    struct Joiner {
      std::thread t;
      ~Joiner() {
        if (t.joinable()) t.join();
      }
    } copier;
    if (Error err = transfer.prepare()) {
      transfer.finish(std::move(err));
    } else {
      try {
        copier.t = std::thread([&transfer] { transfer.run(); });
      } catch (...) {
        transfer.run();  // no thread to be had: copy here, unwatched
      }
    }
    watchDownload(platform, transfer.progress, platform.limits().progressPeriod);
  }

  const Error& err = transfer.progress.error();
  if (err) {
    platform.logf("Download failed: {}", err.text());
    return err;
  }
  platform.logf("Download saved to: {}", transfer.progress.filename());
  return {};
}

}  // namespace

Error fileDownload(const Platform& platform, const std::string& path, const std::string& url,
                   const std::string* sha256, Clock::duration timeout) {
  return boundedDownload(platform, path, url, sha256, timeout, 0, Error());
}

Error getDownload(const Platform& platform, const std::string& url, Clock::duration timeout,
                  uint64_t maxBytes, const Error& tooLarge, int* fd, std::string* path) {
  *fd = -1;
  path->clear();
  int f = -1;
  std::string name;
  if (Error err = createTemp("getdownload-", &f, &name)) return err;
  Fd file(f);
  // A body larger than the caller takes is cut off here, before it can
  // fill the temporary directory.
  if (Error err = boundedDownload(platform, name, url, nullptr, timeout, maxBytes, tooLarge)) {
    ::unlink(name.c_str());
    return err;
  }
  // The download wrote through a descriptor of its own; this one still
  // stands at the start.
  *fd = file.release();
  *path = std::move(name);
  return {};
}

std::optional<std::timespec> parseHttpDate(std::string_view text) {
  DateCursor c{text};
  std::string_view day = c.take(3);
  if (!c.ok || !isDayName(day)) return std::nullopt;
  c.literal(", ");
  int mday = c.number(true);
  c.literal(" ");
  std::string_view mon = c.take(3);
  int month = c.ok ? fromMonthName(mon) : 0;
  if (month == 0) return std::nullopt;
  c.literal(" ");
  std::string_view yearText = c.take(4);
  int64_t year = 0;
  for (char ch : yearText) {
    if (ch < '0' || ch > '9') return std::nullopt;
    year = year * 10 + (ch - '0');
  }
  c.literal(" ");
  int hour = c.number(false);
  c.literal(":");
  int minute = c.number(true);
  c.literal(":");
  int second = c.number(true);
  long nanos = 0;
  if (c.ok && c.s.size() >= 2 && (c.s[0] == '.' || c.s[0] == ',') && c.digit(1)) {
    size_t n = 1;
    long scale = 100000000;
    for (; c.digit(n); ++n) {
      if (n <= 9) nanos += (c.s[n] - '0') * scale;
      scale /= 10;
    }
    c.s.remove_prefix(n);
  }
  c.literal(" GMT");
  if (!c.ok || !c.s.empty()) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (mday < 1 || static_cast<unsigned>(mday) > daysInMonth(year, static_cast<unsigned>(month))) {
    return std::nullopt;
  }
  int64_t secs =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(mday)) * 86400 +
      hour * 3600 + minute * 60 + second;
  std::timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs);
  ts.tv_nsec = nanos;
  return ts;
}

}  // namespace nextboot
