/*
 * Checks decodeConfig and Config::String by comparing exact text. Decoding cases sit in a table;
 * outcome() folds a result into one string, be it a rendering, <null> or an error, so a single
 * comparison covers success and failure. Rows run from memory and again through a reader that
 * gives one byte at a time. Two fake readers act as sources that stay open or fail. The rendering
 * tests build their records by hand, so they don't depend on the decoder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "nextboot/v1.h"
#include "nextboot/v1_json.h"

namespace nextboot {
namespace {

// Hands out `data` at most `step` bytes per call. Once the first `valueEnd`
// bytes are out, any further call is a fault: the decoder must stop at the
// end of the first value, because the source may be a stream that stays open.
class StepReader : public Reader {
 public:
  // With `valueEnd` left out the check in read() is off, since pos_ can't reach npos.
  StepReader(std::string data, size_t step, size_t valueEnd = std::string::npos)
      : data_(std::move(data)), step_(step), valueEnd_(valueEnd) {}
  Error read(char* buf, size_t n, size_t* got) override {
    // The position is tested before bytes are handed out, so a call may run past the value but
    // none may start there. For "null" taken in steps of 3, the second call starts at 3 and is
    // fine; a third would start at 6, past the 4 bytes of the value, and fail. The failure is
    // recorded and the read still goes on.
    if (pos_ >= valueEnd_) ADD_FAILURE() << "read after the value was complete: " << data_;
    // Once the data is used up `k` is 0 and no error is returned: a count of zero is the end of
    // the source.
    size_t k = std::min({n, step_, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    *got = k;
    return {};
  }

 private:
  std::string data_;
  size_t step_;
  size_t valueEnd_;
  size_t pos_ = 0;
};

// Hands out `data` in one piece together with `err`, then only `err`.
class FailingReader : public Reader {
 public:
  FailingReader(std::string data, std::string err) : data_(std::move(data)), err_(std::move(err)) {}
  // The error comes with the first bytes too, so a caller that looks at the error before `*got`
  // loses data. When `n` is smaller than the data, the rest stays for the next call, which returns
  // the same error again.
  Error read(char* buf, size_t n, size_t* got) override {
    *got = std::min(n, data_.size());
    data_.copy(buf, *got);
    data_.erase(0, *got);
    return Error(err_);
  }

 private:
  std::string data_;
  std::string err_;
};

// The outcome of a decoding as text: the rendering, "<null>" for the null
// document, or "ERROR: " and the error. A failed decoding must leave the
// output untouched.
std::string outcome(Error err, const std::unique_ptr<Config>& out, const Config* before) {
  // `before` serves as an address to compare and is not followed: after a success the record it
  // pointed to may be gone, while after an error `out` must still hold that very record.
  if (err) {
    if (out.get() != before) return "output changed on error: " + err.text();
    return "ERROR: " + err.text();
  }
  return out ? out->String() : "<null>";
}

// The output starts as a real record, not null, so that "<null>" can come only from a decoder that
// stored null, and an error that reset the output shows up in outcome().
std::string decodeText(std::string_view in) {
  auto out = std::make_unique<Config>();
  const Config* before = out.get();
  Error err = decodeConfig(in, &out);
  return outcome(err, out, before);
}

std::string decodeStream(std::string_view in, size_t step) {
  StepReader r{std::string(in), step};
  auto out = std::make_unique<Config>();
  const Config* before = out.get();
  Error err = decodeConfig(r, &out);
  return outcome(err, out, before);
}

// The views are made from literals by searching for the terminating NUL, so a row can't hold a raw
// NUL byte.
struct Case {
  std::string_view in;
  std::string_view want;
};

// Documents and their renderings or exact errors. Type errors are reported
// after the whole document was read; a later syntax error wins.
const Case kDecodeCases[] = {
    // top level and end of input
    {R"()", "ERROR: EOF"},
    {" \x0a\x09\x0d", "ERROR: EOF"},
    {R"({)", "ERROR: unexpected EOF"},
    {R"({"v1":{"chain":"a")", "ERROR: unexpected EOF"},
    {R"({"v1":{"chain":"a\)", "ERROR: unexpected EOF"},
    {R"([])", "ERROR: json: cannot unmarshal array into Go value of type nextboot.Config"},
    {R"("x")", "ERROR: json: cannot unmarshal string into Go value of type nextboot.Config"},
    {R"(1)", "ERROR: json: cannot unmarshal number into Go value of type nextboot.Config"},
    {R"(true)", "ERROR: json: cannot unmarshal bool into Go value of type nextboot.Config"},
    {R"(null)", "<null>"},
    {R"( {} {"v1":{}})", "{}"},
    {R"({"v1":{}}garbage)", R"({
    "v1": {}
})"},
    // member names
    {R"({"KARGS":{"a":"1"},"Kargs":{"b":"2"}})", R"({
    "kargs": {
        "a": "1",
        "b": "2"
    }
})"},
    {R"({"V1":{"CHAIN":"c","Vars":{"x":1}},"v1":{"vars":{"y":2}}})", R"({
    "v1": {
        "chain": "c",
        "vars": {
            "x": 1,
            "y": 2
        }
    }
})"},
    {R"({"\u212aargs":{"a":"1"},"v1":{"command\u017f":["c"]}})", R"({
    "kargs": {
        "a": "1"
    },
    "v1": {
        "commands": [
            "c"
        ]
    }
})"},
    {R"({"v1":{"cha\u0130n":"x","\u0131":1}})", R"({
    "v1": {}
})"},
    {R"({"x":{"y":[1,{"z":null}]},"v1":{"other":1e400,"chains":"c"}})", R"({
    "v1": {}
})"},
    {R"({"v1":{"vars":{"A":1,"a":2},"env":{"Path":"x","PATH":"y"}}})", R"({
    "v1": {
        "vars": {
            "A": 1,
            "a": 2
        },
        "env": {
            "PATH": "y",
            "Path": "x"
        }
    }
})"},
    // texts
    {"{\"v1\":{\"vars\":{\"e\":\"\\\"\\\\\\/"
     "\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\",\"s\":"
     "\"\\ud800x\\udc00\\ud800\\u0041\\ud83d\\ud83d\\ude00\",\"r\":\"a\xff"
     "b\xc3(\xe2\x82\xed\xa0\x80\xf0\x9f\x98\x80\",\"k\xfe\":1}}}",
     R"({
    "v1": {
        "vars": {
            "e": "\"\\/\u0008\u000c\n\r\té😀",
            "k�": 1,
            "r": "a�b�(�����😀",
            "s": "�x��A�😀"
        }
    }
})"},
    // values
    {R"({"v1":{"vars":{"n":3,"f":3.0,"z":-0,"u":1e-400,"big":123456789012345678901,"e":1.5e-7,"l":1e21,"m":1.7976931348623157e308,"t":true,"x":[null,false,{"b":[],"a":{}}]}}})",
     R"({
    "v1": {
        "vars": {
            "big": 123456789012345680000,
            "e": 1.5e-7,
            "f": 3,
            "l": 1e+21,
            "m": 1.7976931348623157e+308,
            "n": 3,
            "t": true,
            "u": 0,
            "x": [
                null,
                false,
                {
                    "a": {},
                    "b": []
                }
            ],
            "z": -0
        }
    }
})"},
    {R"({"v1":{"commands":["ls -l",["a","b"],7,{"k":"v"}]}})", R"({
    "v1": {
        "commands": [
            "ls -l",
            [
                "a",
                "b"
            ],
            7,
            {
                "k": "v"
            }
        ]
    }
})"},
    // null
    {R"({"kargs":{"a":null},"v1":{"chain":null,"env":{"PATH":null},"files":{"f":null,"g":{"url":null}},"vars":{"n":null},"commands":[null]}})",
     R"({
    "kargs": {
        "a": ""
    },
    "v1": {
        "vars": {
            "n": null
        },
        "files": {
            "f": null,
            "g": {
                "url": ""
            }
        },
        "env": {
            "PATH": ""
        },
        "commands": [
            null
        ]
    }
})"},
    {R"({"kargs":{"a":"1"},"kargs":null})", "{}"},
    {R"({"v1":{"chain":"x"},"v1":null})", "{}"},
    {R"({"v1":{"vars":{"a":1},"vars":null,"env":{"a":"1"},"env":null,"files":{"f":{}},"files":null,"commands":[1],"commands":null}})",
     R"({
    "v1": {}
})"},
    {R"({"v1":{"chain":"x","chain":null}})", R"({
    "v1": {}
})"},
    {R"({"kargs":null,"v1":null})", "{}"},
    // repeated members
    {R"({"v1":{"files":{"a":{"url":"x"},"a":{"sha256":"y"}}}})", R"({
    "v1": {
        "files": {
            "a": {
                "sha256": "y"
            }
        }
    }
})"},
    {R"({"v1":{"commands":[1,2]},"v1":{"commands":[3]}})", R"({
    "v1": {
        "commands": [
            3
        ]
    }
})"},
    {R"({"v1":{"vars":{"a":{"x":1},"a":{"y":2}}}})", R"({
    "v1": {
        "vars": {
            "a": {
                "y": 2
            }
        }
    }
})"},
    {R"({"v1":{"chain":"a","env":{"A":"1"}},"V1":{"chain":"b","env":{"B":"2"}}})", R"({
    "v1": {
        "chain": "b",
        "env": {
            "A": "1",
            "B": "2"
        }
    }
})"},
    {R"({"v1":{"vars":{"m":{"k":1,"k":2}}}})", R"({
    "v1": {
        "vars": {
            "m": {
                "k": 2
            }
        }
    }
})"},
    // wrong kinds
    {R"({"v1":{"files":[]}})",
     "ERROR: json: cannot unmarshal array into Go struct field V1.v1.files of type "
     "map[string]nextboot.FileSpec"},
    {R"({"kargs":[]})",
     "ERROR: json: cannot unmarshal array into Go struct field Config.kargs of type "
     "map[string]string"},
    {R"({"kargs":{"a":1}})",
     "ERROR: json: cannot unmarshal number into Go struct field Config.kargs of type string"},
    {R"({"kargs":"a"})",
     "ERROR: json: cannot unmarshal string into Go struct field Config.kargs of type "
     "map[string]string"},
    {R"({"v1":"x"})",
     "ERROR: json: cannot unmarshal string into Go struct field Config.v1 of type nextboot.V1"},
    {R"({"v1":[1]})",
     "ERROR: json: cannot unmarshal array into Go struct field Config.v1 of type nextboot.V1"},
    {R"({"v1":{"chain":5}})",
     "ERROR: json: cannot unmarshal number into Go struct field V1.v1.chain of type string"},
    {R"({"v1":{"chain":["a"]}})",
     "ERROR: json: cannot unmarshal array into Go struct field V1.v1.chain of type string"},
    {R"({"v1":{"vars":[]}})",
     "ERROR: json: cannot unmarshal array into Go struct field V1.v1.vars of type "
     "map[string]interface {}"},
    {R"({"v1":{"vars":true}})",
     "ERROR: json: cannot unmarshal bool into Go struct field V1.v1.vars of type "
     "map[string]interface {}"},
    {R"({"v1":{"env":{"A":true}}})",
     "ERROR: json: cannot unmarshal bool into Go struct field V1.v1.env of type string"},
    {R"({"v1":{"env":{"A":{}}}})",
     "ERROR: json: cannot unmarshal object into Go struct field V1.v1.env of type string"},
    {R"({"v1":{"files":{"a":1}}})",
     "ERROR: json: cannot unmarshal number into Go struct field V1.v1.files of type "
     "nextboot.FileSpec"},
    {R"({"v1":{"files":{"a":{"url":{}}}}})",
     "ERROR: json: cannot unmarshal object into Go struct field V1.v1.files of type string"},
    {R"({"v1":{"files":{"a":"u"}}})",
     "ERROR: json: cannot unmarshal string into Go struct field V1.v1.files of type "
     "nextboot.FileSpec"},
    {R"({"v1":{"commands":{}}})",
     "ERROR: json: cannot unmarshal object into Go struct field V1.v1.commands of type []interface "
     "{}"},
    {R"({"v1":{"commands":"ls"}})",
     "ERROR: json: cannot unmarshal string into Go struct field V1.v1.commands of type []interface "
     "{}"},
    {R"({"v1":{"vars":{"a":[1e400]}}})",
     "ERROR: json: cannot unmarshal number 1e400 into Go struct field V1.v1.vars of type float64"},
    {R"({"v1":{"commands":[-1e400]}})",
     "ERROR: json: cannot unmarshal number -1e400 into Go struct field V1.v1.commands of type "
     "float64"},
    {R"({"kargs":{"a":1e400}})",
     "ERROR: json: cannot unmarshal number into Go struct field Config.kargs of type string"},
    {R"({"kargs":{"a":1},"v1":[]})",
     "ERROR: json: cannot unmarshal number into Go struct field Config.kargs of type string"},
    {R"({"kargs":[],"v1":x})", "ERROR: invalid character 'x' looking for beginning of value"},
    {R"({"kargs":[])", "ERROR: unexpected EOF"},
    {R"({"kargs":[],"v1":{"chain":"\q"}})", "ERROR: invalid character 'q' in string escape code"},
    // syntax
    {R"(x)", "ERROR: invalid character 'x' looking for beginning of value"},
    {"\xff", "ERROR: invalid character 'ÿ' looking for beginning of value"},
    {"\x80", "ERROR: invalid character '\\u0080' looking for beginning of value"},
    {"\xad", "ERROR: invalid character '\\u00ad' looking for beginning of value"},
    {"\x7f", "ERROR: invalid character '\\x7f' looking for beginning of value"},
    {R"(\)", "ERROR: invalid character '\\\\' looking for beginning of value"},
    {R"(')", "ERROR: invalid character '\\'' looking for beginning of value"},
    {"\xef\xbb\xbf{}", "ERROR: invalid character 'ï' looking for beginning of value"},
    {"{\"a\"\xc3\xa9", "ERROR: invalid character 'Ã' after object key"},
    {"{\x01", "ERROR: invalid character '\\x01' looking for beginning of object key string"},
    {R"({"a" 1})", "ERROR: invalid character '1' after object key"},
    {R"({"a":1,})", "ERROR: invalid character '}' looking for beginning of object key string"},
    {R"({,})", "ERROR: invalid character ',' looking for beginning of object key string"},
    {R"({"a":[1,]})", "ERROR: invalid character ']' looking for beginning of value"},
    {R"({"a":[1 2]})", "ERROR: invalid character '2' after array element"},
    {R"({"a":1 "b":2})", "ERROR: invalid character '\"' after object key:value pair"},
    {R"({"a":"\x"})", "ERROR: invalid character 'x' in string escape code"},
    {"{\"a\":\"\x01\"}", "ERROR: invalid character '\\x01' in string literal"},
    {R"({"a":"\u12"})", "ERROR: invalid character '\"' in \\u hexadecimal character escape"},
    {R"({"a":"\u12g0"})", "ERROR: invalid character 'g' in \\u hexadecimal character escape"},
    {R"({"a":01})", "ERROR: invalid character '1' after object key:value pair"},
    {R"({"a":-})", "ERROR: invalid character '}' in numeric literal"},
    {R"({"a":1.})", "ERROR: invalid character '}' after decimal point in numeric literal"},
    {R"({"a":1.e5})", "ERROR: invalid character 'e' after decimal point in numeric literal"},
    {R"({"a":1e})", "ERROR: invalid character '}' in exponent of numeric literal"},
    {R"({"a":+1})", "ERROR: invalid character '+' looking for beginning of value"},
    {R"({"a":tru})", "ERROR: invalid character '}' in literal true (expecting 'e')"},
    {R"({"a":tRue})", "ERROR: invalid character 'R' in literal true (expecting 'r')"},
    {R"({"a":nul)", "ERROR: unexpected EOF"},
    {R"({"a":nil})", "ERROR: invalid character 'i' in literal null (expecting 'u')"},
    {R"({"a":1)", "ERROR: unexpected EOF"},
    {R"({"a":-)", "ERROR: unexpected EOF"},
    {R"({"a":"\u00)", "ERROR: unexpected EOF"},
    {R"({"a":)", "ERROR: unexpected EOF"},

};

TEST(DecodeConfig, Documents) {
  for (const Case& c : kDecodeCases) {
    EXPECT_EQ(decodeText(c.in), c.want) << "input: " << c.in;
    EXPECT_EQ(decodeStream(c.in, 1), c.want) << "one byte at a time: " << c.in;
  }
}

// The three documents show their end by their own last byte; in the third, a brace inside a string
// must not be taken for it. A number wouldn't fit here, since the byte after it is needed to know
// that it has ended.
TEST(DecodeConfig, StopsAtTheEndOfTheFirstValue) {
  const char* docs[] = {R"(  {"v1":{"chain":"a"}})", "null", R"({"kargs":{"a":"}"}})"};
  for (std::string doc : docs) {
    // Step 1 ends a read exactly at the end of the value, step 3 puts that end inside a read (the
    // lengths are 22, 4 and 19), and the largest step offers the whole source at once.
    for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      StepReader r(doc + R"({"v1":{"chain":"second"}})", step, doc.size());
      std::unique_ptr<Config> out;
      EXPECT_FALSE(decodeConfig(r, &out)) << doc;
    }
  }
}

TEST(DecodeConfig, ReaderErrorsPassThroughUnchanged) {
  std::unique_ptr<Config> out;
  // The source is cut where a value is expected, which without a reader error would be "unexpected
  // EOF"; the reader's own text must come out in its place, with no prefix.
  FailingReader cut(R"({"v1":{"chain":)", "context deadline exceeded");
  EXPECT_EQ(decodeConfig(cut, &out).text(), "context deadline exceeded");
  FailingReader empty("", "read /tmp/x: input/output error");
  EXPECT_EQ(decodeConfig(empty, &out).text(), "read /tmp/x: input/output error");
  // Bytes that come with the error are looked at first.
  FailingReader whole(R"({"v1":{"chain":"c"}})", "context deadline exceeded");
  // The value is complete within the bytes that came with the error, so no further read is needed
  // and the error is dropped. ASSERT is used because the lines below follow `out`.
  ASSERT_FALSE(decodeConfig(whole, &out));
  ASSERT_TRUE(out && out->V1);
  EXPECT_EQ(out->V1->Chain, "c");
}

TEST(DecodeConfig, NullDocumentGivesNoRecord) {
  // Starting from a record proves that null replaces it; an output that was empty from the start
  // would pass even if nothing was stored.
  auto out = std::make_unique<Config>();
  ASSERT_FALSE(decodeConfig(" null ", &out));
  EXPECT_EQ(out, nullptr);
}

TEST(DecodeConfig, DecodedValues) {
  std::unique_ptr<Config> out;
  ASSERT_FALSE(decodeConfig(
      R"({"v1":{"vars":{"n":3,"s":"\u0000x","l":[true,null]},"files":{"f":null,"g":{}}}})", &out));
  const V1& b = *out->V1;
  EXPECT_EQ(b.Vars.at("n"), Value(3.0));
  // The length is given because the string starts with a NUL, at which a plain literal would be
  // cut to nothing.
  EXPECT_EQ(b.Vars.at("s"), Value(std::string("\0x", 2)));
  EXPECT_EQ(b.Vars.at("l"), Value(List{true, nullptr}));
  // A null file and {} both have no entries; only the null mark tells `f` from `g`.
  EXPECT_TRUE(b.Files.at("f").null);
  EXPECT_TRUE(b.Files.at("f").empty());
  EXPECT_FALSE(b.Files.at("g").null);
}

// Three objects surround the arrays, so depth - 3 arrays make up the rest: nested(5) is
// {"v1":{"vars":{"a":[[]]}}}. `depth` must be at least 3, or the unsigned subtraction wraps to a
// huge length.
std::string nested(size_t depth) {
  // depth counts every open bracket, the document's own included
  return R"({"v1":{"vars":{"a":)" + std::string(depth - 3, '[') + std::string(depth - 3, ']') +
         "}}}";
}

TEST(DecodeConfig, NestingIsBounded) {
  std::unique_ptr<Config> out;
  ASSERT_FALSE(decodeConfig(nested(10000), &out));
  // The rendering is as deep (its indentation grows with the square of the
  // depth, so a shallower one is checked); decoding it gives the same record.
  ASSERT_FALSE(decodeConfig(nested(2000), &out));
  std::string rendered = out->String();
  std::unique_ptr<Config> again;
  ASSERT_FALSE(decodeConfig(rendered, &again));
  EXPECT_EQ(again->String(), rendered);

  EXPECT_EQ(decodeText(nested(10001)), "ERROR: invalid character '[' exceeded max depth");
  // A top-level array is also of the wrong kind, but that would be reported after the rest was
  // read; the depth error stops the decoder at bracket 10,001 of a million, so it wins.
  EXPECT_EQ(decodeText(std::string(1000000, '[')),
            "ERROR: invalid character '[' exceeded max depth");
  // "x" is not a known member, so this shows that the limit also holds inside members that are
  // dropped. Nothing is closed: without the limit the result would be "unexpected EOF".
  std::string objects = "{";
  for (int i = 0; i < 1000000; ++i) objects += R"("x":{)";
  EXPECT_EQ(decodeStream(objects, 4096), "ERROR: invalid character '{' exceeded max depth");
}

TEST(DecodeConfig, LargeDocumentsDecodeInLinearTime) {
  // Quadratic string building or member insertion would not finish here.
  std::string doc = R"({"v1":{"chain":")" + std::string(32 << 20, 'x') + R"(","vars":{)";
  for (int i = 0; i < 200000; ++i)
    doc += "\"v" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  doc += R"("end":"\u00e9"},"commands":[)";
  // The loop leaves a trailing comma, which the last 0 completes: 100,001 elements in all.
  for (int i = 0; i < 100000; ++i) doc += "0,";
  doc += "0]}}";
  std::unique_ptr<Config> out;
  // Chunks of at most 64 KiB split the 32 MiB chain over at least 512 reads, so a decoder that
  // copied the text gathered so far on each read would show here.
  StepReader r(doc, 1 << 16);
  ASSERT_FALSE(decodeConfig(r, &out));
  EXPECT_EQ(out->V1->Chain.size(), size_t{32} << 20);
  EXPECT_EQ(out->V1->Vars.size(), 200001u);
  EXPECT_EQ(out->V1->Commands.size(), 100001u);
}

// An absent body leaves no trace, while a body that is there but empty is written as {}, so the
// two stay distinct in the text.
TEST(RenderConfig, EmptyRecordAndEmptyBody) {
  Config c;
  EXPECT_EQ(c.String(), "{}");
  c.V1 = std::make_unique<V1>();
  EXPECT_EQ(c.String(), "{\n    \"v1\": {}\n}");
}

// Empty lists and maps inside values are written, unlike empty members of the record or the body,
// which are left out. Members of the record keep a fixed order, while map keys are sorted.
TEST(RenderConfig, LayoutOrderAndEscapes) {
  Config c;
  // Given out of order, the keys come out by bytes: the empty key first, then B (0x42), a (0x61),
  // b (0x62), and é, which starts with 0xC3.
  c.Kargs = {{"b", "2"}, {"a", "1"}, {"B", ""}, {"\xc3\xa9", "x"}, {"", ""}};
  c.V1 = std::make_unique<V1>();
  c.V1->Chain = "http://s/a?x=1&y=<2>";
  c.V1->Vars["t"] = Value(
      "a<b&c \"q\" \\ / \n\r\t\x01\x1f\x7f \xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9 \xff\xc3 "
      "\xed\xa0\x80");
  c.V1->Vars["m"] =
      Value(Map{{"z", Value(List{})}, {"y", Value(Map{})}, {"x", Value(List{1, "s", false})}});
  c.V1->Files["f"] = FileSpec{{"url", "u"}, {"name", "/tmp/n"}};
  // A null spec is written as null and an empty one, `i`, as {}; the decoder keeps the two apart
  // as well, so mixing them up would change the record when it is read back.
  c.V1->Files["g"].null = true;
  c.V1->Files["h"] = FileSpec{{"url", "kept"}};
  c.V1->Files["h"].null = true;  // entries win over the null mark
  c.V1->Files["i"] = FileSpec{};
  c.V1->Env = {{"PATH", "/bin"}};
  c.V1->Commands = {Value("ls"), Value(List{"a", nullptr})};
  EXPECT_EQ(c.String(), R"({
    "kargs": {
        "": "",
        "B": "",
        "a": "1",
        "b": "2",
        "é": "x"
    },
    "v1": {
        "chain": "http://s/a?x=1\u0026y=\u003c2\u003e",
        "vars": {
            "m": {
                "x": [
                    1,
                    "s",
                    false
                ],
                "y": {},
                "z": []
            },
            "t": "a\u003cb\u0026c \"q\" \\ / \n\r\t\u0001\u001f)"
                        "\x7f"
                        R"( \u2028\u2029 é \ufffd\ufffd \ufffd\ufffd\ufffd"
        },
        "files": {
            "f": {
                "name": "/tmp/n",
                "url": "u"
            },
            "g": null,
            "h": {
                "url": "kept"
            },
            "i": {}
        },
        "env": {
            "PATH": "/bin"
        },
        "commands": [
            "ls",
            [
                "a",
                null
            ]
        ]
    }
})");
}

// String() has no separate error result, so the writer's error text takes the place of the whole
// rendering, with nothing of the record in front.
TEST(RenderConfig, NonFiniteNumbersGiveTheWriterError) {
  const double inf = std::numeric_limits<double>::infinity();
  Config c;
  c.V1 = std::make_unique<V1>();
  c.V1->Vars["x"] = Value(std::nan(""));
  EXPECT_EQ(c.String(), "json: unsupported value: NaN");
  c.V1->Vars["x"] = Value(List{Value(Map{{"k", Value(inf)}})});
  EXPECT_EQ(c.String(), "json: unsupported value: +Inf");
  // Otherwise the record would hold two non-finite numbers, and the expected text would depend on
  // which is met first.
  c.V1->Vars.clear();
  c.V1->Commands = {Value(-inf)};
  EXPECT_EQ(c.String(), "json: unsupported value: -Inf");
}

TEST(RenderConfig, RenderingIsBounded) {
  const std::string tooLarge = "json: rendering larger than 67108864 bytes";
  Config c;
  c.V1 = std::make_unique<V1>();
  // The bytes around the chain's text: 16 for the record with an empty body and 25 for the chain
  // line with its breaks and indentation, 41 in all. The count holds as long as the record has no
  // other member.
  const size_t frame = c.String().size() + std::string("\n        \"chain\": \"\"\n    ").size();
  // Exactly at the bound, then one byte past it.
  c.V1->Chain.assign(kMaxRenderBytes - frame, 'x');
  // The bound is inclusive: 67108864 - 41 = 67108823 characters just fill it.
  EXPECT_EQ(c.String().size(), kMaxRenderBytes);
  c.V1->Chain += 'x';
  EXPECT_EQ(c.String(), tooLarge);
  // Escapes count as they are written: a sixth of the bytes, each \u003c.
  c.V1->Chain.assign(kMaxRenderBytes / 6, '<');
  // The division gives 11184810 characters, or 67108860 bytes once escaped. That alone would fit
  // with 4 bytes to spare; the 41 around it pass the bound.
  EXPECT_EQ(c.String(), tooLarge);

  // A few kilobytes nested ten thousand levels deep would take gigabytes.
  Value deep(1.0);
  // With the three brackets around it this makes 9,993 levels, still within the depth that the
  // decoder takes. Each level opens and closes on a line of its own, so indentation alone takes
  // about 4 * 9990 * 9990 bytes.
  for (int i = 0; i < 9990; ++i) {
    Map level;  // moved in: a braced list would copy the levels below
    level.emplace("a", std::move(deep));
    deep = Value(std::move(level));
  }
  // The chain still holds text that is too large by itself and would give the same error, hiding
  // the effect of the nested value.
  c.V1->Chain.clear();
  c.V1->Commands.push_back(std::move(deep));
  EXPECT_EQ(c.String(), tooLarge);
}

}  // namespace
}  // namespace nextboot
