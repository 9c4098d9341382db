// JSON through its own surface: the reader filling a small schema of the
// test's own, the writer, and the walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "nextboot/base/reader.h"
#include "nextboot/json/decode.h"
#include "nextboot/json/encode.h"
#include "nextboot/json/value.h"
#include "nextboot/json/walk.h"

namespace nextboot::json {
namespace {

// A value in a compact form of the test's own: [1,"s",null], {k:v}. Made
// by the walk, since values nest as deep as the reader takes them.
std::string compact(const Value& v) {
  struct Compact {
    std::string* out;
    bool scalar(const Value& s, size_t) {
      if (s.isString()) {
        *out += '"' + s.asString() + '"';
      } else {
        Sink text(100);
        (void)writeValue(text, s, 0);
        *out += text.take();
      }
      return true;
    }
    bool enter(bool list, size_t, size_t) {
      *out += list ? '[' : '{';
      return true;
    }
    void item(size_t index, size_t) {
      if (index > 0) *out += ',';
    }
    void member(const std::string& key, size_t index, size_t) {
      if (index > 0) *out += ',';
      *out += key + ":";
    }
    void leave(bool list, size_t, size_t) { *out += list ? ']' : '}'; }
  };
  std::string out;
  walk(v, Compact{&out});
  return out;
}

// The schema of a record type of the test's own, main.Item: "name" a text,
// "tags" a map of texts, "args" a list of any values, "any" any value;
// member names match in any case. It keeps what the reader hands it as
// lines of a log.
enum : TypeId { kItem = 2, kTags, kArgs, kText };

class ItemSchema final : public Schema {
 public:
  Shape shape(TypeId t) const override {
    return t == kArgs ? Shape::kArray : t == kText ? Shape::kText : Shape::kObject;
  }
  const char* typeName(TypeId t) const override {
    switch (t) {
      case kItem:
        return "main.Item";
      case kTags:
        return "map[string]string";
      case kArgs:
        return "[]interface {}";
      default:
        return "string";
    }
  }
  Child child(TypeId parent, std::string_view key, const char* field) const override {
    if (parent == kTags) return {kText, field};
    if (parent == kArgs) return {kAny, field};
    if (nameMatches(key, "name")) return {kText, "Item.name"};
    if (nameMatches(key, "tags")) return {kTags, "Item.tags"};
    if (nameMatches(key, "args")) return {kArgs, "Item.args"};
    if (nameMatches(key, "any")) return {kAny, "Item.any"};
    return {kSkip, ""};
  }

  void begin(TypeId t) override { log.push_back(std::string("begin ") + typeName(t)); }
  void text(TypeId container, std::string&& key, std::string&& s) override {
    log.push_back(std::string("text ") + typeName(container) + " " + key + "=" + s);
  }
  void value(TypeId container, std::string&& key, Value&& v) override {
    log.push_back(std::string("value ") + typeName(container) + " " + key + "=" + compact(v));
  }
  void null(TypeId t, std::string&& key) override {
    log.push_back(std::string("null ") + typeName(t) + " " + key);
  }
  void end(TypeId t, std::string&& key) override {
    log.push_back(std::string("end ") + typeName(t) + " " + key);
  }

  std::vector<std::string> log;
};

using Log = std::vector<std::string>;

// Hands out its text `piece` bytes at a time, then the end, or `after` as
// an error once the text is used up.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string_view text, size_t piece, std::string after = "")
      : text_(text), piece_(piece), after_(std::move(after)) {}
  Error read(char* buf, size_t n, size_t* got) override {
    if (text_.empty() && !after_.empty()) return Error(after_);
    size_t k = std::min({n, piece_, text_.size()});
    std::memcpy(buf, text_.data(), k);
    text_.remove_prefix(k);
    *got = k;
    return {};
  }

