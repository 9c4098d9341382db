#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "nextboot/base/error.h"
#include "nextboot/base/reader.h"

// The decoding of a reply body as the transport hands it over: the chunked
// framing (ChunkedReader) and the gzip content coding (GzipReader), each a
// reader over the one below it. Both are strict, with the texts of a
// standard HTTP client: a body cut short fails with "unexpected EOF", never
// as a shorter success.
//
// Bytes that were decoded before a failure are handed out first; the error
// comes with the next read, and every later read repeats it. A read that
// already has bytes to hand out returns them rather than wait for more.
namespace nextboot::http {

// Buffered input from a reader: the bytes read but not yet taken.
class BodyInput {
 public:
  explicit BodyInput(Reader& source) : source_(source) {}

  const char* data() const { return buf_.get() + pos_; }
  size_t size() const { return len_ - pos_; }
  void consume(size_t n) { pos_ += n; }
  // Reads once more from the source, keeping what is unread; false when
  // nothing came: the source has ended (failed() tells whether with an
  // error) or had nothing to give.
  bool fill();
  bool ended() const { return ended_; }
  // The source's error, or none when it ended cleanly.
  const Error& failed() const { return error_; }

 private:
  Reader& source_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, len_ = 0, pos_ = 0;
  bool ended_ = false;
  Error error_;
};

// The chunked transfer coding: chunk-size lines (hexadecimal, 16 digits at
// most, blanks and extensions after it ignored), the data, a CRLF after
// each chunk, the last chunk and its trailer, whose fields are checked but
// not kept. Bytes after the trailer are not read.
class ChunkedReader : public Reader {
 public:
  explicit ChunkedReader(Reader& source) : in_(source) {}
  Error read(char* buf, size_t n, size_t* got) override;
  // True once the last chunk and the trailer are in.
  bool finished() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  // One step on the bytes at hand; false when it needs more input.
  bool step(char* buf, size_t n, size_t* got);
  // The input ran dry in the middle: the error that ends the body.
  Error cut() const;
  Error trailer(bool* needMore);

  BodyInput in_;
  State state_ = State::kSize;
  uint64_t left_ = 0;  // data bytes of the current chunk still to come
  Error err_;
};

// The gzip content coding: one member after another (a body of several
// members decodes to all of them in turn), each header with its optional
// fields, the deflate data, and the CRC-32 and length after it, which must
// match what was decoded ("gzip: invalid checksum"). A body that ends where
// a member could start ends the decoded body; an empty body decodes to
// nothing.
class GzipReader : public Reader {
 public:
  explicit GzipReader(Reader& source);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  Error read(char* buf, size_t n, size_t* got) override;

 private:
  enum class State { kHeader, kData, kTrailer, kDone };
  enum class Parse { kDone, kNeedMore, kFailed };
  Parse header();
  Parse trailer();
  // The input ended where more was needed: the error that ends the body,
  // or none where a member could start.
  Error cut() const;

  BodyInput in_;
  z_stream z_{};
  bool zReady_ = false;
  State state_ = State::kHeader;
  uint32_t crc_ = 0;
  uint32_t size_ = 0;
  Error err_;
};

}  // namespace nextboot::http
