// Any input either fails to decode or gives an object whose written form
// decodes back to an object with the same written form. Reading the input
// in small pieces gives the same outcome as reading it whole.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "nextboot/base/reader.h"
#include "nextboot/json/decode.h"
#include "nextboot/json/encode.h"

namespace {

using nextboot::Error;
using namespace nextboot::json;

constexpr TypeId kObject = 2;

// An object of any values, kept as a map.
class ObjectSchema final : public Schema {
 public:
  Shape shape(TypeId) const override { return Shape::kObject; }
  const char* typeName(TypeId) const override { return "map[string]interface {}"; }
  Child child(TypeId, std::string_view, const char*) const override { return {kAny, ""}; }
  void begin(TypeId) override {}
  void text(TypeId, std::string&&, std::string&&) override { std::abort(); }
  void value(TypeId, std::string&& key, Value&& v) override {
    object.asMap()[std::move(key)] = std::move(v);
  }
  void null(TypeId, std::string&&) override { object = Value(); }
  void end(TypeId, std::string&&) override {}

  Value object = Map{};
};

class PieceReader : public nextboot::Reader {
 public:
  explicit PieceReader(std::string_view data) : data_(data) {}
  Error read(char* buf, size_t n, size_t* got) override {
    size_t k = std::min({n, data_.size(), size_t{3}});
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    *got = k;
    return {};
  }

 private:
  std::string_view data_;
};

std::string written(const Value& v) {
  Sink out(64u << 20);
  if (writeValue(out, v, 0) || out.overflowed()) std::abort();
  return out.take();
}

std::string outcome(const Error& err, const ObjectSchema& s) {
  return err ? "error: " + err.text() : written(s.object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ObjectSchema whole;
  Error err = decode(text, kObject, whole);

  ObjectSchema streamed;
  PieceReader pieces(text);
  Error streamErr = decode(pieces, kObject, streamed);
  if (outcome(err, whole) != outcome(streamErr, streamed)) std::abort();

  if (err) return 0;
  std::string first = written(whole.object);
  ObjectSchema again;
  if (decode(first, kObject, again)) std::abort();
  if (written(again.object) != first) std::abort();
  return 0;
}
