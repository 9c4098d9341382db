/*
 * Checks the evaluation methods of Config together with the value texts they report. The
 * evaluation tests build a configuration with makeConfig, fill in parts of V1, run an evaluate
 * method and compare the error text or what is left in V1. The expectations pin down the template
 * scopes, how many times a text is rendered, and the state left behind after a failure.
 */
#include "nextboot/evaluate/evaluate.h"

#include "nextboot/template/text_form.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "nextboot/v1.h"

namespace nextboot {

// GoogleTest calls this when an expectation on a Value fails, so the message shows the literal
// rather than a byte dump.
void PrintTo(const Value& v, std::ostream* os) { *os << literalSyntax(v); }

namespace {

using Words = std::vector<std::string>;

// `spaced` holds a quoted blank that matters only to the word splitter, while `open` and `inner`
// hold template text that takes effect only if a word is rendered again. V1 has to be allocated,
// since the tests write through it.
Config makeConfig() {
  Config c;
  c.Kargs = {{"k", "v"}, {"spaced", "a 'b c'"}, {"open", "{{oops"}, {"inner", "{{.vars.a}}"}};
  c.V1 = std::make_unique<V1>();
  return c;
}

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
    // Wraps the value in a list and then a map, kDepth - 1 times, moving it at each step; the
    // innermost list holds a null.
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
  // Two openings for each wrapping, the innermost list, then two closing braces for each wrapping,
  // matching the loop in deep().
  for (int i = 1; i < kDepth; ++i) literal += "map[string]interface {}{\"k\":[]interface {}{";
  literal += "[]interface {}{interface {}(nil)}";
  for (int i = 1; i < kDepth; ++i) literal += "}}";
  EXPECT_EQ(literalSyntax(v), literal);

