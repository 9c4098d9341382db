/*
 * Checks how templates render over a configuration, and how a record's variables, environment and
 * commands are evaluated with them. Tables of Case hold the plain examples: check() renders their
 * rows through Config::evaluateAsTemplate over one fixture() and compares the output or the exact
 * error text. What a table can't hold is built in code: generated texts with thousands of nested
 * actions, child processes with little memory, and direct calls of tmpl::parse and then
 * tmpl::execute with bounds of their own. The RecordEvaluate tests start from evaluationConfig(),
 * fill in the body and look at what evaluateVars, evaluateEnv or evaluateCommands left in it.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "nextboot/evaluate/evaluate.h"
#include "nextboot/template/template.h"
#include "nextboot/v1.h"
#include "nextboot/v1_template.h"
#include "tests/testutil.h"

namespace nextboot {
namespace json {

// GoogleTest finds this overload through the namespace of its argument, so it has to stand beside
// Value and outside the unnamed namespace. Without it a failed comparison of two values would not
// show them in their literal syntax.
void PrintTo(const Value& v, std::ostream* os) { *os << evaluate::literalSyntax(v); }

}  // namespace json

namespace {

// What the client's commands and environment see: the variables and the
// files.
constexpr TemplateScope kAll = kScopeVars | kScopeFiles;

// The configuration every case renders against.
Config fixture() {
  Config c;
  // The value with a space shows that `kargs` hands back the text as it stands, without splitting
  // or quoting it. The name "none", which the tables look up as a missing parameter, must stay out
  // of this map.
  c.Kargs = {{"k", "v"}, {"sp", "a b"}};
  c.V1 = std::make_unique<V1>();
  // One variable for each kind of value that the tables tell apart: text, null, a fraction, a
  // mixed list, a map and the empty string. The map is written with "b" before "a", while the
  // expected texts print "a" first, so they also show that keys come out sorted. Rows that print
  // `{{.}}` or `{{.vars}}` spell out the whole set, so a variable added here changes their
  // expected text.
  c.V1->Vars = {{"a", "x"},
                {"n", Value()},
                {"num", 1.5},
                {"l", List{"p", 1, Value()}},
                {"m", Map{{"b", 1}, {"a", "x"}}},
                {"e", ""}};
  FileSpec g;
  // A null spec is not the same as a missing one: it prints as map[], has length 0 and appears
  // when `.files` is ranged over. It still counts as false in `if`, equals nil, and gives <no
  // value> for its fields.
  g.null = true;
  // "f" is given with "url" before "name", yet prints as map[name:/tmp/f url:u], because the keys
  // of a spec are sorted in the output too.
  c.V1->Files = {{"f", FileSpec{{"url", "u"}, {"name", "/tmp/f"}}}, {"g", g}};
  return c;
}

// A text rendered over fixture(): it gives `want`, or fails with `error`
// and leaves no output.
struct Case {
  // A C string, so a row can't hold a NUL byte: the text would end there. Other bytes, valid UTF-8
  // or not, pass through as written.
  const char* text;
  // A row sets either this or `error`. With neither set, check() would take the row for a success
  // and compare the output with a null pointer.
  const char* want = nullptr;
  // The whole error text, compared byte for byte, with its line and, for faults met while running,
  // its column. Being non-null is what makes check() expect a failure.
  const char* error = nullptr;
  // Rows that leave this out see both variables and files; kScope0 and kScope1 set it in order to
  // see less.
  TemplateScope scope = kAll;
};

// The length is deduced from the array, so a table needs neither a count nor an end marker and
// grows by adding a row.
template <size_t N>
void check(const Case (&cases)[N]) {
  // One configuration serves the whole table. Rendering must therefore leave it unchanged, or a
  // row would influence the rows after it.
  Config c = fixture();
  for (const Case& k : cases) {
    // Starting from text that no row expects shows two things at once: a success replaces the old
    // content instead of appending to it, and a failure clears it.
    std::string out = "stale";
    Error err = c.evaluateAsTemplate(k.text, k.scope, &out);
    // The checks are EXPECT and not ASSERT, so one bad row doesn't hide the rest; the template
    // text is added to the message because the line number is the same for all rows.
    if (k.error) {
      EXPECT_TRUE(err) << k.text;
      EXPECT_EQ(err.text(), k.error) << k.text;
      EXPECT_EQ(out, "") << k.text;
    } else {
      EXPECT_FALSE(err) << k.text << ": " << err.text();
      EXPECT_EQ(out, k.want) << k.text;
    }
  }
}

// Text outside actions, and what the delimiters and trim markers do to it. A byte that is not
// UTF-8 survives in plain text and in a backquoted string, but becomes U+FFFD in a double-quoted
// one: \377 turns into \357\277\275 while \376 stays. A dash trims only when white space separates
// it from the content: `{{-3}}` is the number -3, `{{- 3}}` is a trim marker and the number 3. In
// `{{23 -}} < {{- 45}}` the spaces on both sides of "<" go, which gives 23<45.
const Case kText[] = {
    {.text = "a\377b{{\"\377\"}}{{`\376`}}", .want = "a\377b\357\277\275\376"},
    {.text = "", .want = ""},
    {.text = "plain/url?x=1", .want = "plain/url?x=1"},
    {.text = "a }} b", .want = "a }} b"},
    {.text = "{{\"{{\"}}", .want = "{{"},
    {.text = "{{`}}`}}", .want = "}}"},
    {.text = "x{{/* note */}}y", .want = "xy"},
    {.text = "{{/* a\nb */}}c", .want = "c"},
    {.text = "{{23 -}} < {{- 45}}", .want = "23<45"},
    {.text = "a  \n{{- .vars.a -}}\n  b", .want = "axb"},
    {.text = "x {{- /* c */ -}} y", .want = "xy"},
    {.text = "{{-3}}", .want = "-3"},
    {.text = "{{- 3}}", .want = "3"},
    {.text = "a\t{{-\t.vars.a\t-}}\tb", .want = "axb"},
};

// Looking up what is not there is no error, at whatever depth: `{{.nokey.x.y}}` gives <no value>.
// A null prints as <no value> when it is the whole result of an action but as <nil> inside a
// printed list or map. The last row reads a field of a null through a variable and gets <no
// value>; the same read written as `{{.vars.n.y}}` is an error, listed in kExecErrors. Code that
// handles field access has to keep the two apart.
const Case kData[] = {
    {.text =
         "{{.vars.a}}|{{.vars.none}}|{{.nokey}}|{{.nokey.x.y}}|{{.vars.none.y}}|{{.files.h.url}}",
     .want = "x|<no value>|<no value>|<no value>|<no value>|<no value>"},
    {.text = "{{.files.f.name}} {{.files.f.url}} {{.files.f.sha256}} {{.files.f}}",
     .want = "/tmp/f u <no value> map[name:/tmp/f url:u]"},
    {.text = "{{.files.g}}|{{.files.g.url}}|{{.vars.n}}", .want = "map[]|<no value>|<no value>"},
    {.text = "{{.vars}}", .want = "map[a:x e: l:[p 1 <nil>] m:map[a:x b:1] n:<nil> num:1.5]"},
    {.text = "{{.}}",
     .want = "map[files:map[f:map[name:/tmp/f url:u] g:map[]] vars:map[a:x e: l:[p 1 <nil>] "
             "m:map[a:x b:1] "
             "n:<nil> num:1.5]]"},
    {.text = "{{$.vars.a}}{{$}}",
     .want =
         "xmap[files:map[f:map[name:/tmp/f url:u] g:map[]] vars:map[a:x e: l:[p 1 <nil>] m:map[a:x "
         "b:1] n:<nil> num:1.5]]"},
    {.text = "{{.vars.l}} {{.vars.m}} {{.vars.num}}", .want = "[p 1 <nil>] map[a:x b:1] 1.5"},
    {.text = "{{(index .files \"f\").url}}", .want = "u"},
    {.text = "{{$x := .vars.n}}{{$x.y}}", .want = "<no value>"},
};

// With nothing offered, "vars" and "files" are absent from the data rather than empty: `{{.}}`
// prints map[] without them, and fields below them give <no value>. `kargs` still answers, because
// it is a function and no part of the data that the scope selects.
const Case kScope0[] = {
    {.text = "{{.vars.a}}|{{.files.f.name}}|{{.}}|{{kargs \"k\"}}",
     .want = "<no value>|<no value>|map[]|v",
     .scope = kScopeNone},
};

// With only the variables offered, a template that names a file renders <no value> in its place
// and does not fail, so the mistake shows in the output alone.
const Case kScope1[] = {
    {.text = "{{.vars.a}}|{{.files.f.name}}|{{.}}",
     .want = "x|<no value>|map[vars:map[a:x e: l:[p 1 <nil>] m:map[a:x b:1] n:<nil> num:1.5]]",
     .scope = kScopeVars},
};

// A parameter that is not set gives empty text and not <no value>: "x", "v", "y", nothing and "z"
// make xvyz. The last row looks up the value of the variable, "x", which is no parameter's name,
// and so renders to nothing.
const Case kKargs[] = {
    {.text = "x{{kargs \"k\"}}y{{kargs \"none\"}}z", .want = "xvyz"},
    {.text = "{{\"sp\" | kargs}}", .want = "a b"},
    {.text = "{{kargs .vars.a}}", .want = ""},
};

const Case kLiterals[] = {
    {.text = "{{'a'}} {{'\\n'}} {{'\\''}} {{'\\x41'}} {{'\\u00e9'}} {{'\346\234\254'}}",
     .want = "97 10 39 65 233 26412"},
    {.text = "{{0x10}} {{010}} {{0o17}} {{0b11}} {{1_000}} {{-5}} {{+5}} {{1e3}} {{.5}} {{-0}} "
             "{{0x1.8p1}} "
             "{{1.50}}",
     .want = "16 8 15 3 1000 -5 5 1000 0.5 0 3 1.5"},
    {.text = "{{1e6}} {{100000.0}} {{1e-5}} {{0.0001}} {{123456789.0}} {{1e21}}",
     .want = "1e+06 100000 1e-05 0.0001 1.23456789e+08 1e+21"},
    {.text = "{{\"\\x41\\101\\u00e9\\U0001F600\\t|\"}}", .want = "AA\303\251\360\237\230\200\t|"},
    {.text = "{{`a\\nb`}}", .want = "a\\nb"},
    {.text = "{{true}} {{false}}", .want = "true false"},
    {.text = "{{1e-400}}", .want = "0"},
    {.text = "{{printf \"%T %T %T %T %T\" 1 1.0 0xef 'a' 1e3}}",
     .want = "int float64 int int float64"},
};

