// The engine through its own surface: parse and execute over data of the
// test's own types, seen through ObjectType, and JSON values.
#include "nextboot/template/template.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <string_view>

#include "nextboot/json/value.h"
#include "nextboot/template/value.h"

namespace nextboot::tmpl {
namespace {

using json::List;
using json::Map;
using json::Value;

// A named map of texts, as a caller's struct-like type; nil when `nil`.
struct Pairs {
  std::map<std::string, std::string, std::less<>> m;
  bool nil = false;
};

// Adapts Pairs to ObjectType. The object holds no data itself: each call gets the Pairs through
// `self`, so one instance serves both "p" and "q". The two counters are its only state, and they
// add up over every Pairs it is used for.
class PairsType final : public ObjectType {
 public:
  std::string_view name() const override { return "main.Pairs"; }
  size_t size(const void* self) const override { return pairs(self).m.size(); }
  // A missing key gives an empty TValue, not zero(). The difference shows in the output:
  // `{{.p.none}}` prints "<no value>", while `{{index .p "none"}}` prints nothing.
  TValue member(const void* self, std::string_view key) const override {
    auto it = pairs(self).m.find(key);
    return it == pairs(self).m.end() ? TValue() : TValue::ref(it->second);
  }
  // What `index` yields for an absent key. Its kind matches the members, which are texts, so the
  // result prints as an empty string.
  TValue zero() const override { return TValue::str(""); }
  void forEach(const void* self,
               util::FunctionRef<bool(std::string_view, const TValue&)> fn) const override {
    // Counted before the loop, so a call over an empty or nil Pairs counts as a visit too.
    ++visits;
    for (const auto& [k, v] : pairs(self).m) {
      // Counted before `fn` runs, so the member at which the callback stops is included.
      ++visited;
      if (!fn(k, TValue::ref(v))) return;
    }
  }
  // Nil is a flag apart from the contents: a Pairs with an empty map and `nil` false is empty but
  // not nil. `%v` prints the nil "q" as "map[]", while `%#v` prints "main.Pairs(nil)".
  bool isNil(const void* self) const override { return pairs(self).nil; }

  // How often forEach was called, and how many members it handed out.
  mutable int visits = 0, visited = 0;

 private:
  static const Pairs& pairs(const void* self) { return *static_cast<const Pairs*>(self); }
};

// The data `.`: JSON values by name, and two Pairs, "p" and the nil "q",
// all in interface slots.
struct Root {
  Map json;
  Pairs p, q;
};

// Presents Root as one map whose members come from two places: the JSON map and the fixed names
// "p" and "q". size(), member() and forEach() must agree on that set, so a further fixed member
// has to be added to all three.
class RootType final : public ObjectType {
 public:
  // Keeps a reference, so the PairsType must outlive this object.
  explicit RootType(const PairsType& pairs) : pairs_(pairs) {}
  std::string_view name() const override { return "map[string]interface {}"; }
  // The 2 stands for "p" and "q". With the four JSON members that Engine sets up, `{{len .}}`
  // gives 6.
  size_t size(const void* self) const override { return root(self).json.size() + 2; }
  TValue member(const void* self, std::string_view key) const override {
    const Root& r = root(self);
    // The fixed names are tried first, so a JSON member called "p" or "q" could not be reached
    // here.
    if (key == "p") return TValue::object(pairs_, &r.p, true);
    if (key == "q") return TValue::object(pairs_, &r.q, true);
    auto it = r.json.find(std::string(key));
    return it == r.json.end() ? TValue() : TValue::json(it->second);
  }
  // A nil in an interface slot, unlike the empty string of PairsType: `{{index . "none"}}`
  // therefore prints "<no value>".
  TValue zero() const override {
    TValue nil;
    nil.kind = Kind::Nil;
    nil.iface = true;
    return nil;
  }
  // The JSON members' names all sort before "p".
  void forEach(const void* self,
               util::FunctionRef<bool(std::string_view, const TValue&)> fn) const override {
    const Root& r = root(self);
    for (const auto& [k, v] : r.json) {
      if (!fn(k, TValue::json(v))) return;
    }
    // "q" is offered only if the callback accepted "p", so a stop at "p" ends the walk as a stop
    // in the loop above does.
    if (fn("p", TValue::object(pairs_, &r.p, true))) fn("q", TValue::object(pairs_, &r.q, true));
  }

