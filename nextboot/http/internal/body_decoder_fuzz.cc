// Any reply body, in chunks, gzip-encoded or both, in pieces of any size:
// decoding never crashes, never hands out more of a chunked body than came,
// stops at its first error and repeats it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nextboot/http/internal/body_decoder.h"

namespace {

class Pieces : public nextboot::Reader {
 public:
  Pieces(const uint8_t* data, size_t size, size_t piece)
      : data_(data), size_(size), piece_(piece) {}
  nextboot::Error read(char* buf, size_t n, size_t* got) override {
    *got = std::min({n, piece_, size_ - pos_});
    std::copy(data_ + pos_, data_ + pos_ + *got, buf);
    pos_ += *got;
    return {};
  }

 private:
  const uint8_t* data_;
  size_t size_, piece_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte: the coding (low two bits), the piece and read sizes.
  const unsigned mode = data[0] & 3;
  const size_t piece = 1 + ((data[0] >> 2) & 7) * 97;
  const size_t readSize = (data[0] & 0x20) ? 1 : 4096;
  Pieces src(data + 1, size - 1, piece);
  nextboot::http::ChunkedReader chunks(src);
  nextboot::Reader* below = mode == 1 ? static_cast<nextboot::Reader*>(&src) : &chunks;
  nextboot::http::GzipReader gz(*below);
  nextboot::Reader& top = mode == 0 ? static_cast<nextboot::Reader&>(chunks) : gz;
  std::string buf(readSize, '\0');
  size_t total = 0;
  for (int reads = 0; reads < 100000 && total < (8u << 20); ++reads) {
    size_t got = 0;
    nextboot::Error err = top.read(buf.data(), readSize, &got);
    if (got > readSize) std::abort();
    total += got;
    if (mode == 0 && total > size) std::abort();
    if (err) {
      if (got != 0) std::abort();
      size_t again = 0;
      if (top.read(buf.data(), readSize, &again).text() != err.text() || again != 0) std::abort();
      break;
    }
    if (got == 0) break;
  }
  return 0;
}