// A piped value becomes the last argument of the next command: `"x" | printf "%s-%s" "a"` calls
// printf with "a" and then "x", which gives a-x. Inside a block `=` changes the outer variable, so
// 2 is printed after the `if`, while `:=` makes a new one that ends with the block, so the outer 1
// is printed. Variable names may start with a digit and may hold letters and digits from outside
// ASCII.
const Case kPipelines[] = {
    {.text = "{{\"x\" | printf \"%s-%s\" \"a\"}}", .want = "a-x"},
    {.text = "{{.vars.a | printf \"%q\" | printf \"%s!\"}}", .want = "\"x\"!"},
    {.text = "{{.vars.a |}}", .want = "x"},
    {.text = "{{(printf \"%s\" \"ab\")}}", .want = "ab"},
    {.text = "{{$x := 1}}{{$x}}", .want = "1"},
    {.text = "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", .want = "2"},
    {.text = "{{$x := 1}}{{if true}}{{$x := 2}}{{end}}{{$x}}", .want = "1"},
    {.text = "{{$1 := 2}}{{$1}}", .want = "2"},
    {.text = "{{$a := .vars}}{{$a.a}}", .want = "x"},
    {.text = "{{$\340\242\276\331\240 := 1}}{{$\340\242\276\331\240}}", .want = "1"},
};

// What counts as true. The row with the expected text "lsf" has seven conditions, of which only
// the filled list, the text "false" and the filled files map hold; the empty string, the null
// spec, null and 0.0 do not. The text "false" is true because it is not empty. A variable declared
// in the condition can also be named in the else branch, as the last row needs in order to parse.
const Case kIf[] = {
    {.text = "{{if 1}}a{{else if 0}}b{{else}}c{{end}}", .want = "a"},
    {.text = "{{if 0}}a{{else if 0}}b{{else}}c{{end}}", .want = "c"},
    {.text = "{{if .vars.l}}l{{end}}{{if .vars.e}}e{{end}}{{if .files.g}}g{{end}}{{if "
             ".vars.n}}n{{end}}{{if 0.0}}z{{end}}{{if \"false\"}}s{{end}}{{if .files}}f{{end}}",
     .want = "lsf"},
    {.text = "{{if $x := .vars.a}}{{$x}}{{else}}{{$x}}!{{end}}", .want = "x"},
};

// `with` runs its body only for a true value and makes that value the dot. Where it is false the
// dot stays as it was, so in the third row `else with` reads .vars.a from the original data and
// gives bx.
const Case kWith[] = {
    {.text = "{{with .vars.a}}[{{.}}]{{else}}none{{end}}", .want = "[x]"},
    {.text = "{{with .vars.none}}[{{.}}]{{else}}none{{end}}", .want = "none"},
    {.text = "{{with 0}}a{{else with .vars.a}}b{{.}}{{else}}c{{end}}", .want = "bx"},
    {.text = "{{with .files.f}}{{.url}}{{end}}", .want = "u"},
};

// Ranging over a missing value runs the else branch, but ranging over the empty string is an
// error, since text can't be ranged over at all; the error ends in the value's own text, here
// nothing. Maps and specs go by sorted key, so spec "f" gives its name before its url. With a
// single variable a map yields its values, not its keys. In the `continue` row "p" passes, and
// comparing the number 1 with "p" then ends the run and discards the output.
const Case kRange[] = {
    {.text = "{{range .vars.none}}x{{else}}empty{{end}}", .want = "empty"},
    {.text = "{{range $i, $v := .vars.l}}{{$i}}:{{$v}},{{end}}", .want = "0:p,1:1,2:<no value>,"},
    {.text = "{{range $v := .vars.m}}{{$v}},{{end}}", .want = "x,1,"},
    {.text = "{{range $k, $v := .vars.m}}{{$k}}={{$v}};{{end}}", .want = "a=x;b=1;"},
    {.text = "{{range .vars.l}}{{if eq . \"p\"}}{{continue}}{{end}}[{{.}}]{{end}}",
     .error =
         "template: tmpl:1:22: executing \"tmpl\" at <eq . \"p\">: error calling eq: incompatible "
         "types for comparison"},
    {.text = "{{range .vars.l}}{{.}}{{break}}{{end}}", .want = "p"},
    {.text = "{{range $k, $v := .files}}{{$k}}={{$v.url}};{{end}}", .want = "f=u;g=<no value>;"},
    {.text = "{{range .}}{{.}};{{end}}",
     .want =
         "map[f:map[name:/tmp/f url:u] g:map[]];map[a:x e: l:[p 1 <nil>] m:map[a:x b:1] n:<nil> "
         "num:1.5];"},
    {.text = "{{range .vars.l}}[{{.}}]{{end}}", .want = "[p][1][<no value>]"},
    {.text = "{{range .files.f}}{{.}},{{end}}", .want = "/tmp/f,u,"},
    {.text = "{{range .vars.e}}x{{else}}e{{end}}",
     .error = "template: tmpl:1:13: executing \"tmpl\" at <.vars.e>: range can't iterate over "},
    {.text = "{{$x := 0}}{{range .vars.l}}{{$x = .}}{{end}}{{$x}}", .want = "<no value>"},
};

// The whole text is itself a template named "tmpl" and follows the same rule as a `define`. Of two
// definitions of one name, a blank one gives way to a full one whichever comes first, and two full
// ones are an error: "1" followed by " " leaves 1, "1" followed by "2" fails. A body that holds
// only a comment is blank too. A `block` defines a template and calls it on the spot. A call
// without an argument has a null dot, hence [<no value>].
const Case kDefine[] = {
    {.text = "{{define \"d\"}}[{{.}}]{{end}}{{template \"d\" .vars.a}}{{template \"d\"}}",
     .want = "[x][<no value>]"},
    {.text = "{{block \"b\" .vars.a}}<{{.}}>{{end}}{{template \"b\" \"z\"}}", .want = "<x><z>"},
    {.text = "{{define \"tmpl\"}}self{{end}}", .want = "self"},
    {.text = "{{define \"a\"}}1{{end}}{{define \"a\"}} {{end}}{{template \"a\"}}", .want = "1"},
    // The text is the last definition of its own name: it replaces an empty
    // one, and gives way to a full one when it is blank itself.
    {.text = "{{define \"tmpl\"}}{{end}}x", .want = "x"},
    {.text = "  {{define \"tmpl\"}}{{end}}", .want = "  "},
    {.text = "{{define \"tmpl\"}}x{{end}}\n ", .want = "x"},
    {.text = "{{define \"tmpl\"}}x{{end}}\n\ny",
     .error = "template: tmpl:3: template: multiple definition of template \"tmpl\""},
    {.text = "{{define \"a\"}}{{/* c */}}{{end}}{{define \"a\"}}y{{end}}{{template \"a\"}}",
     .want = "y"},
    {.text = "{{define \"a\"}}a{{end}}{{block \"a\" 1}} {{end}}", .want = "a"},
    // Blank as in Unicode: U+00A0, U+0085, U+1680, U+2000-U+200A, U+2028,
    // U+2029, U+202F, U+205F and U+3000 are white space, U+200B, U+180E and
    // U+FEFF are not, nor is a byte that is not UTF-8.
    {.text =
         "{{define \"a\"}}x{{end}}{{define "
         "\"a\"}}\u00a0\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\v\f{{end}}{{template "
         "\"a\"}}",
     .want = "x"},
    {.text = "{{define \"a\"}}x{{end}}{{define \"a\"}}\u200b{{end}}",
     .error = "template: tmpl:1: template: multiple definition of template \"a\""},
    {.text = "{{define \"a\"}}x{{end}}{{define \"a\"}}\u180e{{end}}",
     .error = "template: tmpl:1: template: multiple definition of template \"a\""},
    {.text = "{{define \"a\"}}x{{end}}{{define \"a\"}}\ufeff{{end}}",
     .error = "template: tmpl:1: template: multiple definition of template \"a\""},
    {.text = "{{define \"a\"}}x{{end}}{{define \"a\"}}\205{{end}}",
     .error = "template: tmpl:1: template: multiple definition of template \"a\""},
};

// `and` and `or` return the argument that decided and not a truth value: `and 1 0 2` gives 0 and
// `or 0 "" 3` gives 3. They stop there, so the failing `index 1 1` behind `or 1` is not evaluated.
// `eq` with several arguments asks whether the first equals one of the others, so `eq 1 2 1` is
// true. Indexing text gives a byte as a number, which is why character 0 of "x" equals 120.
const Case kLogic[] = {
    {.text = "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}} {{not 0}} {{not .vars.a}}",
     .want = "0 2 3  true false"},
    {.text = "{{or .vars.none \"dflt\"}}", .want = "dflt"},
    {.text = "{{and 1 .none}}", .want = "<no value>"},
    {.text = "{{and .vars.e \"x\"}}", .want = ""},
    {.text = "{{or 1 (index 1 1)}}", .want = "1"},
    {.text = "{{and 0 (index 1 1)}}", .want = "0"},
    {.text =
         "{{eq .vars.a \"x\"}} {{eq 1 2 1}} {{eq .vars.none .vars.n}} {{eq .vars.none \"x\"}} {{ne "
         ".vars.a \"x\"}}",
     .want = "true true true false false"},
    {.text =
         "{{lt \"a\" \"b\"}} {{lt 1 2}} {{le 2 2}} {{gt 1.5 .vars.num}} {{ge 1.5 .vars.num}} {{eq "
         "(index .vars.a 0) 120}}",
     .want = "true true true false true true"},
    // File specs compare by kind: nil only to nil (a null spec, a missing
    // one), never to a map.
    {.text = "{{eq .files.g nil}} {{eq .files.f .files.g}} {{ne .files.f .files.g}} {{eq .files.g "
             ".files.h}} {{eq .files.g .vars.n}} {{eq .files.f nil}} {{eq .files.g .files}} {{eq "
             "(index "
             ".files \"h\") .files.g}} {{ne .files.g nil}}",
     .want = "true false true true true false false true false"},
};

// A slice remembers the room behind it. `slice .vars.l 0 1` shows one element but can be sliced
// again up to 3, which brings back all three; a third index caps that room, so after `slice
// .vars.l 1 2 2` a slice up to 2 fails. `print` puts a space only between two neighbours that are
// both not text: 1 and 2 are parted, "a" joins both sides, giving 1 2a3. A missing key of a spec
// indexes to empty text, a missing variable to <no value>.
const Case kFuncs[] = {
    {.text = "{{len .vars.a}} {{len .vars.l}} {{len .files}} {{len .}} {{len .files.g}}",
     .want = "1 3 2 2 0"},
    {.text =
         "{{index .vars.l 0}} {{index .vars.a 0}} {{index .vars \"none\"}} {{index .files \"g\" "
         "\"k\"}} {{index .vars.m \"a\"}} {{index .}}",
     .want = "p 120 <no value>  x map[files:map[f:map[name:/tmp/f url:u] g:map[]] vars:map[a:x e: "
             "l:[p 1 "
             "<nil>] m:map[a:x b:1] n:<nil> num:1.5]]"},
    {.text = "{{slice .vars.a 1}}|{{slice .vars.l 1 2}}|{{slice \"abcd\" 1 3}}|{{slice .vars.l}}",
     .want = "|[1]|bc|[p 1 <nil>]"},
    {.text = "{{slice (slice .vars.l 0 1) 0 3}}|{{slice (slice .vars.l 0 1 2) 0 2}}|{{range slice "
             ".vars.l "
             "1}}{{.}},{{end}}",
     .want = "[p 1 <nil>]|[p 1]|1,<no value>,"},
    {.text = "{{slice (slice .vars.l 1 2 2) 0 2}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <slice (slice .vars.l 1 2 2) 0 2>: error "
              "calling "
              "slice: index out of range: 2"},
    {.text = "{{print 1 2 \"a\" 3 nil .vars.none}}", .want = "1 2a3 <nil> <nil>"},
    {.text = "{{println 1 \"a\" 2}}", .want = "1 a 2\n"},
    {.text = "{{html \"<a href='x'>&\\\"\"}} {{html .vars.none}} {{html \"<\" 1}}",
     .want = "&lt;a href=&#39;x&#39;&gt;&amp;&#34; &lt;no value&gt; &lt;1"},
    {.text = "{{js \"a<b>&='\\\"\\\\\\u00e9\\u2028\\x01\"}}",
     .want = "a\\u003Cb\\u003E\\u0026\\u003D\\'\\\"\\\\\303\251\\u2028\\u0001"},
    {.text = "{{urlquery \"a b/c~?=&\" 1}}", .want = "a+b%2Fc~%3F%3D%261"},
};