 private:
  static const Root& root(const void* self) { return *static_cast<const Root*>(self); }
  const PairsType& pairs_;
};

// The fixture: the types, the data and the caller's function, with run() to take a text through
// parse and execute. pairsType is declared before rootType because rootType's initializer binds a
// reference to it. data() hands out pointers into this object, so they hold only while it stays
// alive and in place.
struct Engine {
  PairsType pairsType;
  RootType rootType{pairsType};
  Root root = {
      .json = {{"a", "x"},
               {"n", 1.5},
               {"l", List{"p", 1, nullptr}},
               {"m", Map{{"b", 1}, {"a", "x"}}}},
      .p = {.m = {{"name", "/tmp/f"}, {"url", "u"}}},
      .q = {.m = {}, .nil = true},
  };
  // One function of the caller's: ASCII upper case.
  const StringFunc funcs[1] = {{"up", [](const std::string& s) {
                                  std::string r = s;
                                  for (char& c : r) c = static_cast<char>(std::toupper(c));
                                  return r;
                                }}};

  Data data() const { return {&rootType, &root}; }

  // The output, or the error's text.
  std::string run(std::string_view text, const Data& d, const ExecLimits& limits = {}) {
    // A new tree for each run, so definitions from one text cannot leak into the next.
    Tree tree;
    // The name must be given here as well as in `funcs`: the parse checks names, and the execution
    // finds the function to call.
    if (Error err = parse("t", text, {"up"}, &tree)) return err.text();
    std::string out;
    Error err = execute(tree, d, funcs, &out, limits);
    // On an error the partial output is dropped, so a case compares against either the whole
    // output or the error text.
    return err ? err.text() : out;
  }
  std::string run(std::string_view text) { return run(text, data()); }
};

struct Case {
  const char* text;
  const char* want;  // the output, or the error's text
};

// EXPECT rather than ASSERT, so one failing case does not hide those after it. The template text
// is printed to tell them apart.
void check(Engine& e, std::initializer_list<Case> cases) {
  for (const Case& k : cases) EXPECT_EQ(e.run(k.text), k.want) << k.text;
}

// Covers what the engine asks of an ObjectType: printing, lookup, type names, length, nil
// comparison, truth, range and with. In the last case `with .p` moves `.` to the Pairs and prints
// "u", the nil "q" takes the else branch and prints "none", and `$` still reaches the root inside
// the template for the final "u".
TEST(TemplateTest, DataThroughObjectType) {
  Engine e;
  check(e,
        {
            {.text = "{{.a}} {{.n}} {{.l}} {{.m}} {{.p}} {{.q}}",
             .want = "x 1.5 [p 1 <nil>] map[a:x b:1] map[name:/tmp/f url:u] map[]"},
            {.text = "{{.none}}|{{.p.none}}|{{.q.url}}|{{index .p \"none\"}}|{{index . "
                     "\"none\"}}|{{.none.x}}",
             .want = "<no value>|<no value>|<no value>||<no value>|<no value>"},
            {.text = "{{printf \"%T|%T|%T|%T\" . .p .q .l}}",
             .want = "map[string]interface {}|main.Pairs|main.Pairs|[]interface {}"},
            {.text = "{{printf \"%#v|%#v|%v|%+v\" .p .q .q .p}}",
             .want = "main.Pairs{\"name\":\"/tmp/f\", \"url\":\"u\"}|main.Pairs(nil)|map[]|"
                     "map[name:/tmp/f url:u]"},
            {.text = "{{len .p}} {{len .q}} {{len .}}", .want = "2 0 6"},
            {.text = "{{eq .q nil}} {{eq .p nil}} {{ne .p .q}} {{if .q}}t{{else}}f{{end}} "
                     "{{if .p}}t{{end}} {{not .q}}",
             .want = "true false true f t true"},
            {.text = "{{range $k, $v := .p}}{{$k}}={{$v}};{{end}}", .want = "name=/tmp/f;url=u;"},
            {.text = "{{range $k, $v := .}}{{$k}}:{{$v}},{{end}}",
             .want = "a:x,l:[p 1 <nil>],m:map[a:x b:1],n:1.5,p:map[name:/tmp/f url:u],q:map[],"},
            {.text = "{{range .p}}{{continue}}{{end}}x", .want = "x"},
            {.text = "{{with .p}}{{.url}}{{end}}{{with .q}}x{{else}}none{{end}}{{with "
                     "$.p.url}}{{.}}{{end}}",
             .want = "unoneu"},
        });
}

// range stops asking for members once the body breaks out.
TEST(TemplateTest, RangeStopsAtBreak) {
  Engine e;
  EXPECT_EQ(e.run("{{range .p}}{{.}}{{break}}{{end}}|{{range .q}}x{{else}}empty{{end}}"),
            "/tmp/f|empty");
  // One visit for `.p` and one for `.q`: range calls forEach even for the nil Pairs before it
  // takes the else branch.
  EXPECT_EQ(e.pairsType.visits, 2);
  // `.p` has two members, but the break comes after the first, "name", and `.q` has none to hand
  // out.
  EXPECT_EQ(e.pairsType.visited, 1);
}

// In the second case `template "d"` without an argument runs with no value as `.`, hence "<<no
// value>>". In the third, the null element prints "<no value>" as an action's result, although the
// same null inside a printed list, or passed to print, reads "<nil>".
TEST(TemplateTest, LanguageOverJson) {
  Engine e;
  check(e, {
               {.text = "{{up .a}} {{.a | up}} {{up (index .p \"url\")}}", .want = "X X U"},
               {.text = "{{define \"d\"}}<{{.}}>{{end}}{{template \"d\" .a}}{{block \"b\" "
                        ".n}}[{{.}}]{{end}}{{template \"d\"}}",
                .want = "<x>[1.5]<<no value>>"},
               {.text = "{{$x := .l}}{{range $i, $e := $x}}{{$i}}{{$e}}{{end}}{{$x = .a}}{{$x}}",
                .want = "0p112<no value>x"},
               {.text = "{{slice .a 0 1}} {{html \"<&>\"}} {{js \"'\"}} {{urlquery \"a b\"}} "
                        "{{print 1 \"a\" nil}} {{println 2}}",
                .want = "x &lt;&amp;&gt; \\' a+b 1a<nil> 2\n"},
           });
}

// Errors name the template ("t"), its line and column, and the action.
TEST(TemplateTest, Errors) {
  Engine e;
  check(e, {
               {.text = "{{up}}",
                .want = "template: t:1:2: executing \"t\" at <up>: wrong number of args for up: "
                        "want 1 got 0"},
               {.text = "{{up .n}}",
                .want = "template: t:1:5: executing \"t\" at <.n>: wrong type for value; expected "
                        "string; got float64"},
               {.text = "{{up .q}}",
                .want = "template: t:1:5: executing \"t\" at <.q>: wrong type for value; expected "
                        "string; got main.Pairs"},
               {.text = "{{.p.url.x}}",
                .want = "template: t:1:4: executing \"t\" at <.p.url.x>: can't evaluate field x in "
                        "type string"},
               {.text = "{{slice .p 1}}",
                .want = "template: t:1:2: executing \"t\" at <slice .p 1>: error calling slice: "
                        "can't slice item of type main.Pairs"},
               {.text = "{{.a.b}}",
                .want = "template: t:1:4: executing \"t\" at <.a.b>: can't evaluate field b in "
                        "type interface {}"},
               {.text = "{{index .l 5}}",
                .want = "template: t:1:2: executing \"t\" at <index .l 5>: error calling index: "
                        "index out of range: 5"},
               {.text = "{{.p 1}}",
                .want = "template: t:1:2: executing \"t\" at <.p>: p is not a method but has "
                        "arguments"},
               {.text = "{{template \"nosuch\"}}",
                .want = "template: t:1:11: executing \"t\" at <{{template \"nosuch\"}}>: template "
                        "\"nosuch\" not defined"},
               {.text = "{{nosuch}}", .want = "template: t:1: function \"nosuch\" not defined"},
               {.text = "{{if}}{{end}}", .want = "template: t:1: missing value for if"},
               {.text = "a\n{{.a", .want = "template: t:2: unclosed action"},
           });
}

// A function is callable only when the parse was told its name.
TEST(TemplateTest, FunctionsNamedAtParse) {
  Tree tree;
  // The empty list makes the parse itself fail, so execute is not needed to see the error.
  Error err = parse("page", "{{up \"a\"}}", {}, &tree);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "template: page:1: function \"up\" not defined");
}

// Without data, `.` is nothing: fields of it give no value.
TEST(TemplateTest, NoData) {
  // An empty Data has a null type. The missing value prints as "<no value>" from an action but as
  // "<nil>" through printf, and looking up a field of a missing field is no error.
  Engine e;
  EXPECT_EQ(e.run("{{.}}|{{.x}}|{{.x.y}}|{{len \"ab\"}}", {}),
            "<no value>|<no value>|<no value>|2");
  EXPECT_EQ(e.run("{{printf \"%T %v\" . .}}", {}), "<nil> <nil>");
}

// A tree runs as often as asked, and is parsed anew after clear().
TEST(TemplateTest, TreeReuse) {
  Engine e;
  Tree tree;
  ASSERT_FALSE(parse("t", "{{define \"d\"}}{{.a}}{{end}}{{template \"d\" .}}", {}, &tree));
  for (int i = 0; i < 2; ++i) {
    // Starts with text in it to show that execute appends and leaves what was there.
    std::string out = "kept:";
    ASSERT_FALSE(execute(tree, e.data(), {}, &out));
    EXPECT_EQ(out, "kept:x");
  }
  // Drops the nodes and the definition of "d". The next text defines nothing, so an empty `defs`
  // afterwards shows that nothing was carried over.
  tree.clear();
  ASSERT_FALSE(parse("u", "{{.n}}", {}, &tree));
  EXPECT_TRUE(tree.defs.empty());
  std::string out;
  ASSERT_FALSE(execute(tree, e.data(), {}, &out));
  EXPECT_EQ(out, "1.5");
}

// Each of the limits ends the run with its own error at the action running.
TEST(TemplateTest, Limits) {
  Engine e;
  // 64 elements are enough to pass each limit below. The nested range would write 64 * 64 = 4096
  // bytes against a limit of 100. The doubling makes texts of 4, 8, 16 and so on up to 512 bytes,
  // which total 1020 at the eighth call, against a limit of 1000.
  e.root.json["many"] = List(64, Value("ab"));
  const struct {
    const char* text;
    ExecLimits limits;
    const char* want;
  } cases[] = {
      {.text = "{{range .many}}{{range $.many}}x{{end}}{{end}}",
       .limits = {.maxBytes = 100},
       .want = "template: t:1:31: executing \"t\" at <x>: exceeded maximum template output (100 "
               "bytes)"},
      {.text = "{{$x := \"ab\"}}{{range .many}}{{$x = printf \"%s%s\" $x $x}}{{end}}",
       .limits = {.maxMade = 1000},
       .want = "template: t:1:36: executing \"t\" at <printf \"%s%s\" $x $x>: exceeded maximum "
               "text made by functions (1000 bytes)"},
      {.text = "{{range .many}}x{{end}}",
       .limits = {.maxSteps = 5},
       .want = "template: t:1:15: executing \"t\" at <x>: exceeded maximum template steps (5)"},
  };
  // Each case lowers one limit and leaves the others at their defaults, so the error can be traced
  // to that limit.
  for (const auto& k : cases) EXPECT_EQ(e.run(k.text, e.data(), k.limits), k.want) << k.text;
}

}  // namespace
}  // namespace nextboot::tmpl