  Config c = makeConfig();
  c.V1->Vars.emplace("deep", deep());
  EXPECT_EQ(c.evaluateVars().text(), "Unsupported type: map[string]interface {} " + literal);
  // A deep list is joined in the default text form.
  List wrapped;
  // With a single element no separator is added, so the joined text is exactly the element's
  // default text.
  wrapped.push_back(deep());
  c.V1->Vars.clear();
  c.V1->Vars.emplace("deep", Value(std::move(wrapped)));
  ASSERT_FALSE(c.evaluateVars());
  EXPECT_EQ(c.V1->Vars["deep"].asString(), defaultText(v));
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
  Config c = makeConfig();
  // While variables render, other variables are out of scope, so `other` yields "<no value>"
  // whichever entry is taken first. An unknown kargs name yields nothing, hence "xv".
  c.V1->Vars = {{"list", List{"-v", 3, true}},
                {"empty", List{}},
                {"karg", "x{{kargs \"k\"}}{{kargs \"nosuch\"}}"},
                {"other", "{{.vars.list}}"},
                {"plain", "a b"}};
  ASSERT_FALSE(c.evaluateVars());
  const std::map<std::string, Value> want = {{"list", "-v 3 true"},
                                             {"empty", ""},
                                             {"karg", "xv"},
                                             {"other", "<no value>"},
                                             {"plain", "a b"}};
  EXPECT_EQ(c.V1->Vars, want);
}

TEST(Evaluate, VarErrors) {
  struct Case {
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {Value(5), "Unsupported type: float64 5"},
      {Value(), "Unsupported type: <nil> <nil>"},
      {Value(true), "Unsupported type: bool true"},
      {Value(Map{{"a", 1}}),
       "Unsupported type: map[string]interface {} map[string]interface {}{\"a\":1}"},
      {Value("{{"), "template: tmpl:1: unclosed action"},
      {Value(List{"{{nosuch}}"}), "template: tmpl:1: function \"nosuch\" not defined"},
  };
  for (const Case& tc : cases) {
    Config c = makeConfig();
    // Variables are taken in no fixed order: "a" is either already
    // rewritten when the fault stops the evaluation, or not touched yet.
    c.V1->Vars = {{"a", List{"x", 1}}, {"z", tc.v}};
    EXPECT_EQ(c.evaluateVars().text(), tc.want);
    const Value& a = c.V1->Vars["a"];
    EXPECT_TRUE(a == Value("x 1") || a == Value(List{"x", 1})) << tc.want;
  }
  // A list is joined before it is rendered, and keeps the joined text.
  Config c = makeConfig();
  c.V1->Vars = {{"z", List{"{{", 1}}};
  EXPECT_EQ(c.evaluateVars().text(), "template: tmpl:1: unclosed action");
  EXPECT_EQ(c.V1->Vars["z"], Value("{{ 1"));
}

TEST(Evaluate, Env) {
  Config c = makeConfig();
  c.V1->Vars = {{"a", "A"}};
  c.V1->Files = {{"f", FileSpec{{"url", "http://h/f"}, {"name", "/tmp/f-1"}}}};
  // Only values are templates: the name {{.vars.a}} stays as written. A missing file or variable
  // key gives "<no value>".
  c.V1->Env = {{"FILE", "{{.files.f.name}}"},
               {"MIX", "{{.vars.a}}:{{kargs \"k\"}}:{{.files.f.nosuch}}:{{.vars.nosuch}}"},
               {"{{.vars.a}}", "x"}};
  ASSERT_FALSE(c.evaluateEnv());
  const StringMap want = {
      {"FILE", "/tmp/f-1"}, {"MIX", "A:v:<no value>:<no value>"}, {"{{.vars.a}}", "x"}};
  EXPECT_EQ(c.V1->Env, want);

  c.V1->Env = {{"BAD", "{{kargs}}"}};
  EXPECT_EQ(c.evaluateEnv().text(),
            "template: tmpl:1:2: executing \"tmpl\" at <kargs>: wrong number of args for kargs: "
            "want 1 got 0");
  // A failed rendering leaves the stored text as it was.
  EXPECT_EQ(c.V1->Env["BAD"], "{{kargs}}");
}

TEST(Evaluate, Commands) {
  Config c = makeConfig();
  c.V1->Vars = {{"a", "A"}};
  // Text entries are rendered, split, and rendered again word by word; list entries are rendered
  // once. So `inner` ends as "A" in the text entry but stays "{{.vars.a}}" in the list, and
  // `spaced` makes two words, "a" and "b c", in the text entry but a single word in the list.
  c.V1->Commands = {
      "ls -l /",
      "a 'b c' # note",
      " \n # only a comment",
      "echo {{kargs \"spaced\"}} {{.vars.a}}",
      List{"echo", "{{kargs \"spaced\"}}", 1000000, 10, 0.5, true, nullptr, List{1, "x"}},
      "echo {{kargs \"inner\"}}",  // the rendered word is rendered again
      List{"echo", "{{kargs \"inner\"}}"},
      List{"echo", "{{kargs \"open\"}}"},
      5,
      nullptr,
      Map{{"a", "b"}},
      List{},
      "echo \xff",
      List{"echo", "\xff"},
  };
  ASSERT_FALSE(c.evaluateCommands());
  // The invalid byte becomes U+FFFD only in the text entry, since the splitter decodes characters
  // and list words never pass through it.
  const std::vector<Value> want = {
      List{"ls", "-l", "/"},
      List{"a", "b c"},
      List{},
      List{"echo", "a", "b c", "A"},
      List{"echo", "a 'b c'", "1e+06", "10", "0.5", "true", "<nil>", "[1 x]"},
      List{"echo", "A"},
      List{"echo", "{{.vars.a}}"},
      List{"echo", "{{oops"},
      5,
      nullptr,
      Map{{"a", "b"}},
      List{},
      List{"echo", "\xef\xbf\xbd"},
      List{"echo", "\xff"},
  };
  ASSERT_EQ(c.V1->Commands.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Compared as words, 5, null and an empty list all look alike; the comparison of values below
    // tells them apart.
    EXPECT_EQ(interfaceToStringArray(c.V1->Commands[i]), interfaceToStringArray(want[i])) << i;
    EXPECT_EQ(c.V1->Commands[i], want[i]) << i;
  }
}

TEST(Evaluate, CommandErrors) {
  struct Case {
    Value bad;
    std::string want;
  };
  const Case cases[] = {
      {"echo \"unclosed", "EOF found when expecting closing quote"},
      {"echo 'unclosed", "EOF found when expecting closing quote"},
      {"echo \\", "EOF found after escape character"},
      {"echo {{", "template: tmpl:1: unclosed action"},
      // The inserted "{{oops" survives the first rendering and fails the second.
      {"echo {{kargs \"open\"}}", "template: tmpl:1: function \"oops\" not defined"},
      {List{"echo", "{{nosuch}}"}, "template: tmpl:1: function \"nosuch\" not defined"},
  };
  for (const Case& tc : cases) {
    Config c = makeConfig();
    c.V1->Commands = {"true 1", tc.bad, "false 2", List{"x", 3}};
    EXPECT_EQ(c.evaluateCommands().text(), tc.want);
    // Entries before the fault are already word lists.
    EXPECT_EQ(c.V1->Commands[0], Value(List{"true", "1"})) << tc.want;
    // The number 3 would be the text "3" had the second pass come this far, so this shows that
    // evaluation stopped at the fault.
    EXPECT_EQ(c.V1->Commands[3], Value(List{"x", 3})) << tc.want;
  }
}

}  // namespace
}  // namespace nextboot