const Case kPrintf[] = {
    {.text = "{{printf \"%q|%+q\" \"\\u00a0\303\251\\u0378\" \"\\u00a0\303\251\"}}",
     .want = "\"\\u00a0\303\251\\u0378\"|\"\\u00a0\\u00e9\""},
    {.text = "{{printf \"%q|%+q|%q|%q|%q|%+q|%+q\" '\\u00a0' '\303\251' '\"' '\\\\' 0xD800 0x1F600 "
             "0xD800}}",
     .want = "'\\u00a0'|'\\u00e9'|'\"'|'\\\\'|'\357\277\275'|'\\U0001f600'|'\\ufffd'"},
    {.text = "{{js \"\\x00\\x1f\\u0085\\u00a0\\u200b\\ufeff\\U0001F600\"}}",
     .want = "\\u0000\\u001F\\u0085\\u00A0\\u200B\\uFEFF\360\237\230\200"},
    {.text = "{{printf \"%s|%5s|%-5s|%.2s|%05s\" \"ab\" \"ab\" \"ab\" \"abcd\" \"abc\"}}",
     .want = "ab|   ab|ab   |ab|00abc"},
    {.text = "{{printf \"%q|%+q|%#q|%#q\" \"a\\\"b\\n\" \"\303\251\" \"a\" \"a`b\"}}",
     .want = "\"a\\\"b\\n\"|\"\\u00e9\"|`a`|\"a`b\""},
    {.text = "{{printf \"%x %X % x %#x\" \"hi\" \"hi\" \"hi\" \"hi\"}}",
     .want = "6869 6869 68 69 0x6869"},
    {.text = "{{printf \"%d %5d %-5d| %05d %+d % d\" 42 42 42 -42 42 5}}",
     .want = "42    42 42   | -0042 +42  5"},
    {.text = "{{printf \"%x %X %#x %o %#o %O %b %c %q %U %#U\" 255 255 255 8 8 8 5 65 65 65 65}}",
     .want = "ff FF 0xff 10 010 0o10 101 A 'A' U+0041 U+0041 'A'"},
    {.text =
         "{{printf \"%f %.2f %8.3f %e %g %.3g %G %E\" 3.14159 3.14159 3.14159 1234.5678 1e6 12.345 "
         "1e21 1.5}}",
     .want = "3.141590 3.14    3.142 1.234568e+03 1e+06 12.3 1E+21 1.500000E+00"},
    {.text = "{{printf \"%v %t %% %v %v\" 1.0 true .vars.l .vars.m}}",
     .want = "1 true % [p 1 <nil>] map[a:x b:1]"},
    {.text = "{{printf \"%.0f %.0f %.1f %+.1f %08.3f %-8.2f|\" 0.5 1.5 0.25 2.25 -3.14159 1.5}}",
     .want = "0 2 0.2 +2.2 -003.142 1.50    |"},
    {.text = "{{printf \"%d\" 3.0}} {{printf \"%d\" \"x\"}} {{printf \"%s\" 5}} {{printf \"%t\" "
             "\"x\"}} "
             "{{printf \"%5d\" \"x\"}}",
     .want = "%!d(float64=3) %!d(string=x) %!s(int=5) %!t(string=x) %!d(string=    x)"},
    {.text = "{{printf \"%s\" nil}} {{printf \"%v\" nil}} {{printf \"%d\" .none}}",
     .want = "%!s(<nil>) <nil> %!d(<nil>)"},
    {.text = "{{printf \"%s %s\" \"a\"}}", .want = "a %!s(MISSING)"},
    {.text = "{{printf \"x\" 1 \"y\"}}", .want = "x%!(EXTRA int=1, string=y)"},
    {.text = "{{printf \"%z\" 1}} {{printf \"%s %\" \"a\"}} {{printf \"%!\" 1}}",
     .want = "%!z(int=1) a %!(NOVERB) %!!(int=1)"},
    {.text = "{{printf \"%[2]d %[1]s\" \"a\" 3}} {{printf \"%[3]d\" 1 2}} {{printf "
             "\"%*d|%-*d|%.*f\" 5 3 4 "
             "3 2 3.14159}} {{printf \"%*d\" \"x\" 1}}",
     .want = "3 a %!d(BADINDEX)     3|3   |3.14 %!(BADWIDTH)1"},
    {.text = "{{printf \"%s|%d|%q\" .vars.l .vars.l .vars.m}}",
     .want = "[p %!s(float64=1) <nil>]|[%!d(string=p) %!d(float64=1) <nil>]|map[\"a\":\"x\" "
             "\"b\":%!q(float64=1)]"},
    {.text = "{{printf \"%#v|%#v|%#v|%#v\" .vars.l .vars.m \"s\" 3}}",
     .want = "[]interface {}{\"p\", 1, interface {}(nil)}|map[string]interface {}{\"a\":\"x\", "
             "\"b\":1}|\"s\"|3"},
    {.text = "{{printf \"%T|%T|%T|%T\" .vars .vars.l .vars.n .}}",
     .want = "map[string]interface {}|[]interface {}|<nil>|map[string]interface {}"},
    {.text = "{{printf \"%6.2v|%.3v|%10v|\" 3.14159 \"abcdef\" .vars.l}}",
     .want = "   3.1|abc|[         p          1 <nil>]|"},
    {.text = "{{printf \"%x|%X|%b\" 1.5 -2.0 1.0}}",
     .want = "0x1.8p+00|-0X1P+01|4503599627370496p-52"},
    {.text = "{{printf \"%c|%q|%c\" 0x1F600 '\\'' 0x110000}}",
     .want = "\360\237\230\200|'\\''|\357\277\275"},
    {.text = "{{printf \"%3c|%-4q|\" 'a' 'b'}}", .want = "  a|'b' |"},
    // Printable means printable in Unicode 13.0.0.
    {.text = "{{printf \"%q|%q|%+q|%q\" \"\\u0870\\u08be\" 0x1F6D8 \"\\u08be\" "
             "\"\\U0003134A\\U0003134B\"}} {{js \"\\u0870\\u08be\\U0001FAD0\\U0001F6D8\"}}",
     .want = "\"\\u0870\340\242\276\"|'\\U0001f6d8'|\"\\u08be\"|\"\360\261\215\212\\U0003134b\" "
             "\\u0870\340\242\276\360\237\253\220\\u1F6D8"},
    // %T cuts the type name to the precision, but never <nil>.
    {.text = "{{printf \"%.3T|%.1T|%5.2T|%.0T|%.2T|%-4.3T|\" \"x\" 1 .vars.l 1.5 nil .vars.m}}",
     .want = "str|i|   []||<nil>|map |"},
    // Hex floats: normalised subnormals, rounding half to even at the
    // precision, # filling %x (not %X) up to six digits, any length.
    {.text = "{{printf \"%#x|%.0x|%x|%x|%#X|%.1x|%#.0x|%#8.2x|%+.3X|% x|%012.1x\" 1.0 3.0 5e-324 "
             "1e-310 "
             "1.0 1.96875 1.0 2.0 -0.0 0.5 -1.5}}",
     .want = "0x1.0000p+00|0x1p+02|0x1p-1074|0x1.2688b70e62bp-1030|0X1.P+00|0x1.0p+01|0x1.p+00|0x1."
             "00p+01|"
             "-0X0.000P+00| 0x1p-01|-000x1.8p+00"},
    {.text = "{{printf \"%.70x\" 1.5}}",
     .want = "0x1.8000000000000000000000000000000000000000000000000000000000000000000000p+00"},
    // %U: at least four digits or the precision, # only for a printable
    // character, padded with spaces even with the 0 flag.
    {.text =
         "{{printf \"%.6U|%#U|%08U|%#U|%#.6U|%-8U|%U|%#U|%#U\" 1 10 65 0x1F600 0xD800 65 -1 0x378 "
         "0x110000}}",
     .want =
         "U+000001|U+000A|  U+0041|U+1F600 '\360\237\230\200'|U+00D800|U+0041  |U+FFFFFFFFFFFFFFFF|"
         "U+0378|U+110000"},
    // Map keys take width and precision like the values, quoted for %#v.
    {.text = "{{printf \"%#8v|%-6.1v|%#.2v\" .vars.m .files.f .files}}",
     .want = "map[string]interface {}{     \"a\":     \"x\",      \"b\":       1}|map[n     :/     "
             " u     "
             ":u     ]|map[string]nextboot.FileSpec{\"f\":nextboot.FileSpec{\"na\":\"/t\", "
             "\"ur\":\"u\"}, "
             "\"g\":nextboot.FileSpec(nil)}"},
};

