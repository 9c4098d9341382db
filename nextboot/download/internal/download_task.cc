#include "nextboot/download/internal/download_task.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "nextboot/base/guard.h"
#include "nextboot/download/internal/body_copy.h"
#include "nextboot/download/internal/content_length.h"
#include "nextboot/download/internal/dirs.h"
#include "nextboot/download/internal/http_date.h"
#include "nextboot/download/internal/trailing_digest.h"
#include "nextboot/download/tempfile.h"
#include "nextboot/http/status.h"

namespace nextboot::download {
namespace {

Error deadlineError() { return Error(kDeadlineExceeded); }

// Opens for writing the destination that the caller made, and that alone:
// whatever has taken its place since is refused. A symbolic link is not
// followed, a file that is gone is not made again, and a pipe, device or
// socket is not written to. The open does not wait: a pipe with no reader
// would hold it past every deadline. The callers make the destination
// empty; one that is not is cut to nothing, so that the stored content is
// the body. Not with O_TRUNC: on ext4 a truncation, even of an empty file,
// makes the close wait for the file's data to be written out.
Error openExisting(const std::string& path, util::UniqueFd* file) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // A pipe with no reader, a socket or a device with nothing behind it.
  if (fd < 0 && errno == ENXIO) return Error("open " + path + ": not a regular file");
  if (fd < 0) return systemError("open", path, errno);
  file->reset(fd);
  struct stat opened;
  if (::fstat(fd, &opened) != 0) return systemError("open", path, errno);
  if (!S_ISREG(opened.st_mode)) return Error("open " + path + ": not a regular file");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return systemError("open", path, errno);
  }
  if (opened.st_size != 0 && ::ftruncate(fd, 0) != 0) return systemError("truncate", path, errno);
  return {};
}

// The cores this process may run on; 0 when that cannot be told.
int usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace

DownloadTask::DownloadTask(std::string path, std::string url, Deadline deadline,
                           std::optional<std::string> digest, uint64_t maxBytes, Error tooLarge)
    : path_(std::move(path)),
      url_(std::move(url)),
      deadline_(deadline),
      digest_(std::move(digest)),
      maxBytes_(maxBytes),
      tooLarge_(std::move(tooLarge)) {}

Error DownloadTask::prepare() {
  if (Error err = sendRequests()) return err;
  if (passed(deadline_)) return deadlineError();
  return openDestination();
}

Error DownloadTask::sendRequests() {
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
    int64_t length = contentLength(headReply.header("Content-Length"));
    progress.totalSize.store(length);
    std::optional<std::string> ranges = headReply.header("Accept-Ranges");
    if (length != 0 && ranges && *ranges == "bytes") get.headers.emplace_back("Range", "bytes=0-");
  }

  if (passed(deadline_)) return deadlineError();
  if (Error err = http::send(get, &get_)) return err;
  if (get_.status < 200 || get_.status > 299) {
    return Error(fmt::format("server returned {} {}", get_.status, http::statusText(get_.status)));
  }
  return {};
}

Error DownloadTask::openDestination() {
  progress.totalSize.store(contentLength(get_.header("Content-Length")));
  std::string dir = parentDir(path_);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return Error("error checking destination directory: " +
                   systemError("stat", dir, errno).text());
    }
    if (Error err = makeDirs(dir)) {
      return Error("error creating destination directory: " + err.text());
    }
  }
  return openExisting(path_, &file_);
}

void DownloadTask::run() noexcept {
  finish(guarded([this] { return copyAndVerify(); }, {.other = "download failed"}));
}

void DownloadTask::finish(Error err) {
  file_.reset();
  get_.body.reset();
  progress.complete(std::move(err), path_);
}

Error DownloadTask::closeFile() {
  int fd = file_.release();
  if (::close(fd) != 0 && errno != EINTR) return systemError("close", path_, errno);
  if (std::optional<std::string> lm = get_.header("Last-Modified")) {
    if (std::optional<std::timespec> when = parseHttpDate(*lm)) {
      struct timespec times[2] = {*when, *when};
      // A link put in the file's place since is not followed here either.
      if (::utimensat(AT_FDCWD, path_.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        return systemError("chtimes", path_, errno);
      }
    }
  }
  return {};
}

// The digest is of the file as stored, read back from it, but by a reader
// that trails the copy instead of starting after it. Its errors come after
// those of the copy and of the close: a failed copy stops it unheard.
Error DownloadTask::copyAndVerify() {
  if (passed(deadline_)) return deadlineError();
  // A short body is copied, and then read back for its digest, on this
  // thread alone.
  const int64_t announced = progress.totalSize.load();
  const bool small = announced >= 0 && announced <= static_cast<int64_t>(kCopyInTurnBytes);
  // A long body: on one core the copy reads each write back and hashes it
  // at once, on two the copy takes one and the digest the other, with more
  // the network, the file, the reading back and the hashing each get one.
  const int cores = usableCores();
  using Trail = TrailingDigest::Trail;
  Trail trail = small        ? Trail::kAfter
                : cores == 1 ? Trail::kInline
                : cores == 2 ? Trail::kOneThread
                             : Trail::kTwoThreads;
  std::unique_ptr<TrailingDigest> digest;
  if (digest_) digest = std::make_unique<TrailingDigest>(path_, deadline_, trail);
  BodyCopy copy;
  copy.body = get_.body.get();
  copy.fd = file_.get();
  copy.path = path_;
  copy.deadline = deadline_;
  copy.maxBytes = maxBytes_;
  copy.tooLarge = tooLarge_;
  copy.stop = &stopReading_;
  copy.expected = announced;
  copy.inTurn = cores == 1 || cores == 2;
  copy.written = [this, &digest](int64_t total) {
    progress.bytesCompleted.store(total);
    if (digest) digest->advance(total);
  };
  int64_t written = 0;
  if (Error err = copyBody(copy, &written)) return err;
  if (progress.totalSize.load() == -1) progress.totalSize.store(written);

  if (passed(deadline_)) return deadlineError();
  if (Error err = closeFile()) return err;
  get_.body.reset();

  if (!digest) return {};
  if (passed(deadline_)) return deadlineError();
  std::string got;
  if (Error err = digest->finish(&got)) return err;
  if (got != *digest_) {
    if (Error err = removeFile(path_)) {
      return Error("cannot remove downloaded file with checksum mismatch: " + err.text());
    }
    return Error("checksum mismatch");
  }
  return {};
}

}  // namespace nextboot::download
