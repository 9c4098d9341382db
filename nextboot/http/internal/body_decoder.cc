#include "nextboot/http/internal/body_decoder.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "nextboot/base/quote.h"

namespace nextboot::http {
namespace {

// Bytes asked of the source at once.
constexpr size_t kFillBytes = 64 * 1024;
// The longest chunk-size line, its line end included, is one byte less;
// the trailer must end within as many bytes.
constexpr size_t kMaxLine = 4096;
// The most bytes of a name or a comment in a gzip header, with its NUL.
constexpr size_t kMaxHeaderText = 512;

const char* const kUnexpectedEof = "unexpected EOF";

// The value of a chunk-size line without its line end, blanks and
// extensions; false with the error for one that is not a size.
bool parseChunkSize(std::string_view line, uint64_t* size, Error* err) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                           line.back() == '\n')) {
    line.remove_suffix(1);
  }
  line = line.substr(0, line.find(';'));
  uint64_t v = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      *err = Error("invalid byte in chunk length");
      return false;
    }
    if (i == 16) {
      *err = Error("http chunk length too large");
      return false;
    }
    v = (v << 4) | d;
  }
  *size = v;
  return true;
}

// One line of `block` from `*at`, without its "\n" or "\r\n".
std::string_view takeLine(std::string_view block, size_t* at) {
  size_t end = block.find('\n', *at);
  if (end == std::string_view::npos) end = block.size();
  std::string_view line = block.substr(*at, end - *at);
  *at = end < block.size() ? end + 1 : end;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The header fields of a trailer, up to its blank line: each must have a
// colon; a line that starts with a blank continues the one before.
Error checkTrailerFields(std::string_view block) {
  size_t at = 0;
  if (!block.empty() && (block[0] == ' ' || block[0] == '\t')) {
    return Error("malformed MIME header initial line: " + std::string(takeLine(block, &at)));
  }
  while (at < block.size()) {
    std::string_view line = takeLine(block, &at);
    if (line.empty()) break;
    if (line.find(':') == std::string_view::npos) {
      return Error("malformed MIME header: missing colon: " + quote(line));
    }
    while (at < block.size() && (block[at] == ' ' || block[at] == '\t')) takeLine(block, &at);
  }
  return {};
}

}  // namespace