const Case kParseErrors[] = {
    {.text = "{{\377}}",
     .error = "template: tmpl:1: unrecognized character in action: U+FFFD '\357\277\275'"},
    {.text = "{{.a\377}}", .error = "template: tmpl:1: bad character U+FFFD '\357\277\275'"},
    {.text = "{{\177}}", .error = "template: tmpl:1: unrecognized character in action: U+007F"},
    // Names are letters and digits of Unicode 13.0.0.
    {.text = "{{.a\340\241\260}}", .error = "template: tmpl:1: bad character U+0870"},
    {.text = "{{\340\241\260}}",
     .error = "template: tmpl:1: unrecognized character in action: U+0870"},
    {.text = "{{\360\237\253\220}}",
     .error = "template: tmpl:1: unrecognized character in action: U+1FAD0 '\360\237\253\220'"},

    {.text = "{{.a\302\240}}", .error = "template: tmpl:1: bad character U+00A0"},
    {.text = "{{", .error = "template: tmpl:1: unclosed action"},
    {.text = "x{{.vars.x", .error = "template: tmpl:1: unclosed action"},
    {.text = "{{if .a}}x", .error = "template: tmpl:1: unexpected EOF"},
    {.text = "a\n{{.x\n", .error = "template: tmpl:3: unclosed action started at tmpl:2"},
    {.text = "{{foo}}", .error = "template: tmpl:1: function \"foo\" not defined"},
    {.text = "{{}}", .error = "template: tmpl:1: missing value for command"},
    {.text = "{{ }}", .error = "template: tmpl:1: missing value for command"},
    {.text = "{{if}}x{{end}}", .error = "template: tmpl:1: missing value for if"},
    {.text = "{{range}}x{{end}}", .error = "template: tmpl:1: missing value for range"},
    {.text = "{{kargs \"x\"}", .error = "template: tmpl:1: unexpected \"}\" in operand"},
    {.text = "{{.a}", .error = "template: tmpl:1: bad character U+007D '}'"},
    {.text = "{{end}}", .error = "template: tmpl:1: unexpected {{end}}"},
    {.text = "{{else}}", .error = "template: tmpl:1: unexpected {{else}}"},
    {.text = "{{if 1}}a{{else}}b{{else}}c{{end}}",
     .error = "template: tmpl:1: expected end; found {{else}}"},
    {.text = "{{if .a end}}", .error = "template: tmpl:1: unexpected <end> in operand"},
    {.text = "{{with end}}", .error = "template: tmpl:1: unexpected <end> in with"},
    {.text = "{{printf 3, 4}}", .error = "template: tmpl:1: unexpected \",\" in operand"},
    {.text = "{{|}}", .error = "template: tmpl:1: unexpected \"|\" in command"},
    {.text = "{{$x}}", .error = "template: tmpl:1: undefined variable \"$x\""},
    {.text = "{{.a | \"x\"}}",
     .error = "template: tmpl:1: non executable command in pipeline stage 2"},
    {.text = "{{printf \"%d\" ( )}}",
     .error = "template: tmpl:1: missing value for parenthesized pipeline"},
    {.text = "{{range .a}}{{break 1}}{{end}}",
     .error = "template: tmpl:1: unexpected \"1\" in {{break}}"},
    {.text = "{{if 1}}{{else foo}}{{end}}",
     .error = "template: tmpl:1: unexpected \"foo\" in else"},
    {.text = "{{if 1}}{{end x}}", .error = "template: tmpl:1: unexpected \"x\" in end"},
    {.text = "{{template .x}}", .error = "template: tmpl:1: unexpected \".x\" in template clause"},
    {.text = "{{define}}", .error = "template: tmpl:1: unexpected \"}}\" in define clause"},
    {.text = "{{range $a, $b, $c := .x}}{{end}}",
     .error = "template: tmpl:1: too many declarations in range"},
    {.text = "{{with $a, $b := 1}}{{end}}",
     .error = "template: tmpl:1: too many declarations in with"},
    {.text = "{{range $k, 1 := .}}{{end}}",
     .error = "template: tmpl:1: range can only initialize variables"},
    {.text = "{{\"abc}}", .error = "template: tmpl:1: unterminated quoted string"},
    {.text = "{{'a}}", .error = "template: tmpl:1: unterminated character constant"},
    {.text = "{{`a}}", .error = "template: tmpl:1: unterminated raw quoted string"},
    {.text = "{{'ab'}}", .error = "template: tmpl:1: malformed character constant: 'ab'"},
    {.text = "{{\"\\q\"}}", .error = "template: tmpl:1: invalid syntax"},
    {.text = "{{a#}}", .error = "template: tmpl:1: bad character U+0023 '#'"},
    {.text = "{{(3}}", .error = "template: tmpl:1: unclosed left paren"},
    {.text = "{{3)}}", .error = "template: tmpl:1: unexpected \")\" in command"},
    {.text = "{{:}}", .error = "template: tmpl:1: expected :="},
    {.text = "{{3k}}", .error = "template: tmpl:1: bad number syntax: \"3k\""},
    {.text = "{{-}}", .error = "template: tmpl:1: illegal number syntax: \"-\""},
    {.text = "{{99999999999999999999}}",
     .error = "template: tmpl:1: integer overflow: \"99999999999999999999\""},
    {.text = "{{.vars.1a}}", .error = "template: tmpl:1: bad number syntax: \".1a\""},
    {.text = "{{\"x\".y}}", .error = "template: tmpl:1: unexpected . after term \"\\\"x\\\"\""},
    {.text = "{{break}}", .error = "template: tmpl:1: {{break}} outside {{range}}"},
    {.text = "{{range .vars.l}}{{else}}{{break}}{{end}}",
     .error = "template: tmpl:1: {{break}} outside {{range}}"},
    {.text = "{{if 1}}{{define \"x\"}}{{end}}{{end}}",
     .error = "template: tmpl:1: unexpected <define> in command"},
    {.text = "{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}",
     .error = "template: tmpl:1: template: multiple definition of template \"a\""},
    {.text = "{{block \"b\"}}x{{end}}",
     .error = "template: tmpl:1: missing value for block clause"},
    {.text = "{{ /* c */ }}", .error = "template: tmpl:1: unexpected \"/\" in command"},
    {.text = "{{/* c */ }}", .error = "template: tmpl:1: comment ends before closing delimiter"},
    {.text = "{{/*}}", .error = "template: tmpl:1: unclosed comment"},
    {.text = "{{\001}}", .error = "template: tmpl:1: unrecognized character in action: U+0001"},
    {.text = "{{\342\202\254}}",
     .error = "template: tmpl:1: unrecognized character in action: U+20AC '\342\202\254'"},
    {.text = "{{\"a\nb\"}}", .error = "template: tmpl:1: unterminated quoted string"},
    {.text = "a\nb\n{{`x\ny", .error = "template: tmpl:3: unterminated raw quoted string"},
    {.text = "{{\"something long\" 3)}}", .error = "template: tmpl:1: unexpected \")\" in command"},
    {.text = "{{3 \"something long\"}", .error = "template: tmpl:1: unexpected \"}\" in operand"},
    {.text = "{{$x := 1}}{{define \"d\"}}{{$x}}{{end}}",
     .error = "template: tmpl:1: undefined variable \"$x\""},
    {.text = "{{09}}", .error = "template: tmpl:1: integer overflow: \"09\""},
    // A block body that does not end in {{end}} is reported at the block's
    // action; define bodies at the token that ended them.
    {.text = "{{block \"b\"\n 1}}\n\n{{else}}{{end}}",
     .error = "template: tmpl:2: unexpected {{else}} in block clause"},
    {.text = "{{define \"b\"}}\n\n{{else}}{{end}}",
     .error = "template: tmpl:3: unexpected {{else}} in define clause"},
    // A lexical error names the action it began in only while that action
    // is still open: up to the first complete action in its body.
    {.text = "{{if 1}}\n{{/*",
     .error = "template: tmpl:2: unclosed comment in action started at tmpl:1"},
    {.text = "{{if 1}}{{2}}\n{{/*", .error = "template: tmpl:2: unclosed comment"},
    {.text = "{{if 1}}\n{{else}}\n{{/*", .error = "template: tmpl:3: unclosed comment"},
    {.text = "{{if 1}}{{else if 1\n\n", .error = "template: tmpl:3: unclosed action"},
    {.text = "{{block \"b\" 1}}\n{{/*", .error = "template: tmpl:2: unclosed comment"},
    {.text = "{{with 1}}\n{{else}}{{.x\n",
     .error = "template: tmpl:3: unclosed action started at tmpl:2"},
    {.text = "{{1e400}}", .error = "template: tmpl:1: illegal number syntax: \"1e400\""},
    // Only a valid number before the "i" makes an imaginary literal; the
    // two parts of a complex literal are each read as a number.
    {.text = "{{0xi}}", .error = "template: tmpl:1: illegal number syntax: \"0xi\""},
    {.text = "{{0bi}}", .error = "template: tmpl:1: illegal number syntax: \"0bi\""},
    {.text = "{{1e+i}}", .error = "template: tmpl:1: illegal number syntax: \"1e+i\""},
    {.text = "{{0x_i}}", .error = "template: tmpl:1: illegal number syntax: \"0x_i\""},
    {.text = "{{1__2i}}", .error = "template: tmpl:1: illegal number syntax: \"1__2i\""},
    {.text = "{{0x1i}}", .error = "template: tmpl:1: illegal number syntax: \"0x1i\""},
    {.text = "{{0o7i}}", .error = "template: tmpl:1: illegal number syntax: \"0o7i\""},
    {.text = "{{0b1i}}", .error = "template: tmpl:1: illegal number syntax: \"0b1i\""},
    {.text = "{{1_i}}", .error = "template: tmpl:1: illegal number syntax: \"1_i\""},
    {.text = "{{1._5i}}", .error = "template: tmpl:1: illegal number syntax: \"1._5i\""},
    {.text = "{{-i}}", .error = "template: tmpl:1: illegal number syntax: \"-i\""},
    {.text = "{{1e400i}}", .error = "template: tmpl:1: illegal number syntax: \"1e400i\""},
    {.text = "{{0x1p2000i}}", .error = "template: tmpl:1: illegal number syntax: \"0x1p2000i\""},
    {.text = "{{+-2i}}",
     .error = "template: tmpl:1: strconv.ParseFloat: parsing \"+\": invalid syntax"},
    {.text = "{{1+0xi}}",
     .error = "template: tmpl:1: strconv.ParseFloat: parsing \"+0x\": invalid syntax"},
    {.text = "{{0x1+2i}}",
     .error = "template: tmpl:1: strconv.ParseFloat: parsing \"0x1\": invalid syntax"},
    {.text = "{{1__2+1i}}",
     .error = "template: tmpl:1: strconv.ParseFloat: parsing \"1__2\": invalid syntax"},
    {.text = "{{1+_2i}}",
     .error = "template: tmpl:1: strconv.ParseFloat: parsing \"+_2\": invalid syntax"},
    {.text = "{{1e++1i}}",
     .error = "template: tmpl:1: strconv.ParseFloat: parsing \"1e+\": invalid syntax"},
    {.text = "{{0x1_p0+1i}}",
     .error = "template: tmpl:1: strconv.ParseFloat: parsing \"0x1_p0\": invalid syntax"},
    {.text = "{{1e400+2i}}",
     .error = "template: tmpl:1: strconv.ParseFloat: parsing \"1e400\": value out of range"},
    {.text = "{{1+1e400i}}",
     .error = "template: tmpl:1: strconv.ParseFloat: parsing \"+1e400\": value out of range"},
    {.text = "{{+i+1i}}",
     .error = "template: tmpl:1: strconv.ParseFloat: parsing \"+i\": invalid syntax"},
    {.text = "{{0b1+2i}}", .error = "template: tmpl:1: syntax error scanning complex number"},
    {.text = "{{1+0o7i}}", .error = "template: tmpl:1: syntax error scanning complex number"},
    {.text = "{{1+i}}", .error = "template: tmpl:1: syntax error scanning complex number"},
    {.text = "{{2i+1i}}", .error = "template: tmpl:1: syntax error scanning complex number"},
    {.text = "{{1+-2i}}", .error = "template: tmpl:1: bad number syntax: \"1+\""},
    {.text = "{{1i2}}", .error = "template: tmpl:1: bad number syntax: \"1i2\""},
};

