#pragma once

#include <cstddef>
#include <string>

#include "nextboot/base/error.h"
#include "util/fd.h"

namespace nextboot {

// A byte stream read once from start to end. Destroying it closes it.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf` and stores the count in `*got`.
  // A count of 0 with no error means the end of the stream.
  virtual Error read(char* buf, size_t n, size_t* got) = 0;
};

// Reads an open file descriptor, which it owns and closes.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Error read(char* buf, size_t n, size_t* got) override;
  int fd() const { return fd_.get(); }

 private:
  util::UniqueFd fd_;
  std::string path_;
};

// Reads a string held in memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Error read(char* buf, size_t n, size_t* got) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Passes reads on to `inner` until `limit` bytes have been read; a read
// beyond that fails with `error`.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& inner, size_t limit, Error error)
      : inner_(inner), left_(limit), error_(std::move(error)) {}
  Error read(char* buf, size_t n, size_t* got) override;

 private:
  Reader& inner_;
  size_t left_;
  Error error_;
};

}  // namespace nextboot
