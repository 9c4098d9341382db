#include "nextboot/evaluate/evaluate.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "nextboot/base/string_map.h"
#include "nextboot/template/text_form.h"

namespace nextboot::json {

void PrintTo(const Value& v, std::ostream* os) { *os << evaluate::literalSyntax(v); }

}  // namespace nextboot::json

namespace nextboot::evaluate {
namespace {

using json::List;
using json::Map;
using json::Value;
using Words = std::vector<std::string>;

// A rendering that shows what it was given and how often: it appends "+"
// to the text, and fails on a text holding "!" with "bad: TEXT". Every
// text it saw is kept in `seen`.
struct Marking {
  std::vector<std::string> seen;
  RenderFn fn() {
    return [this](std::string_view text, std::string* out) -> Error {
      seen.emplace_back(text);
      if (text.find('!') != std::string_view::npos) return Error("bad: " + std::string(text));
      *out = std::string(text) + "+";
      return {};
    };
  }
};

// Map entries are expected in key order whatever order they are given in: `b` is listed first
// below but prints after `a`.
TEST(Evaluate, UnsupportedTypeText) {
  struct Case {
    Value v;
    std::string type, literal;
  };
  const Case cases[] = {
      {Value(5), "float64", "5"},
      {Value(1e21), "float64", "1e+21"},
      {Value(0.1), "float64", "0.1"},
      {Value(123456789), "float64", "1.23456789e+08"},
      {Value(true), "bool", "true"},
      {Value(false), "bool", "false"},
      {Value(), "<nil>", "<nil>"},
      {Value("s\"q"), "string", "\"s\\\"q\""},
      {Value(List{}), "[]interface {}", "[]interface {}{}"},
      {Value(Map{}), "map[string]interface {}", "map[string]interface {}{}"},
      {Value(Map{{"b", Map{{"c", List{1, "x", nullptr}}}}, {"a", true}}), "map[string]interface {}",
       "map[string]interface {}{\"a\":true, \"b\":map[string]interface {}{\"c\":[]interface {}{1, "
       "\"x\", "
       "interface {}(nil)}}}"},
      {Value(List{Map{{"a b", 1e6}}, List{}}), "[]interface {}",
       "[]interface {}{map[string]interface {}{\"a b\":1e+06}, []interface {}{}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(typeName(c.v), c.type) << c.literal;
    EXPECT_EQ(literalSyntax(c.v), c.literal);
  }
}

TEST(Evaluate, DeepVariablesAreReportedWithoutExhaustingTheStack) {
  // As deep as the JSON reader takes a document.
  static constexpr int kDepth = 10000;
  // Built without copies (an initializer list would copy each level).
  auto deep = [] {
    Value v = List{nullptr};
    for (int i = 1; i < kDepth; ++i) {
      List l;
      l.push_back(std::move(v));
      Map m;
      m.emplace("k", Value(std::move(l)));
      v = Value(std::move(m));
    }
    return v;
  };
  const Value v = deep();
  std::string literal;
  for (int i = 1; i < kDepth; ++i) literal += "map[string]interface {}{\"k\":[]interface {}{";
  literal += "[]interface {}{interface {}(nil)}";
  for (int i = 1; i < kDepth; ++i) literal += "}}";
  EXPECT_EQ(literalSyntax(v), literal);

  Marking render;
  std::map<std::string, Value> vars;
  vars.emplace("deep", deep());
  EXPECT_EQ(renderVars(vars, render.fn()).text(),
            "Unsupported type: map[string]interface {} " + literal);
  // A deep list is joined in the default text form.
  List wrapped;
  wrapped.push_back(deep());
  vars.clear();
  vars.emplace("deep", Value(std::move(wrapped)));
  ASSERT_FALSE(renderVars(vars, render.fn()));
  EXPECT_EQ(vars["deep"].asString(), tmpl::defaultText(v) + "+");
}

TEST(Evaluate, StringArrays) {
  EXPECT_EQ(interfaceToStringArray(Value(List{"a", 10, 1000000, 0.5, true, nullptr, List{1, "x"},
                                              Map{{"b", 1}, {"a", "x"}}})),
            (Words{"a", "10", "1e+06", "0.5", "true", "<nil>", "[1 x]", "map[a:x b:1]"}));
  // A string is not split here: "ls -l" gives no words, just as null, a number, a map and an empty
  // list do.
  for (const Value& v :
       {Value(), Value("ls -l"), Value(3), Value(Map{{"a", "b"}}), Value(List{})}) {
    EXPECT_TRUE(interfaceToStringArray(v).empty()) << literalSyntax(v);
  }
  EXPECT_EQ(Value(stringToInterfaceArray({"a", ""})), Value(List{"a", ""}));
}

TEST(Evaluate, Vars) {
  Marking render;
  std::map<std::string, Value> vars = {
      {"list", List{"-v", 3, true, nullptr, List{1, "x"}}},
      {"empty", List{}},
      {"text", "a b"},
      {"blank", ""},
  };
  ASSERT_FALSE(renderVars(vars, render.fn()));
  const std::map<std::string, Value> want = {
      {"list", "-v 3 true <nil> [1 x]+"}, {"empty", "+"}, {"text", "a b+"}, {"blank", "+"}};
  EXPECT_EQ(vars, want);
  EXPECT_EQ(render.seen.size(), 4u);
}

TEST(Evaluate, VarErrors) {
  const struct {
    Value v;
    std::string want;
  } cases[] = {
      {Value(5), "Unsupported type: float64 5"},
      {Value(), "Unsupported type: <nil> <nil>"},
      {Value(false), "Unsupported type: bool false"},
      {Value(Map{{"a", List{1, nullptr}}}),
       "Unsupported type: map[string]interface {} map[string]interface {}{\"a\":[]interface "
       "{}{1, interface {}(nil)}}"},
      // The rendering's error comes back as it is.
      {Value("x!"), "bad: x!"},
      {Value(List{"x!", 1}), "bad: x! 1"},
  };
  for (const auto& tc : cases) {
    Marking render;
    std::map<std::string, Value> vars = {{"z", tc.v}};
    EXPECT_EQ(renderVars(vars, render.fn()).text(), tc.want);
  }
  // A list is joined before it is rendered, and keeps the joined text when
  // the rendering fails.
  Marking render;
  std::map<std::string, Value> vars = {{"z", List{"!", 1}}};
  EXPECT_EQ(renderVars(vars, render.fn()).text(), "bad: ! 1");
  EXPECT_EQ(vars["z"], Value("! 1"));
}

TEST(Evaluate, Env) {
  Marking render;
  StringMap env = {{"A", "x"}, {"B", ""}, {"{{k}}", "y"}};
  ASSERT_FALSE(renderEnv(env, render.fn()));
  // Values are rendered, names are not.
  EXPECT_EQ(env, (StringMap{{"A", "x+"}, {"B", "+"}, {"{{k}}", "y+"}}));

  env = {{"BAD", "v!"}};
  EXPECT_EQ(renderEnv(env, render.fn()).text(), "bad: v!");
  EXPECT_EQ(env["BAD"], "v!");
}

TEST(Evaluate, Commands) {
  Marking render;
  std::vector<Value> commands = {
      "ls -l",
      "a 'b c' # note",
      " \n # only a comment",
      List{"echo", 1000000, 0.5, true, nullptr, List{1, "x"}},
      5,
      nullptr,
      Map{{"a", "b"}},
      List{},
  };
  ASSERT_FALSE(renderCommands(commands, render.fn()));
  // A text is rendered, split, and each of its words rendered once more
  // with the words of the lists.
  const std::vector<Value> want = {
      List{"ls+", "-l++"},
      List{"a+", "b c+"},
      List{},
      List{"echo+", "1e+06+", "0.5+", "true+", "<nil>+", "[1 x]+"},
      5,
      nullptr,
      Map{{"a", "b"}},
      List{},
  };
  EXPECT_EQ(commands, want);
  EXPECT_EQ(render.seen, (Words{"ls -l", "a 'b c' # note", " \n # only a comment", "ls", "-l+", "a",
                                "b c", "echo", "1e+06", "0.5", "true", "<nil>", "[1 x]"}));
}

TEST(Evaluate, CommandErrors) {
  const struct {
    Value bad;
    std::string want;
  } cases[] = {
      // The splitter's errors, of the rendered text ("echo 'unclosed+").
      {"echo \"unclosed", "EOF found when expecting closing quote"},
      {"echo 'unclosed", "EOF found when expecting closing quote"},
      {"echo !", "bad: echo !"},
      {List{"echo", "!"}, "bad: !"},
  };
  for (const auto& tc : cases) {
    Marking render;
    std::vector<Value> commands = {"true 1", tc.bad, "false 2", List{"x", 3}};
    EXPECT_EQ(renderCommands(commands, render.fn()).text(), tc.want);
    // Texts before the fault are already word lists; the words of the
    // lists after it are not rendered yet.
    EXPECT_TRUE(commands[0].isList()) << tc.want;
    EXPECT_EQ(commands[3], Value(List{"x", 3})) << tc.want;
  }
}

}  // namespace
}  // namespace nextboot::evaluate