// Faults met while running name the template, line, column and the part being evaluated. Columns
// count bytes from 0, and a chain of fields is placed at its second field: in `{{.vars.a.y}}` that
// is ".a" at 7, after two braces and five bytes of ".vars". A value read straight from the
// variables is reported as interface {}, the same value taken through a variable as string.
// Assigning to an undeclared variable is found here and not in parsing. The `{{html}}` row is a
// success: the function accepts having no arguments.
const Case kExecErrors[] = {
    {.text = "{{.vars.a.y}}",
     .error =
         "template: tmpl:1:7: executing \"tmpl\" at <.vars.a.y>: can't evaluate field y in type "
         "interface {}"},
    {.text = "{{.files.f.url.z}}",
     .error = "template: tmpl:1:8: executing \"tmpl\" at <.files.f.url.z>: can't evaluate field z "
              "in type "
              "string"},
    {.text = "{{.vars.n.y}}",
     .error = "template: tmpl:1:7: executing \"tmpl\" at <.vars.n.y>: nil pointer evaluating "
              "interface {}.y"},
    {.text = "{{.vars.l.x}}",
     .error =
         "template: tmpl:1:7: executing \"tmpl\" at <.vars.l.x>: can't evaluate field x in type "
         "interface {}"},
    {.text = "{{.files.f 1}}",
     .error = "template: tmpl:1:8: executing \"tmpl\" at <.files.f>: f is not a method but has "
              "arguments"},
    {.text = "{{.vars.a 1}}",
     .error = "template: tmpl:1:7: executing \"tmpl\" at <.vars.a>: a is not a method but has "
              "arguments"},
    {.text = "{{$v := .vars.a}}{{$v.y}}",
     .error = "template: tmpl:1:21: executing \"tmpl\" at <$v.y>: can't evaluate field y in type "
              "string"},
    {.text = "{{(.vars.a).y}}",
     .error = "template: tmpl:1:8: executing \"tmpl\" at <.vars.a>: can't evaluate field y in type "
              "string"},
    {.text = "{{range .vars.l}}{{.x}}{{end}}",
     .error = "template: tmpl:1:19: executing \"tmpl\" at <.x>: can't evaluate field x in type "
              "interface {}"},
    {.text = "{{with .vars.a}}{{.y}}{{end}}",
     .error =
         "template: tmpl:1:18: executing \"tmpl\" at <.y>: can't evaluate field y in type string"},
    {.text = "a\nb {{.vars.a.y}}",
     .error =
         "template: tmpl:2:9: executing \"tmpl\" at <.vars.a.y>: can't evaluate field y in type "
         "interface {}"},
    {.text = "{{kargs}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <kargs>: wrong number of args for kargs: "
              "want 1 "
              "got 0"},
    {.text = "{{kargs \"a\" \"b\"}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <kargs>: wrong number of args for kargs: "
              "want 1 "
              "got 2"},
    {.text = "{{\"a\" | kargs \"b\"}}",
     .error = "template: tmpl:1:8: executing \"tmpl\" at <kargs>: wrong number of args for kargs: "
              "want 1 "
              "got 2"},
    {.text = "{{kargs 1.5}}",
     .error = "template: tmpl:1:8: executing \"tmpl\" at <1.5>: expected string; found 1.5"},
    {.text = "{{kargs true}}",
     .error = "template: tmpl:1:8: executing \"tmpl\" at <true>: expected string; found true"},
    {.text = "{{kargs 'a'}}",
     .error = "template: tmpl:1:8: executing \"tmpl\" at <'a'>: expected string; found 'a'"},
    {.text = "{{kargs nil}}",
     .error = "template: tmpl:1:8: executing \"tmpl\" at <nil>: cannot assign nil to string"},
    {.text = "{{kargs .vars.none}}",
     .error =
         "template: tmpl:1:13: executing \"tmpl\" at <.vars.none>: invalid value; expected string"},
    {.text = "{{kargs .vars}}",
     .error = "template: tmpl:1:8: executing \"tmpl\" at <.vars>: wrong type for value; expected "
              "string; "
              "got map[string]interface {}"},
    {.text = "{{kargs .}}",
     .error = "template: tmpl:1:8: executing \"tmpl\" at <.>: wrong type for value; expected "
              "string; got "
              "map[string]interface {}"},
    {.text = "{{kargs .vars.n}}",
     .error = "template: tmpl:1:13: executing \"tmpl\" at <.vars.n>: wrong type for value; "
              "expected string; "
              "got interface {}"},
    {.text = "{{kargs .vars.num}}",
     .error =
         "template: tmpl:1:13: executing \"tmpl\" at <.vars.num>: wrong type for value; expected "
         "string; got float64"},
    {.text = "{{$x := 1.5}}{{kargs $x}}",
     .error = "template: tmpl:1:21: executing \"tmpl\" at <$x>: wrong type for value; expected "
              "string; got "
              "float64"},
    {.text = "{{1.5 | kargs}}",
     .error = "template: tmpl:1:8: executing \"tmpl\" at <kargs>: wrong type for value; expected "
              "string; "
              "got float64"},
    {.text = "{{3 | kargs}}",
     .error = "template: tmpl:1:6: executing \"tmpl\" at <kargs>: wrong type for value; expected "
              "string; "
              "got int"},
    {.text = "{{printf}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <printf>: wrong number of args for "
              "printf: want at "
              "least 1 got 0"},
    {.text = "{{1 | printf}}",
     .error = "template: tmpl:1:6: executing \"tmpl\" at <printf>: wrong type for value; expected "
              "string; "
              "got int"},
    {.text = "{{\"a\" \"b\"}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <\"a\">: can't give argument to "
              "non-function \"a\""},
    {.text = "{{3 2}}",
     .error =
         "template: tmpl:1:2: executing \"tmpl\" at <3>: can't give argument to non-function 3"},
    {.text = "{{nil}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <nil>: nil is not a command"},
    {.text = "{{9223372036854775808}}",
     .error =
         "template: tmpl:1:2: executing \"tmpl\" at <9223372036854775808>: 9223372036854775808 "
         "overflows int"},
    {.text = "{{eq .vars.a 1}}",
     .error =
         "template: tmpl:1:2: executing \"tmpl\" at <eq .vars.a 1>: error calling eq: incompatible "
         "types for comparison"},
    {.text = "{{lt 1 2.0}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <lt 1 2.0>: error calling lt: "
              "incompatible types "
              "for comparison"},
    {.text = "{{lt true false}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <lt true false>: error calling lt: "
              "invalid type "
              "for comparison"},
    {.text = "{{lt .vars.none 1}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <lt .vars.none 1>: error calling lt: "
              "invalid type "
              "for comparison"},
    {.text = "{{eq}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <eq>: wrong number of args for eq: want "
              "at least 1 "
              "got 0"},
    {.text = "{{eq 1}}",
     .error =
         "template: tmpl:1:2: executing \"tmpl\" at <eq 1>: error calling eq: missing argument for "
         "comparison"},
    {.text = "{{ne 1 2 3}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <ne>: wrong number of args for ne: want 2 "
              "got 3"},
    {.text = "{{eq .vars.l .vars.l}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <eq .vars.l .vars.l>: error calling eq: "
              "non-comparable type [p %!s(float64=1) <nil>]: []interface {}"},
    {.text = "{{eq .vars.m .vars.l}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <eq .vars.m .vars.l>: error calling eq: "
              "non-comparable types map[a:x b:%!s(float64=1)]: map[string]interface {}, "
              "[]interface {}: [p "
              "1 <nil>]"},
    {.text = "{{eq .files.f .files.f}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <eq .files.f .files.f>: error calling eq: "
              "non-comparable type map[name:/tmp/f url:u]: nextboot.FileSpec"},
    {.text = "{{eq .files.f .vars}}",
     .error =
         "template: tmpl:1:2: executing \"tmpl\" at <eq .files.f .vars>: error calling eq: "
         "non-comparable type map[a:x e: l:[p %!s(float64=1) <nil>] m:map[a:x b:%!s(float64=1)] "
         "n:<nil> "
         "num:%!s(float64=1.5)]: map[string]interface {}"},
    {.text = "{{eq .files.g .vars.l}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <eq .files.g .vars.l>: error calling eq: "
              "non-comparable types map[]: nextboot.FileSpec, []interface {}: [p 1 <nil>]"},
    {.text = "{{ne .files.g 1}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <ne .files.g 1>: error calling ne: "
              "incompatible "
              "types for comparison"},
    {.text = "{{len .vars.none}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <len .vars.none>: error calling len: "
              "reflect: call "
              "of reflect.Value.Type on zero Value"},
    {.text = "{{len .vars.n}}",
     .error =
         "template: tmpl:1:2: executing \"tmpl\" at <len .vars.n>: error calling len: len of nil "
         "pointer"},
    {.text = "{{len 3}}",
     .error =
         "template: tmpl:1:2: executing \"tmpl\" at <len 3>: error calling len: len of type int"},
    {.text = "{{index .vars.l 5}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <index .vars.l 5>: error calling index: "
              "index out "
              "of range: 5"},
    {.text = "{{index .vars.l 3}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <index .vars.l 3>: error calling index: "
              "reflect: "
              "slice index out of range"},
    {.text = "{{index .vars.a 1}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <index .vars.a 1>: error calling index: "
              "reflect: "
              "string index out of range"},
    {.text = "{{index .vars.l \"a\"}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <index .vars.l \"a\">: error calling "
              "index: cannot "
              "index slice/array with type string"},
    {.text = "{{index 1 1}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <index 1 1>: error calling index: can't "
              "index item "
              "of type int"},
    {.text = "{{index nil 1}}",
     .error =
         "template: tmpl:1:2: executing \"tmpl\" at <index nil 1>: error calling index: index of "
         "untyped nil"},
    {.text = "{{index .vars.m 1}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <index .vars.m 1>: error calling index: "
              "value has "
              "type int; should be string"},
    {.text = "{{index .vars.m nil}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <index .vars.m nil>: error calling index: "
              "value is "
              "nil; should be of type string"},
    {.text = "{{index .vars.l .vars.num}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <index .vars.l .vars.num>: error calling "
              "index: "
              "cannot index slice/array with type float64"},
    {.text = "{{index .vars \"n\" 1}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <index .vars \"n\" 1>: error calling "
              "index: index "
              "of nil pointer"},
    {.text = "{{slice .vars.a 0 1 1}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <slice .vars.a 0 1 1>: error calling "
              "slice: cannot "
              "3-index slice a string"},
    {.text = "{{slice .vars.a 2 1}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <slice .vars.a 2 1>: error calling slice: "
              "index "
              "out of range: 2"},
    {.text = "{{slice .vars.l 2 1}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <slice .vars.l 2 1>: error calling slice: "
              "invalid "
              "slice index: 2 > 1"},
    {.text = "{{slice .vars.m 1}}",
     .error =
         "template: tmpl:1:2: executing \"tmpl\" at <slice .vars.m 1>: error calling slice: can't "
         "slice item of type map[string]interface {}"},
    {.text = "{{slice nil}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <slice nil>: error calling slice: slice "
              "of untyped "
              "nil"},
    {.text = "{{call .vars.a}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <call .vars.a>: error calling call: "
              "non-function "
              "of type string"},
    {.text = "{{call .vars.none}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <call .vars.none>: error calling call: "
              "call of nil"},
    {.text = "{{range .vars.a}}{{end}}",
     .error = "template: tmpl:1:13: executing \"tmpl\" at <.vars.a>: range can't iterate over x"},
    {.text = "{{range $i, $e := 3}}{{end}}",
     .error = "template: tmpl:1:18: executing \"tmpl\" at <3>: range can't iterate over 3"},
    {.text = "{{range .vars.num}}{{end}}",
     .error =
         "template: tmpl:1:13: executing \"tmpl\" at <.vars.num>: range can't iterate over 1.5"},
    {.text = "{{template \"x\"}}",
     .error = "template: tmpl:1:11: executing \"tmpl\" at <{{template \"x\"}}>: template \"x\" not "
              "defined"},
    {.text = "{{define \"d\"}}{{.x.y}}{{end}}{{template \"d\" .vars.a}}",
     .error =
         "template: tmpl:1:18: executing \"d\" at <.x.y>: can't evaluate field x in type string"},
    {.text = "{{$y = 1}}",
     .error = "template: tmpl:1:7: executing \"tmpl\" at <1>: undefined variable: $y"},
    {.text = "{{$x := 1}}{{$x = (print 1) 2}}",
     .error =
         "template: tmpl:1:13: executing \"tmpl\" at <$x := (print 1) 2>: can't give argument to "
         "non-function print 1"},
    {.text = "{{printf \"%s\" kargs}}",
     .error = "template: tmpl:1:14: executing \"tmpl\" at <kargs>: wrong number of args for kargs: "
              "want 1 "
              "got 0"},
    {.text = "{{kargs.x}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <kargs>: wrong number of args for kargs: "
              "want 1 "
              "got 0"},
    {.text = "{{not}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <not>: wrong number of args for not: want "
              "1 got 0"},
    {.text = "{{and}}",
     .error = "template: tmpl:1:2: executing \"tmpl\" at <and>: wrong number of args for and: want "
              "at least "
              "1 got 0"},
    {.text = "{{html}}x", .want = "x"},
    {.text = "{{if .vars.a.b}}{{end}}",
     .error =
         "template: tmpl:1:10: executing \"tmpl\" at <.vars.a.b>: can't evaluate field b in type "
         "interface {}"},
    {.text = "{{.vars.a | printf \"%s\" | len | kargs}}",
     .error = "template: tmpl:1:32: executing \"tmpl\" at <kargs>: wrong type for value; expected "
              "string; "
              "got int"},
};