bool BodyInput::fill() {
  if (ended_) return false;
  // What is unread moves to the front; the buffer grows only for a gzip
  // header with long fields, which must be whole before it is read.
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (cap_ - len_ < kFillBytes / 4) {
    const size_t cap = std::max(2 * cap_, len_ + kFillBytes);
    std::unique_ptr<char[]> grown(new char[cap]);
    if (len_ > 0) std::memcpy(grown.get(), buf_.get(), len_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  size_t got = 0;
  Error err = source_.read(buf_.get() + len_, cap_ - len_, &got);
  got = std::min(got, cap_ - len_);
  len_ += got;
  if (err) {
    error_ = std::move(err);
    ended_ = true;
  } else if (got == 0) {
    ended_ = true;
  }
  return got > 0;
}

Error ChunkedReader::read(char* buf, size_t n, size_t* got) {
  *got = 0;
  if (n == 0) return {};
  for (;;) {
    if (err_) return *got > 0 ? Error() : err_;
    if (state_ == State::kDone || *got == n) return {};
    if (step(buf, n, got)) continue;
    // Bytes at hand go out first: the rest may be slow to come.
    if (*got > 0) return {};
    if (!in_.fill() && in_.ended()) err_ = cut();
  }
}

bool ChunkedReader::step(char* buf, size_t n, size_t* got) {
  switch (state_) {
    case State::kSize: {
      const std::string_view at(in_.data(), std::min(in_.size(), kMaxLine));
      const size_t nl = at.find('\n');
      if (nl == std::string_view::npos || nl + 1 >= kMaxLine) {
        if (at.size() < kMaxLine) return false;
        err_ = Error("header line too long");
        return true;
      }
      if (parseChunkSize(at.substr(0, nl), &left_, &err_)) {
        in_.consume(nl + 1);
        state_ = left_ == 0 ? State::kTrailer : State::kData;
      }
      return true;
    }
    case State::kData: {
      if (in_.size() == 0) return false;
      const size_t k =
          static_cast<size_t>(std::min<uint64_t>(left_, std::min(in_.size(), n - *got)));
      std::memcpy(buf + *got, in_.data(), k);
      in_.consume(k);
      *got += k;
      left_ -= k;
      if (left_ == 0) state_ = State::kDataEnd;
      return true;
    }
    case State::kDataEnd:
      if (in_.size() < 2) return false;
      if (in_.data()[0] != '\r' || in_.data()[1] != '\n') {
        err_ = Error("malformed chunked encoding");
        return true;
      }
      in_.consume(2);
      state_ = State::kSize;
      return true;
    case State::kTrailer: {
      bool needMore = false;
      err_ = trailer(&needMore);
      return !needMore;
    }
    case State::kDone:
      return true;
  }
  return true;
}

Error ChunkedReader::trailer(bool* needMore) {
  if (in_.size() < 2) {
    *needMore = true;
    return {};
  }
  if (in_.data()[0] == '\r' && in_.data()[1] == '\n') {
    in_.consume(2);
    state_ = State::kDone;
    return {};
  }
  // Fields follow: the blank line that ends them must come soon.
  const std::string_view at(in_.data(), std::min(in_.size(), kMaxLine));
  const size_t end = at.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (at.size() < kMaxLine) {
      *needMore = true;
      return {};
    }
    return Error("http: suspiciously long trailer after chunked body");
  }
  if (Error err = checkTrailerFields(at.substr(0, end + 4))) return err;
  in_.consume(end + 4);
  state_ = State::kDone;
  return {};
}

Error ChunkedReader::cut() const {
  if (state_ == State::kTrailer) {
    return Error(in_.size() < 2 ? "http: unexpected EOF reading trailer"
                                : "http: suspiciously long trailer after chunked body");
  }
  return in_.failed() ? in_.failed() : Error(kUnexpectedEof);
}

GzipReader::GzipReader(Reader& source) : in_(source) {}

GzipReader::~GzipReader() {
  if (zReady_) inflateEnd(&z_);
}

Error GzipReader::read(char* buf, size_t n, size_t* got) {
  *got = 0;
  if (n == 0) return {};
  for (;;) {
    if (err_) return *got > 0 ? Error() : err_;
    if (state_ == State::kDone) return {};
    Parse p = Parse::kDone;
    switch (state_) {
      case State::kHeader:
        p = header();
        if (p == Parse::kDone) state_ = State::kData;
        break;
      case State::kData: {
        if (*got == n) return {};
        auto* out = reinterpret_cast<Bytef*>(buf + *got);
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
        z_.avail_in = static_cast<uInt>(std::min<size_t>(in_.size(), 1u << 30));
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(std::min<size_t>(n - *got, 1u << 30));
        const uInt room = z_.avail_out;
        const int r = inflate(&z_, Z_NO_FLUSH);
        const uInt made = room - z_.avail_out;
        in_.consume(static_cast<size_t>(z_.next_in - reinterpret_cast<const Bytef*>(in_.data())));
        crc_ = static_cast<uint32_t>(crc32(crc_, out, made));
        size_ += made;
        *got += made;
        if (r == Z_STREAM_END) {
          state_ = State::kTrailer;
        } else if (r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_STREAM_ERROR) {
          err_ = Error("flate: corrupt input before offset " + std::to_string(z_.total_in));
        } else if (r == Z_MEM_ERROR) {
          err_ = Error("out of memory");
        } else if (made == 0 && z_.avail_out > 0) {
          p = Parse::kNeedMore;
        }
        break;
      }
      case State::kTrailer:
        p = trailer();
        if (p == Parse::kDone) state_ = State::kHeader;
        break;
      case State::kDone:
        break;
    }
    if (p != Parse::kNeedMore) continue;
    if (*got > 0) return {};
    if (!in_.fill() && in_.ended()) {
      err_ = cut();
      if (!err_) state_ = State::kDone;
    }
  }
}

GzipReader::Parse GzipReader::header() {
  const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
  const size_t have = in_.size();
  if (have < 10) return Parse::kNeedMore;
  if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) {
    err_ = Error("gzip: invalid header");
    return Parse::kFailed;
  }
  const unsigned flags = p[3];
  size_t at = 10;
  if (flags & 0x04) {  // extra field, with its length
    if (have < at + 2) return Parse::kNeedMore;
    const size_t len = p[at] | (static_cast<size_t>(p[at + 1]) << 8);
    at += 2;
    if (have < at + len) return Parse::kNeedMore;
    at += len;
  }
  for (unsigned text : {0x08u, 0x10u}) {  // name, comment: NUL-terminated
    if (!(flags & text)) continue;
    for (size_t i = 0;; ++i) {
      if (i >= kMaxHeaderText) {
        err_ = Error("gzip: invalid header");
        return Parse::kFailed;
      }
      if (at + i >= have) return Parse::kNeedMore;
      if (p[at + i] == 0) {
        at += i + 1;
        break;
      }
    }
  }
  if (flags & 0x02) {  // the low half of the CRC-32 of the header so far
    if (have < at + 2) return Parse::kNeedMore;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(at)));
    const unsigned want = p[at] | (static_cast<unsigned>(p[at + 1]) << 8);
    if ((crc & 0xffffu) != want) {
      err_ = Error("gzip: invalid header");
      return Parse::kFailed;
    }
    at += 2;
  }
  in_.consume(at);
  if (!zReady_) {
    // Raw deflate data: the gzip framing is read here.
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) {
      err_ = Error("out of memory");
      return Parse::kFailed;
    }
    zReady_ = true;
  } else {
    inflateReset(&z_);
  }
  crc_ = 0;
  size_ = 0;
  return Parse::kDone;
}

GzipReader::Parse GzipReader::trailer() {
  if (in_.size() < 8) return Parse::kNeedMore;
  const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
  auto le32 = [](const unsigned char* b) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  };
  if (le32(p) != crc_ || le32(p + 4) != size_) {
    err_ = Error("gzip: invalid checksum");
    return Parse::kFailed;
  }
  in_.consume(8);
  return Parse::kDone;
}

Error GzipReader::cut() const {
  if (in_.failed()) return in_.failed();
  // Nothing where the next member would start: the body is complete.
  if (state_ == State::kHeader && in_.size() == 0) return {};
  return Error(kUnexpectedEof);
}

}  // namespace nextboot::http