 private:
  std::string_view text_;
  size_t piece_;
  std::string after_;
};

TEST(JsonDecode, FillsTheSchemaInDocumentOrder) {
  const std::string doc =
      R"({"name":"a","NAME":"b","tags":{"x":"1","y":null},"args":[1,"s",true,null,{"k":[]}],)"
      R"("any":1e3,"zz":{"skip":[1,2]},"Any":{"b":[0.5],"a":-0},"args":null})";
  const Log want = {
      "begin main.Item",
      "text main.Item name=a",
      "text main.Item NAME=b",
      "begin map[string]string",
      "text map[string]string x=1",
      // Null for a text is an empty text; for an object or array, null.
      "text map[string]string y=",
      "end map[string]string tags",
      "begin []interface {}",
      "value []interface {} =1",
      "value []interface {} =\"s\"",
      "value []interface {} =true",
      "value []interface {} =null",
      "value []interface {} ={k:[]}",
      "end []interface {} args",
      "value main.Item any=1000",
      "value main.Item Any={a:-0,b:[0.5]}",
      "null []interface {} args",
      "end main.Item ",
  };
  ItemSchema whole;
  ASSERT_FALSE(decode(doc, kItem, whole));
  EXPECT_EQ(whole.log, want);
  // Read from a stream a byte at a time, the same.
  ItemSchema pieces;
  PieceReader reader(doc, 1);
  ASSERT_FALSE(decode(reader, kItem, pieces));
  EXPECT_EQ(pieces.log, want);
}

// The first value is read and nothing after it: the source may stay open.
TEST(JsonDecode, StopsAfterTheFirstValue) {
  for (const char* doc : {"{} x", R"({"name":"a"}{)", "null"}) {
    ItemSchema s;
    PieceReader reader(doc, 1);
    EXPECT_FALSE(decode(reader, kItem, s)) << doc;
  }
  ItemSchema s;
  PieceReader open(R"({"name":"a"})", 4, "must not be read again");
  ASSERT_FALSE(decode(open, kItem, s));
  EXPECT_EQ(s.log, (Log{"begin main.Item", "text main.Item name=a", "end main.Item "}));
  // An error of the source before the value is complete is the error.
  PieceReader failing(R"({"na)", 2, "read failed");
  EXPECT_EQ(decode(failing, kItem, s).text(), "read failed");
}

TEST(JsonDecode, Errors) {
  const struct {
    std::string doc, want;
  } cases[] = {
      {"", "EOF"},
      {"  ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"name")", "unexpected EOF"},
      {"nul", "unexpected EOF"},
      {R"({"name" 1})", "invalid character '1' after object key"},
      {R"({"name":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"args":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"name":"a\q"})", "invalid character 'q' in string escape code"},
      {R"({"name":"\u12x4"})", "invalid character 'x' in \\u hexadecimal character escape"},
      {"{\"name\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
      {R"({"any":-})", "invalid character '}' in numeric literal"},
      {R"({"any":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"any":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"any":tru})", "invalid character '}' in literal true (expecting 'e')"},
      // Values of the wrong kind, in the words of the schema's types.
      {R"({"name":1})",
       "json: cannot unmarshal number into Go struct field Item.name of type string"},
      {R"({"tags":{"a":1}})",
       "json: cannot unmarshal number into Go struct field Item.tags of type string"},
      {R"({"tags":[]})",
       "json: cannot unmarshal array into Go struct field Item.tags of type map[string]string"},
      {R"({"args":{}})",
       "json: cannot unmarshal object into Go struct field Item.args of type []interface {}"},
      {R"({"any":1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field Item.any of type float64"},
      {"[]", "json: cannot unmarshal array into Go value of type main.Item"},
      {R"("x")", "json: cannot unmarshal string into Go value of type main.Item"},
      {"true", "json: cannot unmarshal bool into Go value of type main.Item"},
      {"12", "json: cannot unmarshal number into Go value of type main.Item"},
      // The wrong kind waits for the rest of the document; a syntax error
      // after it wins.
      {R"({"name":1, x})", "invalid character 'x' looking for beginning of object key string"},
      {R"({"name":1,"any":1e400})",
       "json: cannot unmarshal number into Go struct field Item.name of type string"},
      // 10,000 levels of nesting are taken, one more is not.
      {std::string(10001, '[') + std::string(10001, ']'),
       "invalid character '[' exceeded max depth"},
      {R"({"any":)" + std::string(10000, '[') + std::string(10000, ']') + "}",
       "invalid character '[' exceeded max depth"},
      {R"({"any":)" + std::string(9999, '[') + std::string(9999, ']') + "}", ""},
  };
  for (const auto& c : cases) {
    ItemSchema s;
    Error err = decode(c.doc, kItem, s);
    EXPECT_EQ(err ? err.text() : "", c.want) << c.doc.substr(0, 40);
  }
}

TEST(JsonDecode, NameMatches) {
  EXPECT_TRUE(nameMatches("name", "name"));
  EXPECT_TRUE(nameMatches("NaMe", "name"));
  EXPECT_TRUE(
      nameMatches("\xE2\x84\xAA"  // the Kelvin sign
                  "ey",
                  "key"));
  EXPECT_TRUE(
      nameMatches("\xC5\xBF"  // the long s
                  "et",
                  "set"));
  EXPECT_FALSE(nameMatches("names", "name"));
  EXPECT_FALSE(nameMatches("nam", "name"));
  EXPECT_FALSE(nameMatches("n\xC3\xA1me", "name"));
  EXPECT_FALSE(nameMatches("\xE2\x84\xAA", "s"));
}

TEST(JsonEncode, IndentedWithKeysInByteOrder) {
  const Value v = Map{{"b", List{1, "<a&b>\xE2\x80\xA8", true, nullptr, Map{}, List{}}},
                      {"a", Map{{"k", 1e21}, {"j", 1e-7}}},
                      {"s", "\xff\"\\\n\t\x01"}};
  Sink out(1 << 20);
  ASSERT_FALSE(writeValue(out, v, 0));
  EXPECT_FALSE(out.overflowed());
  EXPECT_EQ(
      out.take(),
      "{\n    \"a\": {\n        \"j\": 1e-7,\n        \"k\": 1e+21\n    },\n    \"b\": [\n"
      "        1,\n        \"\\u003ca\\u0026b\\u003e\\u2028\",\n        true,\n        null,\n"
      "        {},\n        []\n    ],\n    \"s\": \"\\ufffd\\\"\\\\\\n\\t\\u0001\"\n}");

  Sink texts(1 << 20);
  writeStringMap(texts, {{"z", "1"}, {"a", ""}}, 0);
  EXPECT_EQ(texts.take(), "{\n    \"a\": \"\",\n    \"z\": \"1\"\n}");
}

TEST(JsonEncode, UnsupportedNumbersAndTheBound) {
  const struct {
    double d;
    const char* want;
  } bad[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& b : bad) {
    Sink out(100);
    EXPECT_EQ(writeValue(out, List{1, b.d}, 0).text(), b.want);
  }
  // A value nested deep enough to render to far more than the bound costs
  // no more than the bound, and says so.
  Value deep = List{};
  for (int i = 0; i < 10000; ++i) {
    List outer;
    outer.push_back(std::move(deep));
    deep = Value(std::move(outer));
  }
  Sink out(1000);
  ASSERT_FALSE(writeValue(out, deep, 0));
  EXPECT_TRUE(out.overflowed());
  EXPECT_LE(out.take().size(), 1000u);
}

// The walk visits in order, with depths, and ends when told to.
TEST(JsonWalk, VisitsInOrder) {
  struct Visitor {
    std::string* log;
    size_t stopAt;  // the scalar at which to stop
    bool scalar(const Value& v, size_t depth) {
      *log += compact(v) + "@" + std::to_string(depth) + " ";
      return --stopAt != 0;
    }
    bool enter(bool list, size_t size, size_t depth) {
      *log +=
          std::string(list ? "[" : "{") + std::to_string(size) + "@" + std::to_string(depth) + " ";
      return true;
    }
    void item(size_t index, size_t depth) {
      *log += "#" + std::to_string(index) + "@" + std::to_string(depth) + " ";
    }
    void member(const std::string& key, size_t index, size_t depth) {
      *log += key + "#" + std::to_string(index) + "@" + std::to_string(depth) + " ";
    }
    void leave(bool list, size_t size, size_t depth) {
      *log +=
          std::string(list ? "]" : "}") + std::to_string(size) + "@" + std::to_string(depth) + " ";
    }
  };
  const Value v = List{1, Map{{"b", List{}}, {"a", "x"}}, nullptr};
  std::string log;
  walk(v, Visitor{&log, 100});
  EXPECT_EQ(log, "[3@0 #0@1 1@1 #1@1 {2@1 a#0@2 \"x\"@2 b#1@2 [0@2 ]0@2 }2@1 #2@1 null@1 ]3@0 ");
  log.clear();
  walk(v, Visitor{&log, 2});
  EXPECT_EQ(log, "[3@0 #0@1 1@1 #1@1 {2@1 a#0@2 \"x\"@2 ");
}

// Values nest as deep as memory allows: taking one apart does not recurse.
TEST(JsonValue, DeepValuesAreDestroyedWithoutRecursion) {
  Value deep = Map{};
  for (int i = 0; i < 1000000; ++i) {
    List inner;
    inner.push_back(std::move(deep));
    Map outer;
    outer.emplace("k", Value(std::move(inner)));
    deep = Value(std::move(outer));
  }
  EXPECT_TRUE(deep.isMap());
  deep = Value();
  EXPECT_TRUE(deep.isNull());
}

}  // namespace
}  // namespace nextboot::json