// A call that succeeds leaves the error location at its last argument; an
// error after it points there, not at the call.
const Case kLocationAfterCall[] = {
    {.text = "{{range print \"x\"}}{{end}}",
     .error = "template: tmpl:1:14: executing \"tmpl\" at <\"x\">: range can't iterate over x"},
    {.text = "{{range kargs \"k\"}}{{end}}",
     .error = "template: tmpl:1:14: executing \"tmpl\" at <\"k\">: range can't iterate over v"},
    {.text = "a\nb {{range $i, $v := .vars.a | printf \"%s%s\" \"y\"}}{{end}}",
     .error = "template: tmpl:2:44: executing \"tmpl\" at <\"y\">: range can't iterate over yx"},
    {.text = "{{(printf \"a\").b}}",
     .error = "template: tmpl:1:10: executing \"tmpl\" at <\"a\">: can't evaluate field b in type "
              "string"},
    {.text = "{{(index .files.f \"x\").y}}",
     .error = "template: tmpl:1:18: executing \"tmpl\" at <\"x\">: can't evaluate field y in type "
              "string"},
    {.text = "{{kargs \"k\" | (print \"b\")}}",
     .error = "template: tmpl:1:8: executing \"tmpl\" at <\"k\">: can't give argument to "
              "non-function print "
              "\"b\""},
    {.text = "{{$y = print \"a\"}}",
     .error = "template: tmpl:1:13: executing \"tmpl\" at <\"a\">: undefined variable: $y"},
    {.text = "{{kargs (len \"ab\")}}",
     .error = "template: tmpl:1:13: executing \"tmpl\" at <\"ab\">: wrong type for value; expected "
              "string; "
              "got int"},
};

// Where the engine departs from its model on purpose: "else with" chains,
// complex numbers are refused, "range $x = ..." assigns the variables it
// names, and %p prints no address.
const Case kKept[] = {
    {.text = "{{with 0}}a{{else with 1}}w{{end}}", .want = "w"},
    {.text = "{{1+2i}}", .error = "template: tmpl:1: complex numbers are not supported: \"1+2i\""},
    {.text = "{{printf \"%T\" 1i}}",
     .error = "template: tmpl:1: complex numbers are not supported: \"1i\""},
    {.text = "{{0i}}", .error = "template: tmpl:1: complex numbers are not supported: \"0i\""},
    {.text = "{{1_2i}}", .error = "template: tmpl:1: complex numbers are not supported: \"1_2i\""},
    {.text = "{{.5i}}", .error = "template: tmpl:1: complex numbers are not supported: \".5i\""},
    {.text = "{{1e3i}}", .error = "template: tmpl:1: complex numbers are not supported: \"1e3i\""},
    {.text = "{{1e-400i}}",
     .error = "template: tmpl:1: complex numbers are not supported: \"1e-400i\""},
    {.text = "{{+2i}}", .error = "template: tmpl:1: complex numbers are not supported: \"+2i\""},
    {.text = "{{-2i}}", .error = "template: tmpl:1: complex numbers are not supported: \"-2i\""},
    {.text = "{{08i}}", .error = "template: tmpl:1: complex numbers are not supported: \"08i\""},
    {.text = "{{0x1p-2i}}",
     .error = "template: tmpl:1: complex numbers are not supported: \"0x1p-2i\""},
    {.text = "{{0x1p-2+0x1p-2i}}",
     .error = "template: tmpl:1: complex numbers are not supported: \"0x1p-2+0x1p-2i\""},
    {.text = "{{1e1_0-2e2i}}",
     .error = "template: tmpl:1: complex numbers are not supported: \"1e1_0-2e2i\""},
    {.text = "{{08+1i}}",
     .error = "template: tmpl:1: complex numbers are not supported: \"08+1i\""},
    {.text = "{{$x := 0}}{{$y := 9}}{{range $x = .vars.l}}{{$y}}{{end}}{{$x}}",
     .want = "999<no value>"},
    {.text = "{{$i := 0}}{{$x := 0}}{{range $i, $x = .vars.l}}[{{$i}}:{{$x}}]{{end}}{{$i}}{{$x}}",
     .want = "[0:p][1:1][2:<no value>]2<no value>"},
    {.text = "{{printf \"%p|%p\" .vars.l .vars.m}}",
     .want = "[%!p(string=p) %!p(float64=1) <nil>]|map[%!p(string=a):%!p(string=x) "
             "%!p(string=b):%!p(float64=1)]"},
};

// One test for each table, so that a single subject can be run by its name with GoogleTest's
// filter.
TEST(RecordTemplate, Text) { check(kText); }
TEST(RecordTemplate, Data) { check(kData); }
TEST(RecordTemplate, Scope0) { check(kScope0); }
TEST(RecordTemplate, Scope1) { check(kScope1); }
TEST(RecordTemplate, Kargs) { check(kKargs); }
TEST(RecordTemplate, Literals) { check(kLiterals); }
TEST(RecordTemplate, Pipelines) { check(kPipelines); }
TEST(RecordTemplate, If) { check(kIf); }
TEST(RecordTemplate, With) { check(kWith); }
TEST(RecordTemplate, Range) { check(kRange); }
TEST(RecordTemplate, Define) { check(kDefine); }
TEST(RecordTemplate, Logic) { check(kLogic); }
TEST(RecordTemplate, Funcs) { check(kFuncs); }
TEST(RecordTemplate, Printf) { check(kPrintf); }
TEST(RecordTemplate, ParseErrors) { check(kParseErrors); }
TEST(RecordTemplate, ExecErrors) { check(kExecErrors); }
// In `{{range print "x"}}` the call starts at column 8 and its argument at 14; the expected error
// says 14. The engine's notion of where it is has to be left alone when a call returns for these
// rows to hold.
TEST(RecordTemplate, LocationAfterCall) { check(kLocationAfterCall); }
// In `{{range $x = .vars.l}}{{$y}}{{end}}` the list has three elements, so 9 is printed three
// times, and $x is left holding the last one, null, which prints as <no value>. The row with two
// variables ends likewise with index 2.
TEST(RecordTemplate, Kept) { check(kKept); }

// The files map's element type is this client's own.
TEST(RecordTemplate, FileSpecTypeName) {
  // The type's name is text that a template can bring out, through %T and through the errors of
  // functions given the wrong kind of value. The names expected here have to change together with
  // the one the engine reports.
  const Case cases[] = {
      {.text = "{{printf \"%T|%T\" .files .files.f}}",
       .want = "map[string]nextboot.FileSpec|nextboot.FileSpec"},
      {.text = "{{kargs .files}}",
       .error = "template: tmpl:1:8: executing \"tmpl\" at <.files>: wrong type for value; "
                "expected string; "
                "got "
                "map[string]nextboot.FileSpec"},
      {.text = "{{slice .files.f 1}}",
       .error = "template: tmpl:1:2: executing \"tmpl\" at <slice .files.f 1>: error calling "
                "slice: can't "
                "slice item of type "
                "nextboot.FileSpec"},
  };
  check(cases);
}

TEST(RecordTemplate, NoBody) {
  // Neither a body nor a parameter is set, though the scope asks for variables and files. That
  // must render like absent data: <no value> for the variable, followed by nothing for the
  // parameter.
  Config c;
  std::string out;
  ASSERT_FALSE(c.evaluateAsTemplate("{{.vars.a}}{{kargs \"k\"}}", kAll, &out));
  EXPECT_EQ(out, "<no value>");
}

TEST(RecordTemplate, SeesLiveValues) {
  Config c = fixture();
  std::string out;
  // The changes are made between building the configuration and rendering, one to each source a
  // template reads. A rendering that worked from values copied when the configuration was built
  // would print the old ones.
  c.Kargs["k"] = "new";
  c.V1->Vars["a"] = "y";
  c.V1->Files["f"]["name"] = "/tmp/g";
  ASSERT_FALSE(c.evaluateAsTemplate("{{kargs \"k\"}} {{.vars.a}} {{.files.f.name}}", kAll, &out));
  EXPECT_EQ(out, "new y /tmp/g");
}

