// Any input either fails to decode or gives a record whose rendering
// decodes back to a record with the same rendering. Reading the input in
// small pieces gives the same outcome as reading it whole.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "nextboot/base/reader.h"
#include "nextboot/v1.h"
#include "nextboot/v1_json.h"

namespace {

class PieceReader : public nextboot::Reader {
 public:
  explicit PieceReader(std::string_view data) : data_(data) {}
  nextboot::Error read(char* buf, size_t n, size_t* got) override {
    size_t k = std::min({n, data_.size(), size_t{3}});
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    *got = k;
    return {};
  }

 private:
  std::string_view data_;
};

std::string outcome(const nextboot::Error& err, const std::unique_ptr<nextboot::Config>& c) {
  if (err) return "error: " + err.text();
  return c ? c->String() : "null";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<nextboot::Config> config;
  nextboot::Error err = nextboot::decodeConfig(text, &config);

  PieceReader pieces(text);
  std::unique_ptr<nextboot::Config> streamed;
  nextboot::Error streamErr = nextboot::decodeConfig(pieces, &streamed);
  if (outcome(err, config) != outcome(streamErr, streamed)) std::abort();

  if (err || !config) return 0;
  std::string first = config->String();
  std::unique_ptr<nextboot::Config> again;
  if (nextboot::decodeConfig(first, &again) || !again) std::abort();
  if (again->String() != first) std::abort();
  return 0;
}