// Deep nesting and recursion run; past their bounds they end in an error,
// never in a stack overflow.
TEST(RecordTemplate, DeepNestingAndRecursion) {
  Config c = fixture();
  // A list of one element, so that a range over it runs its body exactly once and thousands of
  // nested ranges still print a single 1.
  c.V1->Vars["one"] = List{"x"};
  std::string out;
  auto repeat = [](std::string_view s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  const std::string tooDeep = "template: tmpl:1: max expression depth exceeded";
  // The bound is 10000 levels, counted apart for parentheses and for blocks: the third text has
  // 5000 `with` and 5000 `range` around 10000 parentheses and still renders. One level more of
  // either kind fails. The text of 20000 opening parentheses is never closed, but the depth is
  // reported first. The last text declares the same name 1000 times; each `:=` adds a variable
  // even when the name is in use, so the count runs out.
  const struct {
    std::string text, want;
  } nesting[] = {
      {"{{" + repeat("(", 10000) + "1" + repeat(")", 10000) + "}}", "1"},
      {repeat("{{if 1}}", 10000) + "x" + repeat("{{end}}", 10000), "x"},
      {repeat("{{with .}}", 5000) + repeat("{{range $.vars.one}}", 5000) + "{{" +
           repeat("(", 10000) + "1" + repeat(")", 10000) + "}}" + repeat("{{end}}", 10000),
       "1"},
      {"{{" + repeat("(", 10001) + "1" + repeat(")", 10001) + "}}", tooDeep},
      {repeat("{{if 1}}", 10001) + "x" + repeat("{{end}}", 10001), tooDeep},
      {"{{" + repeat("(", 20000), tooDeep},
      {repeat("{{$v := 1}}", 1000), "template: tmpl:1: too many variables in scope"},
  };
  for (const auto& k : nesting) {
    Error err = c.evaluateAsTemplate(k.text, kAll, &out);
    // Success and failure share one column of expected texts, since no output here could be
    // mistaken for an error. The message shows only the first 40 bytes of texts that run to many
    // thousands.
    EXPECT_EQ(err ? err.text() : out, k.want) << k.text.substr(0, 40);
  }

  // Template calls recurse up to 100,000 deep: the last call fails.
  const std::string countdown =
      "{{define \"a\"}}{{if .}}{{len .}},{{template \"a\" (slice . 1)}}{{end}}{{end}}{{template "
      "\"a\" "
      ".vars.s}}";
  // Each call prints the length of its text and calls itself with one byte less, until the text is
  // empty and prints nothing. A text of three bytes would give "3,2,1,", which is the pattern that
  // `want` is built from.
  for (int depth : {150, 1000}) {
    c.V1->Vars["s"] = std::string(static_cast<size_t>(depth), 'x');
    std::string want;
    for (int i = depth; i > 0; --i) want += std::to_string(i) + ",";
    Error err = c.evaluateAsTemplate(countdown, kAll, &out);
    ASSERT_FALSE(err) << depth << ": " << err.text();
    EXPECT_EQ(out, want) << depth;
  }
  // A text of 100000 bytes takes 100001 calls, one for each length from 100000 down to 0. The call
  // for the empty text is one more than the bound allows, so the error comes from inside "a", at
  // the nested call in column 43.
  c.V1->Vars["s"] = std::string(100000, 'x');
  Error err = c.evaluateAsTemplate(countdown, kAll, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "template: tmpl:1:43: executing \"a\" at <{{template \"a\" (slice . 1)}}>: exceeded "
            "maximum template depth (100000)");

  // Data nested as deep as a document may hold prints.
  Value deep = List{};
  // Starting from one empty list, each round wraps the list built so far in another one, so 10000
  // rounds give 10001 levels and as many pairs of brackets. Moving the inner list outwards avoids
  // copying the whole nest in each round.
  for (int i = 0; i < 10000; ++i) {
    List outer;
    outer.push_back(std::move(deep));
    deep = Value(std::move(outer));
  }
  c.V1->Vars["deep"] = std::move(deep);
  const std::string brackets = repeat("[", 10001) + repeat("]", 10001);
  // An action's result, `print` and `printf` each turn a value into text, so each is asked to
  // manage the full depth.
  for (const char* t : {"{{.vars.deep}}", "{{print .vars.deep}}", "{{printf \"%v\" .vars.deep}}"}) {
    ASSERT_FALSE(c.evaluateAsTemplate(t, kAll, &out)) << t;
    EXPECT_EQ(out, brackets) << t;
  }
}

// Runs `render` in a child process whose address space may grow by only
// `room` bytes beyond what it holds: what it returns, the output or the
// error's text.
template <typename F>
std::string renderWithin(size_t room, F render) {
  // The limit is set inside the child, which leaves the address space of the test process as it
  // was for the tests that follow.
  return testutil::inChild([&]() -> std::string {
    // If the limit can't be set, the reason is returned in place of a rendering. It matches no
    // expected text, so the test fails with the reason shown instead of passing without a limit.
    if (std::string failed = testutil::limitAddressSpace(room); !failed.empty()) return failed;
    return render();
  });
}

// When the second argument is a std::string this overload and the template fit equally well, and
// C++ then prefers the plain function; a lambda can only go to the template. The attribute is
// needed because the test that calls this is compiled out under a sanitizer, which would leave the
// function unused.
[[maybe_unused]] std::string renderWithin(size_t room, const std::string& text) {
  // Built before the limit is in place, so the fixture's own memory is not taken from the room
  // that the rendering gets.
  Config c = fixture();
  return renderWithin(room, [&] {
    std::string out;
    Error err = c.evaluateAsTemplate(text, kAll, &out);
    // The child hands back a single string, so an error travels as its text, in the same way as
    // output. The caller tells them apart by the text it expects.
    return err ? err.text() : out;
  });
}

// Under a memory limit the engine takes a smaller stack for deep work, and
// when not even the smallest can be had, or the heap runs out, says that
// memory is missing rather than blaming the template.
TEST(RecordTemplate, DeepWorkUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory leaves no room for an address-space limit";
#else
  // Nested blocks around one letter: for n = 2 this is {{if 1}}{{if 1}}x{{end}}{{end}}. The output
  // is "x" for every n within the bound, so a case differs only in how much stack and heap it
  // takes.
  auto nested = [](int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += "{{if 1}}";
    r += "x";
    for (int i = 0; i < n; ++i) r += "{{end}}";
    return r;
  };
  const size_t MiB = size_t{1} << 20;
  // As many parentheses as the parser accepts, so this is the hardest case of its kind that must
  // still render.
  const std::string parens = "{{" + std::string(10000, '(') + "1" + std::string(10000, ')') + "}}";
  // Room for a 32 MiB stack and the heap that the deepest nesting needs,
  // then for only the smallest stack, 16 MiB.
  const struct {
    // The bytes that the child may add to its address space. Of 56 MiB a 32 MiB stack leaves 24
    // for the heap and the rest; of 28 MiB a 16 MiB stack leaves 12.
    size_t room;
    // How many nested blocks are expected to fit into that room. The smaller room is tried with
    // 2000 instead of 10000, while the parentheses are tried at their full depth in both.
    int ifs;
  } limits[] = {{56 * MiB, 10000}, {28 * MiB, 2000}};
  for (const auto& l : limits) {
    // 70 levels look harmless, yet they already need the separate stack: the same text fails at 10
    // MiB below with the error about reserving one.
    EXPECT_EQ(renderWithin(l.room, nested(70)), "x") << l.room / MiB;
    EXPECT_EQ(renderWithin(l.room, nested(l.ifs)), "x") << l.room / MiB;
    EXPECT_EQ(renderWithin(l.room, parens), "1") << l.room / MiB;
  }
  // This return ends the whole test, so under emulation the thread case and the doubling text
  // below are passed over as well.
  if (testutil::passedOverUnderEmulation("qemu-user does not apply an address-space limit")) return;
  EXPECT_EQ(renderWithin(10 * MiB, nested(70)),
            "template: tmpl: cannot reserve a stack for deep nesting: cannot allocate memory");
  EXPECT_EQ(renderWithin(10 * MiB, parens),
            "template: tmpl:1: cannot reserve a stack for deep nesting: cannot allocate memory");

  // No thread may be started: as a user other than root (who is exempt),
  // with no process to spare.
  Config c = fixture();
  // Giving up root and lowering a hard limit can't be undone by the process that does it, so both
  // happen in a child. Memory is not limited here, which leaves starting the thread as the step
  // that fails.
  EXPECT_EQ(testutil::inChild([&]() -> std::string {
              if (getuid() == 0 && setuid(65534) != 0) return "setuid failed";
              // Soft and hard limit are both 0, so the child has no way to raise the limit again.
              rlimit none{0, 0};
              // The steps before the rendering return a text of their own when they fail. It
              // differs from the expected error, so a setup that didn't work can't be taken for a
              // pass.
              if (setrlimit(RLIMIT_NPROC, &none) != 0) return "setrlimit failed";
              std::string out;
              Error err = c.evaluateAsTemplate(nested(70), kAll, &out);
              return err ? err.text() : out;
            }),
            "template: tmpl: cannot start a thread for deep nesting: resource temporarily "
            "unavailable");

  // Text that doubles to 256 MiB, with the engine's bounds on text lifted:
  // far past the room, and still harmless should the limit not hold.
  std::string doubling = "{{$x := \"abcdefgh\"}}";
  // Eight bytes doubled 25 times are 8 * 33554432 = 268435456 bytes, which is 256 MiB. Since only
  // the length is printed at the end, the memory goes to text made by printf and not to the
  // output.
  for (int i = 0; i < 25; ++i) doubling += "{{$x = printf \"%s%s\" $x $x}}";
  doubling += "{{len $x}}";
  EXPECT_EQ(renderWithin(64 * MiB,
                         [&] {
                           // The engine is called directly because evaluateAsTemplate is given
                           // only a text, a scope and an output, and the bounds have to be changed
                           // for this case.
                           tmpl::Tree tree;
                           if (Error err = tmpl::parse("tmpl", doubling, {}, &tree))
                             return err.text();
                           tmpl::ExecLimits unbounded;
                           // Both bounds on text have to go: the one on output and the one on what
                           // functions make. With the latter at its usual 67108864 bytes the run
                           // could end in that bound's error, and the handling of an exhausted
                           // heap would not be reached.
                           unbounded.maxBytes = unbounded.maxMade = SIZE_MAX;
                           std::string out;
                           // The data can be left empty, as the text uses only its own variable
                           // and built-in functions.
                           Error err = tmpl::execute(tree, {}, {}, &out, unbounded);
                           return err ? err.text() : out;
                         }),
            "template: tmpl: out of memory");
#endif
}

// Output and work stay bounded even when loops or doubling could explode.
TEST(RecordTemplate, GrowthIsBounded) {
  Config c = fixture();
  // 64 elements, used as a loop counter: their content doesn't matter, only that a range over them
  // runs 64 times.
  List many(64, Value("ab"));
  c.V1->Vars["many"] = many;
  std::string out;
  // $x starts with 2 bytes and doubles once for each of 64 elements, which no memory could hold.
  // Nothing is printed on the way, so only the bound on text made by functions can stop it.
  Error err = c.evaluateAsTemplate(
      "{{$x := \"ab\"}}{{range .vars.many}}{{$x = printf \"%s%s\" $x $x}}{{end}}", kAll, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "template: tmpl:1:41: executing \"tmpl\" at <printf \"%s%s\" $x $x>: "
            "exceeded maximum text made by functions (67108864 bytes)");
  EXPECT_EQ(out, "");
  // Text that is not output does not count against the output's bound.
  ASSERT_FALSE(c.evaluateAsTemplate(
      "{{len (printf \"%9999999s%9999999s%9999999s%9999999s\" \"\" \"\" \"\" \"\")}}", kAll, &out));
  // The four widths make 4 * 9999999 = 39999996 bytes of padding, which stays under the 67108864
  // that functions may make. The output itself is just the eight digits of that count.
  EXPECT_EQ(out, "39999996");

  tmpl::Tree tree;
  ASSERT_FALSE(tmpl::parse(
      "t", "{{range .vars.many}}{{range $.vars.many}}{{range $.vars.many}}x{{end}}{{end}}{{end}}",
      {}, &tree));
  TemplateInput input;
  // Only the variables are offered; files and parameters stay null. The data made from `input`
  // points into it and into `c`, so both have to live until the last execute call of this test.
  input.vars = &c.V1->Vars;
  const tmpl::Data data = templateData(input);
  std::string small;
  // The three loops would print 64 * 64 * 64 = 262144 letters, far beyond 1000. The step bound is
  // set very high so that it can't end the run before the output bound does.
  err = tmpl::execute(tree, data, {}, &small, {.maxBytes = 1000, .maxSteps = 1u << 30});
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.text(),
      "template: t:1:62: executing \"t\" at <x>: exceeded maximum template output (1000 bytes)");
  // The step bound names the action that was running when it ended the run.
  const struct {
    // The first text has an empty inner body and prints nothing, so no bound on text could end it;
    // with 64 * 64 = 4096 inner rounds it passes its 1000 steps well before the end.
    const char* text;
    // Small numbers chosen so that the run ends inside a known action. If the engine counts its
    // steps differently, the run stops elsewhere and the expected location changes with it.
    uint64_t steps;
    const char* want;
  } stepCases[] = {
      {"{{range .vars.many}}{{range $.vars.many}}{{end}}{{end}}", 1000,
       "template: t:1:28: executing \"t\" at <{{range $.vars.many}}{{end}}>: exceeded maximum "
       "template steps (1000)"},
      {"{{range .vars.many}}{{print 1 | len}}{{end}}", 13,
       "template: t:1:32: executing \"t\" at <len>: exceeded maximum template steps (13)"},
      {"{{range .vars.many}}x{{end}}", 5,
       "template: t:1:20: executing \"t\" at <x>: exceeded maximum template steps (5)"},
  };
  for (const auto& k : stepCases) {
    tmpl::Tree t;
    // Parsing is separate from running and must succeed here; the bound on steps is handed to
    // execute alone.
    ASSERT_FALSE(tmpl::parse("t", k.text, {}, &t));
    err = tmpl::execute(t, data, {}, &small, {.maxSteps = k.steps});
    ASSERT_TRUE(err) << k.text;
    EXPECT_EQ(err.text(), k.want);
  }
}

// The evaluation of variables, environment values and commands through the
// record's templates, each stage with its own scope.
Config evaluationConfig() {
  Config c;
  // Values that matter when text is inserted into a command: "spaced" has quotes that word
  // splitting acts on, "open" begins an action without closing it, and "inner" holds a complete
  // action. The last two show whether inserted text is rendered a second time.
  c.Kargs = {{"k", "v"}, {"spaced", "a 'b c'"}, {"open", "{{oops"}, {"inner", "{{.vars.a}}"}};
  // The body exists but is empty; each test fills in the variables, files, environment or commands
  // it needs.
  c.V1 = std::make_unique<V1>();
  return c;
}

TEST(RecordEvaluate, Vars) {
  Config c = evaluationConfig();
  // A list is joined with spaces into one text, so -v, 3 and true become "-v 3 true", and an empty
  // list becomes empty text. "other" asks for another variable and gets <no value>: variables are
  // rendered without a view of each other, so the order in which they are taken can't change the
  // result.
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
  // Comparing the whole map also checks the kinds: what was a list has to be stored back as text.
  EXPECT_EQ(c.V1->Vars, want);
}

TEST(RecordEvaluate, VarErrors) {
  const struct {
    // The value under test, put in place of variable "z". Numbers, null, truth values and maps are
    // refused with their type and value; text and lists are accepted and can fail only in the
    // rendering. The number 5 is reported as float64, the type that numbers of the configuration
    // have.
    Value v;
    std::string want;
  } cases[] = {
      {Value(5), "Unsupported type: float64 5"},
      {Value(), "Unsupported type: <nil> <nil>"},
      {Value(true), "Unsupported type: bool true"},
      {Value(Map{{"a", 1}}),
       "Unsupported type: map[string]interface {} map[string]interface {}{\"a\":1}"},
      {Value("{{"), "template: tmpl:1: unclosed action"},
      {Value(List{"{{nosuch}}"}), "template: tmpl:1: function \"nosuch\" not defined"},
  };
  for (const auto& tc : cases) {
    // evaluateVars rewrites the variables in place, even when it fails, so each case needs a
    // configuration of its own.
    Config c = evaluationConfig();
    // Variables are taken in no fixed order: "a" is either already
    // rewritten when the fault stops the evaluation, or not touched yet.
    c.V1->Vars = {{"a", List{"x", 1}}, {"z", tc.v}};
    EXPECT_EQ(c.evaluateVars().text(), tc.want);
    const Value& a = c.V1->Vars["a"];
    // Both outcomes are whole: the joined text "x 1" or the list as it was given. A value in
    // between, such as a half-joined list, would fail here.
    EXPECT_TRUE(a == Value("x 1") || a == Value(List{"x", 1})) << tc.want;
  }
  // A list is joined before it is rendered, and keeps the joined text.
  Config c = evaluationConfig();
  // The list becomes "{{ 1", which opens an action and doesn't close it. The failed evaluation
  // leaves that text in place of the list, so after an error the caller can't count on the
  // original variables.
  c.V1->Vars = {{"z", List{"{{", 1}}};
  EXPECT_EQ(c.evaluateVars().text(), "template: tmpl:1: unclosed action");
  EXPECT_EQ(c.V1->Vars["z"], Value("{{ 1"));
}

TEST(RecordEvaluate, Env) {
  Config c = evaluationConfig();
  c.V1->Vars = {{"a", "A"}};
  c.V1->Files = {{"f", FileSpec{{"url", "http://h/f"}, {"name", "/tmp/f-1"}}}};
  // Environment values see variables, files and parameters. Names are left alone: the third
  // entry's name is an action, and it is still the same text afterwards, with its value unchanged.
  // Missing fields give <no value> here too and do not stop the evaluation.
  c.V1->Env = {{"FILE", "{{.files.f.name}}"},
               {"MIX", "{{.vars.a}}:{{kargs \"k\"}}:{{.files.f.nosuch}}:{{.vars.nosuch}}"},
               {"{{.vars.a}}", "x"}};
  ASSERT_FALSE(c.evaluateEnv());
  const StringMap want = {
      {"FILE", "/tmp/f-1"}, {"MIX", "A:v:<no value>:<no value>"}, {"{{.vars.a}}", "x"}};
  EXPECT_EQ(c.V1->Env, want);

  // `kargs` without an argument parses but fails when it runs, so this reaches the evaluation
  // proper and not just the parser.
  c.V1->Env = {{"BAD", "{{kargs}}"}};
  EXPECT_EQ(c.evaluateEnv().text(),
            "template: tmpl:1:2: executing \"tmpl\" at <kargs>: wrong number of args for kargs: "
            "want 1 got 0");
  // Unlike a joined list in evaluateVars, the value that failed keeps its original text.
  EXPECT_EQ(c.V1->Env["BAD"], "{{kargs}}");
}

TEST(RecordEvaluate, Commands) {
  Config c = evaluationConfig();
  c.V1->Vars = {{"a", "A"}};
  // A command given as text is rendered, split into words as a shell would, and its words are
  // rendered again; a list is rendered element by element, just once, without splitting. So
  // "spaced" gives the two words a and "b c" in a text but stays one word in a list, and "inner"
  // becomes A in a text but stays {{.vars.a}} in a list.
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
  // Elements of a list that are not text become their printed form, such as 1e+06, <nil> and [1
  // x]. An entry that is neither text nor a list is left as it is and causes no error. A text with
  // only a comment becomes an empty list. The byte \xff turns into U+FFFD on its way through word
  // splitting and is kept in a list.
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
  // An ASSERT, because the loop below indexes the commands by the length of `want` and would read
  // past their end if there were fewer.
  ASSERT_EQ(c.V1->Commands.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // The first comparison looks at the words that an entry gives when read as a string array, the
    // second at the stored value itself. The second is stricter, as it also tells a number from
    // its text.
    EXPECT_EQ(evaluate::interfaceToStringArray(c.V1->Commands[i]),
              evaluate::interfaceToStringArray(want[i]))
        << i;
    EXPECT_EQ(c.V1->Commands[i], want[i]) << i;
  }
}

TEST(RecordEvaluate, CommandErrors) {
  const struct {
    // Faults from each stage: the first three come from word splitting and carry no "template: "
    // prefix, the others from rendering. With "open" the first rendering gives echo {{oops, which
    // splits into two words; rendering the second one then stops at the unknown name before the
    // missing end of the action is noticed.
    Value bad;
    std::string want;
  } cases[] = {
      {"echo \"unclosed", "EOF found when expecting closing quote"},
      {"echo 'unclosed", "EOF found when expecting closing quote"},
      {"echo \\", "EOF found after escape character"},
      {"echo {{", "template: tmpl:1: unclosed action"},
      // The inserted "{{oops" survives the first rendering and fails the second.
      {"echo {{kargs \"open\"}}", "template: tmpl:1: function \"oops\" not defined"},
      {List{"echo", "{{nosuch}}"}, "template: tmpl:1: function \"nosuch\" not defined"},
  };
  for (const auto& tc : cases) {
    Config c = evaluationConfig();
    // The faulty entry stands second, between good ones, so that what happened before it and after
    // it can be told apart.
    c.V1->Commands = {"true 1", tc.bad, "false 2", List{"x", 3}};
    EXPECT_EQ(c.evaluateCommands().text(), tc.want);
    // Entries before the fault are already word lists.
    EXPECT_EQ(c.V1->Commands[0], Value(List{"true", "1"})) << tc.want;
    // The commands are taken in order and the evaluation stops at the first fault: the last entry
    // still holds the number 3, which would have become the text "3" had it been reached.
    EXPECT_EQ(c.V1->Commands[3], Value(List{"x", 3})) << tc.want;
  }
}

}  // namespace
}  // namespace nextboot
