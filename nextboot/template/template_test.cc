#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "nextboot/template/stack.h"
#include "nextboot/template/template.h"
#include "nextboot/v1.h"
#include "nextboot/v1_template.h"
#include "tests/testutil.h"

namespace nextboot {
namespace {

// The configuration every case renders against.
Config fixture() {
  Config c;
  c.Kargs = {{"k", "v"}, {"sp", "a b"}};
  c.V1 = std::make_unique<V1>();
  c.V1->Vars = {{"a", "x"},
                {"n", Value()},
                {"num", 1.5},
                {"l", List{"p", 1, Value()}},
                {"m", Map{{"b", 1}, {"a", "x"}}},
                {"e", ""}};
  FileSpec g;
  g.null = true;
  c.V1->Files = {{"f", FileSpec{{"url", "u"}, {"name", "/tmp/f"}}}, {"g", g}};
  return c;
}

struct Case {
  TemplateScope scope;
  const char* text;
  const char* want;  // the output, or the error's text
  bool err;
};

template <size_t N>
void check(const Case (&cases)[N]) {
  Config c = fixture();
  for (const Case& k : cases) {
    std::string out = "stale";
    Error err = c.evaluateAsTemplate(k.text, k.scope, &out);
    if (k.err) {
      EXPECT_TRUE(err) << k.text;
      EXPECT_EQ(err.text(), k.want) << k.text;
      EXPECT_EQ(out, "") << k.text;
    } else {
      EXPECT_FALSE(err) << k.text << ": " << err.text();
      EXPECT_EQ(out, k.want) << k.text;
    }
  }
}

const Case kText[] = {
    {3, "a\377b{{\"\377\"}}{{`\376`}}", "a\377b\357\277\275\376", false},
    {3, "", "", false},
    {3, "plain/url?x=1", "plain/url?x=1", false},
    {3, "a }} b", "a }} b", false},
    {3, "{{\"{{\"}}", "{{", false},
    {3, "{{`}}`}}", "}}", false},
    {3, "x{{/* note */}}y", "xy", false},
    {3, "{{/* a\nb */}}c", "c", false},
    {3, "{{23 -}} < {{- 45}}", "23<45", false},
    {3, "a  \n{{- .vars.a -}}\n  b", "axb", false},
    {3, "x {{- /* c */ -}} y", "xy", false},
    {3, "{{-3}}", "-3", false},
    {3, "{{- 3}}", "3", false},
    {3, "a\t{{-\t.vars.a\t-}}\tb", "axb", false},
};

const Case kData[] = {
    {3, "{{.vars.a}}|{{.vars.none}}|{{.nokey}}|{{.nokey.x.y}}|{{.vars.none.y}}|{{.files.h.url}}",
     "x|<no value>|<no value>|<no value>|<no value>|<no value>", false},
    {3, "{{.files.f.name}} {{.files.f.url}} {{.files.f.sha256}} {{.files.f}}",
     "/tmp/f u <no value> map[name:/tmp/f url:u]", false},
    {3, "{{.files.g}}|{{.files.g.url}}|{{.vars.n}}", "map[]|<no value>|<no value>", false},
    {3, "{{.vars}}", "map[a:x e: l:[p 1 <nil>] m:map[a:x b:1] n:<nil> num:1.5]", false},
    {3, "{{.}}",
     "map[files:map[f:map[name:/tmp/f url:u] g:map[]] vars:map[a:x e: l:[p 1 <nil>] m:map[a:x b:1] "
     "n:<nil> num:1.5]]",
     false},
    {3, "{{$.vars.a}}{{$}}",
     "xmap[files:map[f:map[name:/tmp/f url:u] g:map[]] vars:map[a:x e: l:[p 1 <nil>] m:map[a:x "
     "b:1] n:<nil> num:1.5]]",
     false},
    {3, "{{.vars.l}} {{.vars.m}} {{.vars.num}}", "[p 1 <nil>] map[a:x b:1] 1.5", false},
    {3, "{{(index .files \"f\").url}}", "u", false},
    {3, "{{$x := .vars.n}}{{$x.y}}", "<no value>", false},
};

const Case kScope0[] = {
    {0, "{{.vars.a}}|{{.files.f.name}}|{{.}}|{{kargs \"k\"}}", "<no value>|<no value>|map[]|v",
     false},
};

const Case kScope1[] = {
    {1, "{{.vars.a}}|{{.files.f.name}}|{{.}}",
     "x|<no value>|map[vars:map[a:x e: l:[p 1 <nil>] m:map[a:x b:1] n:<nil> num:1.5]]", false},
};

const Case kKargs[] = {
    {3, "x{{kargs \"k\"}}y{{kargs \"none\"}}z", "xvyz", false},
    {3, "{{\"sp\" | kargs}}", "a b", false},
    {3, "{{kargs .vars.a}}", "", false},
};

const Case kLiterals[] = {
    {3, "{{'a'}} {{'\\n'}} {{'\\''}} {{'\\x41'}} {{'\\u00e9'}} {{'\346\234\254'}}",
     "97 10 39 65 233 26412", false},
    {3,
     "{{0x10}} {{010}} {{0o17}} {{0b11}} {{1_000}} {{-5}} {{+5}} {{1e3}} {{.5}} {{-0}} {{0x1.8p1}} "
     "{{1.50}}",
     "16 8 15 3 1000 -5 5 1000 0.5 0 3 1.5", false},
    {3, "{{1e6}} {{100000.0}} {{1e-5}} {{0.0001}} {{123456789.0}} {{1e21}}",
     "1e+06 100000 1e-05 0.0001 1.23456789e+08 1e+21", false},
    {3, "{{\"\\x41\\101\\u00e9\\U0001F600\\t|\"}}", "AA\303\251\360\237\230\200\t|", false},
    {3, "{{`a\\nb`}}", "a\\nb", false},
    {3, "{{true}} {{false}}", "true false", false},
    {3, "{{1e-400}}", "0", false},
    {3, "{{printf \"%T %T %T %T %T\" 1 1.0 0xef 'a' 1e3}}", "int float64 int int float64", false},
};

const Case kPipelines[] = {
    {3, "{{\"x\" | printf \"%s-%s\" \"a\"}}", "a-x", false},
    {3, "{{.vars.a | printf \"%q\" | printf \"%s!\"}}", "\"x\"!", false},
    {3, "{{.vars.a |}}", "x", false},
    {3, "{{(printf \"%s\" \"ab\")}}", "ab", false},
    {3, "{{$x := 1}}{{$x}}", "1", false},
    {3, "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2", false},
    {3, "{{$x := 1}}{{if true}}{{$x := 2}}{{end}}{{$x}}", "1", false},
    {3, "{{$1 := 2}}{{$1}}", "2", false},
    {3, "{{$a := .vars}}{{$a.a}}", "x", false},
    {3, "{{$\340\242\276\331\240 := 1}}{{$\340\242\276\331\240}}", "1", false},
};

const Case kIf[] = {
    {3, "{{if 1}}a{{else if 0}}b{{else}}c{{end}}", "a", false},
    {3, "{{if 0}}a{{else if 0}}b{{else}}c{{end}}", "c", false},
    {3,
     "{{if .vars.l}}l{{end}}{{if .vars.e}}e{{end}}{{if .files.g}}g{{end}}{{if "
     ".vars.n}}n{{end}}{{if 0.0}}z{{end}}{{if \"false\"}}s{{end}}{{if .files}}f{{end}}",
     "lsf", false},
    {3, "{{if $x := .vars.a}}{{$x}}{{else}}{{$x}}!{{end}}", "x", false},
};

const Case kWith[] = {
    {3, "{{with .vars.a}}[{{.}}]{{else}}none{{end}}", "[x]", false},
    {3, "{{with .vars.none}}[{{.}}]{{else}}none{{end}}", "none", false},
    {3, "{{with 0}}a{{else with .vars.a}}b{{.}}{{else}}c{{end}}", "bx", false},
    {3, "{{with .files.f}}{{.url}}{{end}}", "u", false},
};

const Case kRange[] = {
    {3, "{{range .vars.none}}x{{else}}empty{{end}}", "empty", false},
    {3, "{{range $i, $v := .vars.l}}{{$i}}:{{$v}},{{end}}", "0:p,1:1,2:<no value>,", false},
    {3, "{{range $v := .vars.m}}{{$v}},{{end}}", "x,1,", false},
    {3, "{{range $k, $v := .vars.m}}{{$k}}={{$v}};{{end}}", "a=x;b=1;", false},
    {3, "{{range .vars.l}}{{if eq . \"p\"}}{{continue}}{{end}}[{{.}}]{{end}}",
     "template: tmpl:1:22: executing \"tmpl\" at <eq . \"p\">: error calling eq: incompatible "
     "types for comparison",
     true},
    {3, "{{range .vars.l}}{{.}}{{break}}{{end}}", "p", false},
    {3, "{{range $k, $v := .files}}{{$k}}={{$v.url}};{{end}}", "f=u;g=<no value>;", false},
    {3, "{{range .}}{{.}};{{end}}",
     "map[f:map[name:/tmp/f url:u] g:map[]];map[a:x e: l:[p 1 <nil>] m:map[a:x b:1] n:<nil> "
     "num:1.5];",
     false},
    {3, "{{range .vars.l}}[{{.}}]{{end}}", "[p][1][<no value>]", false},
    {3, "{{range .files.f}}{{.}},{{end}}", "/tmp/f,u,", false},
    {3, "{{range .vars.e}}x{{else}}e{{end}}",
     "template: tmpl:1:13: executing \"tmpl\" at <.vars.e>: range can't iterate over ", true},
    {3, "{{$x := 0}}{{range .vars.l}}{{$x = .}}{{end}}{{$x}}", "<no value>", false},
};

const Case kDefine[] = {
    {3, "{{define \"d\"}}[{{.}}]{{end}}{{template \"d\" .vars.a}}{{template \"d\"}}",
     "[x][<no value>]", false},
    {3, "{{block \"b\" .vars.a}}<{{.}}>{{end}}{{template \"b\" \"z\"}}", "<x><z>", false},
    {3, "{{define \"tmpl\"}}self{{end}}", "self", false},
    {3, "{{define \"a\"}}1{{end}}{{define \"a\"}} {{end}}{{template \"a\"}}", "1", false},
    // The text is the last definition of its own name: it replaces an empty
    // one, and gives way to a full one when it is blank itself.
    {3, "{{define \"tmpl\"}}{{end}}x", "x", false},
    {3, "  {{define \"tmpl\"}}{{end}}", "  ", false},
    {3, "{{define \"tmpl\"}}x{{end}}\n ", "x", false},
    {3, "{{define \"tmpl\"}}x{{end}}\n\ny",
     "template: tmpl:3: template: multiple definition of template \"tmpl\"", true},
    {3, "{{define \"a\"}}{{/* c */}}{{end}}{{define \"a\"}}y{{end}}{{template \"a\"}}", "y", false},
    {3, "{{define \"a\"}}a{{end}}{{block \"a\" 1}} {{end}}", "a", false},
    // Blank as in Unicode: U+00A0, U+0085, U+1680, U+2000-U+200A, U+2028,
    // U+2029, U+202F, U+205F and U+3000 are white space, U+200B, U+180E and
    // U+FEFF are not, nor is a byte that is not UTF-8.
    {3,
     "{{define \"a\"}}x{{end}}{{define "
     "\"a\"}}\u00a0\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\v\f{{end}}{{template "
     "\"a\"}}",
     "x", false},
    {3, "{{define \"a\"}}x{{end}}{{define \"a\"}}\u200b{{end}}",
     "template: tmpl:1: template: multiple definition of template \"a\"", true},
    {3, "{{define \"a\"}}x{{end}}{{define \"a\"}}\u180e{{end}}",
     "template: tmpl:1: template: multiple definition of template \"a\"", true},
    {3, "{{define \"a\"}}x{{end}}{{define \"a\"}}\ufeff{{end}}",
     "template: tmpl:1: template: multiple definition of template \"a\"", true},
    {3, "{{define \"a\"}}x{{end}}{{define \"a\"}}\205{{end}}",
     "template: tmpl:1: template: multiple definition of template \"a\"", true},
};

const Case kLogic[] = {
    {3, "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}} {{not 0}} {{not .vars.a}}",
     "0 2 3  true false", false},
    {3, "{{or .vars.none \"dflt\"}}", "dflt", false},
    {3, "{{and 1 .none}}", "<no value>", false},
    {3, "{{and .vars.e \"x\"}}", "", false},
    {3, "{{or 1 (index 1 1)}}", "1", false},
    {3, "{{and 0 (index 1 1)}}", "0", false},
    {3,
     "{{eq .vars.a \"x\"}} {{eq 1 2 1}} {{eq .vars.none .vars.n}} {{eq .vars.none \"x\"}} {{ne "
     ".vars.a \"x\"}}",
     "true true true false false", false},
    {3,
     "{{lt \"a\" \"b\"}} {{lt 1 2}} {{le 2 2}} {{gt 1.5 .vars.num}} {{ge 1.5 .vars.num}} {{eq "
     "(index .vars.a 0) 120}}",
     "true true true false true true", false},
    // File specs compare by kind: nil only to nil (a null spec, a missing
    // one), never to a map.
    {3,
     "{{eq .files.g nil}} {{eq .files.f .files.g}} {{ne .files.f .files.g}} {{eq .files.g "
     ".files.h}} {{eq .files.g .vars.n}} {{eq .files.f nil}} {{eq .files.g .files}} {{eq (index "
     ".files \"h\") .files.g}} {{ne .files.g nil}}",
     "true false true true true false false true false", false},
};

const Case kFuncs[] = {
    {3, "{{len .vars.a}} {{len .vars.l}} {{len .files}} {{len .}} {{len .files.g}}", "1 3 2 2 0",
     false},
    {3,
     "{{index .vars.l 0}} {{index .vars.a 0}} {{index .vars \"none\"}} {{index .files \"g\" "
     "\"k\"}} {{index .vars.m \"a\"}} {{index .}}",
     "p 120 <no value>  x map[files:map[f:map[name:/tmp/f url:u] g:map[]] vars:map[a:x e: l:[p 1 "
     "<nil>] m:map[a:x b:1] n:<nil> num:1.5]]",
     false},
    {3, "{{slice .vars.a 1}}|{{slice .vars.l 1 2}}|{{slice \"abcd\" 1 3}}|{{slice .vars.l}}",
     "|[1]|bc|[p 1 <nil>]", false},
    {3,
     "{{slice (slice .vars.l 0 1) 0 3}}|{{slice (slice .vars.l 0 1 2) 0 2}}|{{range slice .vars.l "
     "1}}{{.}},{{end}}",
     "[p 1 <nil>]|[p 1]|1,<no value>,", false},
    {3, "{{slice (slice .vars.l 1 2 2) 0 2}}",
     "template: tmpl:1:2: executing \"tmpl\" at <slice (slice .vars.l 1 2 2) 0 2>: error calling "
     "slice: index out of range: 2",
     true},
    {3, "{{print 1 2 \"a\" 3 nil .vars.none}}", "1 2a3 <nil> <nil>", false},
    {3, "{{println 1 \"a\" 2}}", "1 a 2\n", false},
    {3, "{{html \"<a href='x'>&\\\"\"}} {{html .vars.none}} {{html \"<\" 1}}",
     "&lt;a href=&#39;x&#39;&gt;&amp;&#34; &lt;no value&gt; &lt;1", false},
    {3, "{{js \"a<b>&='\\\"\\\\\\u00e9\\u2028\\x01\"}}",
     "a\\u003Cb\\u003E\\u0026\\u003D\\'\\\"\\\\\303\251\\u2028\\u0001", false},
    {3, "{{urlquery \"a b/c~?=&\" 1}}", "a+b%2Fc~%3F%3D%261", false},
};

const Case kPrintf[] = {
    {3, "{{printf \"%q|%+q\" \"\\u00a0\303\251\\u0378\" \"\\u00a0\303\251\"}}",
     "\"\\u00a0\303\251\\u0378\"|\"\\u00a0\\u00e9\"", false},
    {3,
     "{{printf \"%q|%+q|%q|%q|%q|%+q|%+q\" '\\u00a0' '\303\251' '\"' '\\\\' 0xD800 0x1F600 "
     "0xD800}}",
     "'\\u00a0'|'\\u00e9'|'\"'|'\\\\'|'\357\277\275'|'\\U0001f600'|'\\ufffd'", false},
    {3, "{{js \"\\x00\\x1f\\u0085\\u00a0\\u200b\\ufeff\\U0001F600\"}}",
     "\\u0000\\u001F\\u0085\\u00A0\\u200B\\uFEFF\360\237\230\200", false},
    {3, "{{printf \"%s|%5s|%-5s|%.2s|%05s\" \"ab\" \"ab\" \"ab\" \"abcd\" \"abc\"}}",
     "ab|   ab|ab   |ab|00abc", false},
    {3, "{{printf \"%q|%+q|%#q|%#q\" \"a\\\"b\\n\" \"\303\251\" \"a\" \"a`b\"}}",
     "\"a\\\"b\\n\"|\"\\u00e9\"|`a`|\"a`b\"", false},
    {3, "{{printf \"%x %X % x %#x\" \"hi\" \"hi\" \"hi\" \"hi\"}}", "6869 6869 68 69 0x6869",
     false},
    {3, "{{printf \"%d %5d %-5d| %05d %+d % d\" 42 42 42 -42 42 5}}",
     "42    42 42   | -0042 +42  5", false},
    {3, "{{printf \"%x %X %#x %o %#o %O %b %c %q %U %#U\" 255 255 255 8 8 8 5 65 65 65 65}}",
     "ff FF 0xff 10 010 0o10 101 A 'A' U+0041 U+0041 'A'", false},
    {3,
     "{{printf \"%f %.2f %8.3f %e %g %.3g %G %E\" 3.14159 3.14159 3.14159 1234.5678 1e6 12.345 "
     "1e21 1.5}}",
     "3.141590 3.14    3.142 1.234568e+03 1e+06 12.3 1E+21 1.500000E+00", false},
    {3, "{{printf \"%v %t %% %v %v\" 1.0 true .vars.l .vars.m}}",
     "1 true % [p 1 <nil>] map[a:x b:1]", false},
    {3, "{{printf \"%.0f %.0f %.1f %+.1f %08.3f %-8.2f|\" 0.5 1.5 0.25 2.25 -3.14159 1.5}}",
     "0 2 0.2 +2.2 -003.142 1.50    |", false},
    {3,
     "{{printf \"%d\" 3.0}} {{printf \"%d\" \"x\"}} {{printf \"%s\" 5}} {{printf \"%t\" \"x\"}} "
     "{{printf \"%5d\" \"x\"}}",
     "%!d(float64=3) %!d(string=x) %!s(int=5) %!t(string=x) %!d(string=    x)", false},
    {3, "{{printf \"%s\" nil}} {{printf \"%v\" nil}} {{printf \"%d\" .none}}",
     "%!s(<nil>) <nil> %!d(<nil>)", false},
    {3, "{{printf \"%s %s\" \"a\"}}", "a %!s(MISSING)", false},
    {3, "{{printf \"x\" 1 \"y\"}}", "x%!(EXTRA int=1, string=y)", false},
    {3, "{{printf \"%z\" 1}} {{printf \"%s %\" \"a\"}} {{printf \"%!\" 1}}",
     "%!z(int=1) a %!(NOVERB) %!!(int=1)", false},
    {3,
     "{{printf \"%[2]d %[1]s\" \"a\" 3}} {{printf \"%[3]d\" 1 2}} {{printf \"%*d|%-*d|%.*f\" 5 3 4 "
     "3 2 3.14159}} {{printf \"%*d\" \"x\" 1}}",
     "3 a %!d(BADINDEX)     3|3   |3.14 %!(BADWIDTH)1", false},
    {3, "{{printf \"%s|%d|%q\" .vars.l .vars.l .vars.m}}",
     "[p %!s(float64=1) <nil>]|[%!d(string=p) %!d(float64=1) <nil>]|map[\"a\":\"x\" "
     "\"b\":%!q(float64=1)]",
     false},
    {3, "{{printf \"%#v|%#v|%#v|%#v\" .vars.l .vars.m \"s\" 3}}",
     "[]interface {}{\"p\", 1, interface {}(nil)}|map[string]interface {}{\"a\":\"x\", "
     "\"b\":1}|\"s\"|3",
     false},
    {3, "{{printf \"%T|%T|%T|%T\" .vars .vars.l .vars.n .}}",
     "map[string]interface {}|[]interface {}|<nil>|map[string]interface {}", false},
    {3, "{{printf \"%6.2v|%.3v|%10v|\" 3.14159 \"abcdef\" .vars.l}}",
     "   3.1|abc|[         p          1 <nil>]|", false},
    {3, "{{printf \"%x|%X|%b\" 1.5 -2.0 1.0}}", "0x1.8p+00|-0X1P+01|4503599627370496p-52", false},
    {3, "{{printf \"%c|%q|%c\" 0x1F600 '\\'' 0x110000}}", "\360\237\230\200|'\\''|\357\277\275",
     false},
    {3, "{{printf \"%3c|%-4q|\" 'a' 'b'}}", "  a|'b' |", false},
    // Printable means printable in Unicode 13.0.0.
    {3,
     "{{printf \"%q|%q|%+q|%q\" \"\\u0870\\u08be\" 0x1F6D8 \"\\u08be\" "
     "\"\\U0003134A\\U0003134B\"}} {{js \"\\u0870\\u08be\\U0001FAD0\\U0001F6D8\"}}",
     "\"\\u0870\340\242\276\"|'\\U0001f6d8'|\"\\u08be\"|\"\360\261\215\212\\U0003134b\" "
     "\\u0870\340\242\276\360\237\253\220\\u1F6D8",
     false},
    // %T cuts the type name to the precision, but never <nil>.
    {3, "{{printf \"%.3T|%.1T|%5.2T|%.0T|%.2T|%-4.3T|\" \"x\" 1 .vars.l 1.5 nil .vars.m}}",
     "str|i|   []||<nil>|map |", false},
    // Hex floats: normalised subnormals, rounding half to even at the
    // precision, # filling %x (not %X) up to six digits, any length.
    {3,
     "{{printf \"%#x|%.0x|%x|%x|%#X|%.1x|%#.0x|%#8.2x|%+.3X|% x|%012.1x\" 1.0 3.0 5e-324 1e-310 "
     "1.0 1.96875 1.0 2.0 -0.0 0.5 -1.5}}",
     "0x1.0000p+00|0x1p+02|0x1p-1074|0x1.2688b70e62bp-1030|0X1.P+00|0x1.0p+01|0x1.p+00|0x1.00p+01|"
     "-0X0.000P+00| 0x1p-01|-000x1.8p+00",
     false},
    {3, "{{printf \"%.70x\" 1.5}}",
     "0x1.8000000000000000000000000000000000000000000000000000000000000000000000p+00", false},
    // %U: at least four digits or the precision, # only for a printable
    // character, padded with spaces even with the 0 flag.
    {3,
     "{{printf \"%.6U|%#U|%08U|%#U|%#.6U|%-8U|%U|%#U|%#U\" 1 10 65 0x1F600 0xD800 65 -1 0x378 "
     "0x110000}}",
     "U+000001|U+000A|  U+0041|U+1F600 '\360\237\230\200'|U+00D800|U+0041  |U+FFFFFFFFFFFFFFFF|"
     "U+0378|U+110000",
     false},
    // Map keys take width and precision like the values, quoted for %#v.
    {3, "{{printf \"%#8v|%-6.1v|%#.2v\" .vars.m .files.f .files}}",
     "map[string]interface {}{     \"a\":     \"x\",      \"b\":       1}|map[n     :/      u     "
     ":u     ]|map[string]nextboot.FileSpec{\"f\":nextboot.FileSpec{\"na\":\"/t\", \"ur\":\"u\"}, "
     "\"g\":nextboot.FileSpec(nil)}",
     false},
};

const Case kParseErrors[] = {
    {3, "{{\377}}", "template: tmpl:1: unrecognized character in action: U+FFFD '\357\277\275'",
     true},
    {3, "{{.a\377}}", "template: tmpl:1: bad character U+FFFD '\357\277\275'", true},
    {3, "{{\177}}", "template: tmpl:1: unrecognized character in action: U+007F", true},
    // Names are letters and digits of Unicode 13.0.0.
    {3, "{{.a\340\241\260}}", "template: tmpl:1: bad character U+0870", true},
    {3, "{{\340\241\260}}", "template: tmpl:1: unrecognized character in action: U+0870", true},
    {3, "{{\360\237\253\220}}",
     "template: tmpl:1: unrecognized character in action: U+1FAD0 '\360\237\253\220'", true},

    {3, "{{.a\302\240}}", "template: tmpl:1: bad character U+00A0", true},
    {3, "{{", "template: tmpl:1: unclosed action", true},
    {3, "x{{.vars.x", "template: tmpl:1: unclosed action", true},
    {3, "{{if .a}}x", "template: tmpl:1: unexpected EOF", true},
    {3, "a\n{{.x\n", "template: tmpl:3: unclosed action started at tmpl:2", true},
    {3, "{{foo}}", "template: tmpl:1: function \"foo\" not defined", true},
    {3, "{{}}", "template: tmpl:1: missing value for command", true},
    {3, "{{ }}", "template: tmpl:1: missing value for command", true},
    {3, "{{if}}x{{end}}", "template: tmpl:1: missing value for if", true},
    {3, "{{range}}x{{end}}", "template: tmpl:1: missing value for range", true},
    {3, "{{kargs \"x\"}", "template: tmpl:1: unexpected \"}\" in operand", true},
    {3, "{{.a}", "template: tmpl:1: bad character U+007D '}'", true},
    {3, "{{end}}", "template: tmpl:1: unexpected {{end}}", true},
    {3, "{{else}}", "template: tmpl:1: unexpected {{else}}", true},
    {3, "{{if 1}}a{{else}}b{{else}}c{{end}}", "template: tmpl:1: expected end; found {{else}}",
     true},
    {3, "{{if .a end}}", "template: tmpl:1: unexpected <end> in operand", true},
    {3, "{{with end}}", "template: tmpl:1: unexpected <end> in with", true},
    {3, "{{printf 3, 4}}", "template: tmpl:1: unexpected \",\" in operand", true},
    {3, "{{|}}", "template: tmpl:1: unexpected \"|\" in command", true},
    {3, "{{$x}}", "template: tmpl:1: undefined variable \"$x\"", true},
    {3, "{{.a | \"x\"}}", "template: tmpl:1: non executable command in pipeline stage 2", true},
    {3, "{{printf \"%d\" ( )}}", "template: tmpl:1: missing value for parenthesized pipeline",
     true},
    {3, "{{range .a}}{{break 1}}{{end}}", "template: tmpl:1: unexpected \"1\" in {{break}}", true},
    {3, "{{if 1}}{{else foo}}{{end}}", "template: tmpl:1: unexpected \"foo\" in else", true},
    {3, "{{if 1}}{{end x}}", "template: tmpl:1: unexpected \"x\" in end", true},
    {3, "{{template .x}}", "template: tmpl:1: unexpected \".x\" in template clause", true},
    {3, "{{define}}", "template: tmpl:1: unexpected \"}}\" in define clause", true},
    {3, "{{range $a, $b, $c := .x}}{{end}}", "template: tmpl:1: too many declarations in range",
     true},
    {3, "{{with $a, $b := 1}}{{end}}", "template: tmpl:1: too many declarations in with", true},
    {3, "{{range $k, 1 := .}}{{end}}", "template: tmpl:1: range can only initialize variables",
     true},
    {3, "{{\"abc}}", "template: tmpl:1: unterminated quoted string", true},
    {3, "{{'a}}", "template: tmpl:1: unterminated character constant", true},
    {3, "{{`a}}", "template: tmpl:1: unterminated raw quoted string", true},
    {3, "{{'ab'}}", "template: tmpl:1: malformed character constant: 'ab'", true},
    {3, "{{\"\\q\"}}", "template: tmpl:1: invalid syntax", true},
    {3, "{{a#}}", "template: tmpl:1: bad character U+0023 '#'", true},
    {3, "{{(3}}", "template: tmpl:1: unclosed left paren", true},
    {3, "{{3)}}", "template: tmpl:1: unexpected \")\" in command", true},
    {3, "{{:}}", "template: tmpl:1: expected :=", true},
    {3, "{{3k}}", "template: tmpl:1: bad number syntax: \"3k\"", true},
    {3, "{{-}}", "template: tmpl:1: illegal number syntax: \"-\"", true},
    {3, "{{99999999999999999999}}", "template: tmpl:1: integer overflow: \"99999999999999999999\"",
     true},
    {3, "{{.vars.1a}}", "template: tmpl:1: bad number syntax: \".1a\"", true},
    {3, "{{\"x\".y}}", "template: tmpl:1: unexpected . after term \"\\\"x\\\"\"", true},
    {3, "{{break}}", "template: tmpl:1: {{break}} outside {{range}}", true},
    {3, "{{range .vars.l}}{{else}}{{break}}{{end}}",
     "template: tmpl:1: {{break}} outside {{range}}", true},
    {3, "{{if 1}}{{define \"x\"}}{{end}}{{end}}",
     "template: tmpl:1: unexpected <define> in command", true},
    {3, "{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}",
     "template: tmpl:1: template: multiple definition of template \"a\"", true},
    {3, "{{block \"b\"}}x{{end}}", "template: tmpl:1: missing value for block clause", true},
    {3, "{{ /* c */ }}", "template: tmpl:1: unexpected \"/\" in command", true},
    {3, "{{/* c */ }}", "template: tmpl:1: comment ends before closing delimiter", true},
    {3, "{{/*}}", "template: tmpl:1: unclosed comment", true},
    {3, "{{\001}}", "template: tmpl:1: unrecognized character in action: U+0001", true},
    {3, "{{\342\202\254}}",
     "template: tmpl:1: unrecognized character in action: U+20AC '\342\202\254'", true},
    {3, "{{\"a\nb\"}}", "template: tmpl:1: unterminated quoted string", true},
    {3, "a\nb\n{{`x\ny", "template: tmpl:3: unterminated raw quoted string", true},
    {3, "{{\"something long\" 3)}}", "template: tmpl:1: unexpected \")\" in command", true},
    {3, "{{3 \"something long\"}", "template: tmpl:1: unexpected \"}\" in operand", true},
    {3, "{{$x := 1}}{{define \"d\"}}{{$x}}{{end}}", "template: tmpl:1: undefined variable \"$x\"",
     true},
    {3, "{{09}}", "template: tmpl:1: integer overflow: \"09\"", true},
    // A block body that does not end in {{end}} is reported at the block's
    // action; define bodies at the token that ended them.
    {3, "{{block \"b\"\n 1}}\n\n{{else}}{{end}}",
     "template: tmpl:2: unexpected {{else}} in block clause", true},
    {3, "{{define \"b\"}}\n\n{{else}}{{end}}",
     "template: tmpl:3: unexpected {{else}} in define clause", true},
    // A lexical error names the action it began in only while that action
    // is still open: up to the first complete action in its body.
    {3, "{{if 1}}\n{{/*", "template: tmpl:2: unclosed comment in action started at tmpl:1", true},
    {3, "{{if 1}}{{2}}\n{{/*", "template: tmpl:2: unclosed comment", true},
    {3, "{{if 1}}\n{{else}}\n{{/*", "template: tmpl:3: unclosed comment", true},
    {3, "{{if 1}}{{else if 1\n\n", "template: tmpl:3: unclosed action", true},
    {3, "{{block \"b\" 1}}\n{{/*", "template: tmpl:2: unclosed comment", true},
    {3, "{{with 1}}\n{{else}}{{.x\n", "template: tmpl:3: unclosed action started at tmpl:2", true},
    {3, "{{1e400}}", "template: tmpl:1: illegal number syntax: \"1e400\"", true},
    // Only a valid number before the "i" makes an imaginary literal; the
    // two parts of a complex literal are each read as a number.
    {3, "{{0xi}}", "template: tmpl:1: illegal number syntax: \"0xi\"", true},
    {3, "{{0bi}}", "template: tmpl:1: illegal number syntax: \"0bi\"", true},
    {3, "{{1e+i}}", "template: tmpl:1: illegal number syntax: \"1e+i\"", true},
    {3, "{{0x_i}}", "template: tmpl:1: illegal number syntax: \"0x_i\"", true},
    {3, "{{1__2i}}", "template: tmpl:1: illegal number syntax: \"1__2i\"", true},
    {3, "{{0x1i}}", "template: tmpl:1: illegal number syntax: \"0x1i\"", true},
    {3, "{{0o7i}}", "template: tmpl:1: illegal number syntax: \"0o7i\"", true},
    {3, "{{0b1i}}", "template: tmpl:1: illegal number syntax: \"0b1i\"", true},
    {3, "{{1_i}}", "template: tmpl:1: illegal number syntax: \"1_i\"", true},
    {3, "{{1._5i}}", "template: tmpl:1: illegal number syntax: \"1._5i\"", true},
    {3, "{{-i}}", "template: tmpl:1: illegal number syntax: \"-i\"", true},
    {3, "{{1e400i}}", "template: tmpl:1: illegal number syntax: \"1e400i\"", true},
    {3, "{{0x1p2000i}}", "template: tmpl:1: illegal number syntax: \"0x1p2000i\"", true},
    {3, "{{+-2i}}", "template: tmpl:1: strconv.ParseFloat: parsing \"+\": invalid syntax", true},
    {3, "{{1+0xi}}", "template: tmpl:1: strconv.ParseFloat: parsing \"+0x\": invalid syntax", true},
    {3, "{{0x1+2i}}", "template: tmpl:1: strconv.ParseFloat: parsing \"0x1\": invalid syntax",
     true},
    {3, "{{1__2+1i}}", "template: tmpl:1: strconv.ParseFloat: parsing \"1__2\": invalid syntax",
     true},
    {3, "{{1+_2i}}", "template: tmpl:1: strconv.ParseFloat: parsing \"+_2\": invalid syntax", true},
    {3, "{{1e++1i}}", "template: tmpl:1: strconv.ParseFloat: parsing \"1e+\": invalid syntax",
     true},
    {3, "{{0x1_p0+1i}}", "template: tmpl:1: strconv.ParseFloat: parsing \"0x1_p0\": invalid syntax",
     true},
    {3, "{{1e400+2i}}",
     "template: tmpl:1: strconv.ParseFloat: parsing \"1e400\": value out of range", true},
    {3, "{{1+1e400i}}",
     "template: tmpl:1: strconv.ParseFloat: parsing \"+1e400\": value out of range", true},
    {3, "{{+i+1i}}", "template: tmpl:1: strconv.ParseFloat: parsing \"+i\": invalid syntax", true},
    {3, "{{0b1+2i}}", "template: tmpl:1: syntax error scanning complex number", true},
    {3, "{{1+0o7i}}", "template: tmpl:1: syntax error scanning complex number", true},
    {3, "{{1+i}}", "template: tmpl:1: syntax error scanning complex number", true},
    {3, "{{2i+1i}}", "template: tmpl:1: syntax error scanning complex number", true},
    {3, "{{1+-2i}}", "template: tmpl:1: bad number syntax: \"1+\"", true},
    {3, "{{1i2}}", "template: tmpl:1: bad number syntax: \"1i2\"", true},
};

const Case kExecErrors[] = {
    {3, "{{.vars.a.y}}",
     "template: tmpl:1:7: executing \"tmpl\" at <.vars.a.y>: can't evaluate field y in type "
     "interface {}",
     true},
    {3, "{{.files.f.url.z}}",
     "template: tmpl:1:8: executing \"tmpl\" at <.files.f.url.z>: can't evaluate field z in type "
     "string",
     true},
    {3, "{{.vars.n.y}}",
     "template: tmpl:1:7: executing \"tmpl\" at <.vars.n.y>: nil pointer evaluating interface {}.y",
     true},
    {3, "{{.vars.l.x}}",
     "template: tmpl:1:7: executing \"tmpl\" at <.vars.l.x>: can't evaluate field x in type "
     "interface {}",
     true},
    {3, "{{.files.f 1}}",
     "template: tmpl:1:8: executing \"tmpl\" at <.files.f>: f is not a method but has arguments",
     true},
    {3, "{{.vars.a 1}}",
     "template: tmpl:1:7: executing \"tmpl\" at <.vars.a>: a is not a method but has arguments",
     true},
    {3, "{{$v := .vars.a}}{{$v.y}}",
     "template: tmpl:1:21: executing \"tmpl\" at <$v.y>: can't evaluate field y in type string",
     true},
    {3, "{{(.vars.a).y}}",
     "template: tmpl:1:8: executing \"tmpl\" at <.vars.a>: can't evaluate field y in type string",
     true},
    {3, "{{range .vars.l}}{{.x}}{{end}}",
     "template: tmpl:1:19: executing \"tmpl\" at <.x>: can't evaluate field x in type interface {}",
     true},
    {3, "{{with .vars.a}}{{.y}}{{end}}",
     "template: tmpl:1:18: executing \"tmpl\" at <.y>: can't evaluate field y in type string",
     true},
    {3, "a\nb {{.vars.a.y}}",
     "template: tmpl:2:9: executing \"tmpl\" at <.vars.a.y>: can't evaluate field y in type "
     "interface {}",
     true},
    {3, "{{kargs}}",
     "template: tmpl:1:2: executing \"tmpl\" at <kargs>: wrong number of args for kargs: want 1 "
     "got 0",
     true},
    {3, "{{kargs \"a\" \"b\"}}",
     "template: tmpl:1:2: executing \"tmpl\" at <kargs>: wrong number of args for kargs: want 1 "
     "got 2",
     true},
    {3, "{{\"a\" | kargs \"b\"}}",
     "template: tmpl:1:8: executing \"tmpl\" at <kargs>: wrong number of args for kargs: want 1 "
     "got 2",
     true},
    {3, "{{kargs 1.5}}",
     "template: tmpl:1:8: executing \"tmpl\" at <1.5>: expected string; found 1.5", true},
    {3, "{{kargs true}}",
     "template: tmpl:1:8: executing \"tmpl\" at <true>: expected string; found true", true},
    {3, "{{kargs 'a'}}",
     "template: tmpl:1:8: executing \"tmpl\" at <'a'>: expected string; found 'a'", true},
    {3, "{{kargs nil}}",
     "template: tmpl:1:8: executing \"tmpl\" at <nil>: cannot assign nil to string", true},
    {3, "{{kargs .vars.none}}",
     "template: tmpl:1:13: executing \"tmpl\" at <.vars.none>: invalid value; expected string",
     true},
    {3, "{{kargs .vars}}",
     "template: tmpl:1:8: executing \"tmpl\" at <.vars>: wrong type for value; expected string; "
     "got map[string]interface {}",
     true},
    {3, "{{kargs .}}",
     "template: tmpl:1:8: executing \"tmpl\" at <.>: wrong type for value; expected string; got "
     "map[string]interface {}",
     true},
    {3, "{{kargs .vars.n}}",
     "template: tmpl:1:13: executing \"tmpl\" at <.vars.n>: wrong type for value; expected string; "
     "got interface {}",
     true},
    {3, "{{kargs .vars.num}}",
     "template: tmpl:1:13: executing \"tmpl\" at <.vars.num>: wrong type for value; expected "
     "string; got float64",
     true},
    {3, "{{$x := 1.5}}{{kargs $x}}",
     "template: tmpl:1:21: executing \"tmpl\" at <$x>: wrong type for value; expected string; got "
     "float64",
     true},
    {3, "{{1.5 | kargs}}",
     "template: tmpl:1:8: executing \"tmpl\" at <kargs>: wrong type for value; expected string; "
     "got float64",
     true},
    {3, "{{3 | kargs}}",
     "template: tmpl:1:6: executing \"tmpl\" at <kargs>: wrong type for value; expected string; "
     "got int",
     true},
    {3, "{{printf}}",
     "template: tmpl:1:2: executing \"tmpl\" at <printf>: wrong number of args for printf: want at "
     "least 1 got 0",
     true},
    {3, "{{1 | printf}}",
     "template: tmpl:1:6: executing \"tmpl\" at <printf>: wrong type for value; expected string; "
     "got int",
     true},
    {3, "{{\"a\" \"b\"}}",
     "template: tmpl:1:2: executing \"tmpl\" at <\"a\">: can't give argument to non-function \"a\"",
     true},
    {3, "{{3 2}}",
     "template: tmpl:1:2: executing \"tmpl\" at <3>: can't give argument to non-function 3", true},
    {3, "{{nil}}", "template: tmpl:1:2: executing \"tmpl\" at <nil>: nil is not a command", true},
    {3, "{{9223372036854775808}}",
     "template: tmpl:1:2: executing \"tmpl\" at <9223372036854775808>: 9223372036854775808 "
     "overflows int",
     true},
    {3, "{{eq .vars.a 1}}",
     "template: tmpl:1:2: executing \"tmpl\" at <eq .vars.a 1>: error calling eq: incompatible "
     "types for comparison",
     true},
    {3, "{{lt 1 2.0}}",
     "template: tmpl:1:2: executing \"tmpl\" at <lt 1 2.0>: error calling lt: incompatible types "
     "for comparison",
     true},
    {3, "{{lt true false}}",
     "template: tmpl:1:2: executing \"tmpl\" at <lt true false>: error calling lt: invalid type "
     "for comparison",
     true},
    {3, "{{lt .vars.none 1}}",
     "template: tmpl:1:2: executing \"tmpl\" at <lt .vars.none 1>: error calling lt: invalid type "
     "for comparison",
     true},
    {3, "{{eq}}",
     "template: tmpl:1:2: executing \"tmpl\" at <eq>: wrong number of args for eq: want at least 1 "
     "got 0",
     true},
    {3, "{{eq 1}}",
     "template: tmpl:1:2: executing \"tmpl\" at <eq 1>: error calling eq: missing argument for "
     "comparison",
     true},
    {3, "{{ne 1 2 3}}",
     "template: tmpl:1:2: executing \"tmpl\" at <ne>: wrong number of args for ne: want 2 got 3",
     true},
    {3, "{{eq .vars.l .vars.l}}",
     "template: tmpl:1:2: executing \"tmpl\" at <eq .vars.l .vars.l>: error calling eq: "
     "non-comparable type [p %!s(float64=1) <nil>]: []interface {}",
     true},
    {3, "{{eq .vars.m .vars.l}}",
     "template: tmpl:1:2: executing \"tmpl\" at <eq .vars.m .vars.l>: error calling eq: "
     "non-comparable types map[a:x b:%!s(float64=1)]: map[string]interface {}, []interface {}: [p "
     "1 <nil>]",
     true},
    {3, "{{eq .files.f .files.f}}",
     "template: tmpl:1:2: executing \"tmpl\" at <eq .files.f .files.f>: error calling eq: "
     "non-comparable type map[name:/tmp/f url:u]: nextboot.FileSpec",
     true},
    {3, "{{eq .files.f .vars}}",
     "template: tmpl:1:2: executing \"tmpl\" at <eq .files.f .vars>: error calling eq: "
     "non-comparable type map[a:x e: l:[p %!s(float64=1) <nil>] m:map[a:x b:%!s(float64=1)] "
     "n:<nil> "
     "num:%!s(float64=1.5)]: map[string]interface {}",
     true},
    {3, "{{eq .files.g .vars.l}}",
     "template: tmpl:1:2: executing \"tmpl\" at <eq .files.g .vars.l>: error calling eq: "
     "non-comparable types map[]: nextboot.FileSpec, []interface {}: [p 1 <nil>]",
     true},
    {3, "{{ne .files.g 1}}",
     "template: tmpl:1:2: executing \"tmpl\" at <ne .files.g 1>: error calling ne: incompatible "
     "types for comparison",
     true},
    {3, "{{len .vars.none}}",
     "template: tmpl:1:2: executing \"tmpl\" at <len .vars.none>: error calling len: reflect: call "
     "of reflect.Value.Type on zero Value",
     true},
    {3, "{{len .vars.n}}",
     "template: tmpl:1:2: executing \"tmpl\" at <len .vars.n>: error calling len: len of nil "
     "pointer",
     true},
    {3, "{{len 3}}",
     "template: tmpl:1:2: executing \"tmpl\" at <len 3>: error calling len: len of type int", true},
    {3, "{{index .vars.l 5}}",
     "template: tmpl:1:2: executing \"tmpl\" at <index .vars.l 5>: error calling index: index out "
     "of range: 5",
     true},
    {3, "{{index .vars.l 3}}",
     "template: tmpl:1:2: executing \"tmpl\" at <index .vars.l 3>: error calling index: reflect: "
     "slice index out of range",
     true},
    {3, "{{index .vars.a 1}}",
     "template: tmpl:1:2: executing \"tmpl\" at <index .vars.a 1>: error calling index: reflect: "
     "string index out of range",
     true},
    {3, "{{index .vars.l \"a\"}}",
     "template: tmpl:1:2: executing \"tmpl\" at <index .vars.l \"a\">: error calling index: cannot "
     "index slice/array with type string",
     true},
    {3, "{{index 1 1}}",
     "template: tmpl:1:2: executing \"tmpl\" at <index 1 1>: error calling index: can't index item "
     "of type int",
     true},
    {3, "{{index nil 1}}",
     "template: tmpl:1:2: executing \"tmpl\" at <index nil 1>: error calling index: index of "
     "untyped nil",
     true},
    {3, "{{index .vars.m 1}}",
     "template: tmpl:1:2: executing \"tmpl\" at <index .vars.m 1>: error calling index: value has "
     "type int; should be string",
     true},
    {3, "{{index .vars.m nil}}",
     "template: tmpl:1:2: executing \"tmpl\" at <index .vars.m nil>: error calling index: value is "
     "nil; should be of type string",
     true},
    {3, "{{index .vars.l .vars.num}}",
     "template: tmpl:1:2: executing \"tmpl\" at <index .vars.l .vars.num>: error calling index: "
     "cannot index slice/array with type float64",
     true},
    {3, "{{index .vars \"n\" 1}}",
     "template: tmpl:1:2: executing \"tmpl\" at <index .vars \"n\" 1>: error calling index: index "
     "of nil pointer",
     true},
    {3, "{{slice .vars.a 0 1 1}}",
     "template: tmpl:1:2: executing \"tmpl\" at <slice .vars.a 0 1 1>: error calling slice: cannot "
     "3-index slice a string",
     true},
    {3, "{{slice .vars.a 2 1}}",
     "template: tmpl:1:2: executing \"tmpl\" at <slice .vars.a 2 1>: error calling slice: index "
     "out of range: 2",
     true},
    {3, "{{slice .vars.l 2 1}}",
     "template: tmpl:1:2: executing \"tmpl\" at <slice .vars.l 2 1>: error calling slice: invalid "
     "slice index: 2 > 1",
     true},
    {3, "{{slice .vars.m 1}}",
     "template: tmpl:1:2: executing \"tmpl\" at <slice .vars.m 1>: error calling slice: can't "
     "slice item of type map[string]interface {}",
     true},
    {3, "{{slice nil}}",
     "template: tmpl:1:2: executing \"tmpl\" at <slice nil>: error calling slice: slice of untyped "
     "nil",
     true},
    {3, "{{call .vars.a}}",
     "template: tmpl:1:2: executing \"tmpl\" at <call .vars.a>: error calling call: non-function "
     "of type string",
     true},
    {3, "{{call .vars.none}}",
     "template: tmpl:1:2: executing \"tmpl\" at <call .vars.none>: error calling call: call of nil",
     true},
    {3, "{{range .vars.a}}{{end}}",
     "template: tmpl:1:13: executing \"tmpl\" at <.vars.a>: range can't iterate over x", true},
    {3, "{{range $i, $e := 3}}{{end}}",
     "template: tmpl:1:18: executing \"tmpl\" at <3>: range can't iterate over 3", true},
    {3, "{{range .vars.num}}{{end}}",
     "template: tmpl:1:13: executing \"tmpl\" at <.vars.num>: range can't iterate over 1.5", true},
    {3, "{{template \"x\"}}",
     "template: tmpl:1:11: executing \"tmpl\" at <{{template \"x\"}}>: template \"x\" not defined",
     true},
    {3, "{{define \"d\"}}{{.x.y}}{{end}}{{template \"d\" .vars.a}}",
     "template: tmpl:1:18: executing \"d\" at <.x.y>: can't evaluate field x in type string", true},
    {3, "{{$y = 1}}", "template: tmpl:1:7: executing \"tmpl\" at <1>: undefined variable: $y",
     true},
    {3, "{{$x := 1}}{{$x = (print 1) 2}}",
     "template: tmpl:1:13: executing \"tmpl\" at <$x := (print 1) 2>: can't give argument to "
     "non-function print 1",
     true},
    {3, "{{printf \"%s\" kargs}}",
     "template: tmpl:1:14: executing \"tmpl\" at <kargs>: wrong number of args for kargs: want 1 "
     "got 0",
     true},
    {3, "{{kargs.x}}",
     "template: tmpl:1:2: executing \"tmpl\" at <kargs>: wrong number of args for kargs: want 1 "
     "got 0",
     true},
    {3, "{{not}}",
     "template: tmpl:1:2: executing \"tmpl\" at <not>: wrong number of args for not: want 1 got 0",
     true},
    {3, "{{and}}",
     "template: tmpl:1:2: executing \"tmpl\" at <and>: wrong number of args for and: want at least "
     "1 got 0",
     true},
    {3, "{{html}}x", "x", false},
    {3, "{{if .vars.a.b}}{{end}}",
     "template: tmpl:1:10: executing \"tmpl\" at <.vars.a.b>: can't evaluate field b in type "
     "interface {}",
     true},
    {3, "{{.vars.a | printf \"%s\" | len | kargs}}",
     "template: tmpl:1:32: executing \"tmpl\" at <kargs>: wrong type for value; expected string; "
     "got int",
     true},
};

// A call that succeeds leaves the error location at its last argument; an
// error after it points there, not at the call.
const Case kLocationAfterCall[] = {
    {3, "{{range print \"x\"}}{{end}}",
     "template: tmpl:1:14: executing \"tmpl\" at <\"x\">: range can't iterate over x", true},
    {3, "{{range kargs \"k\"}}{{end}}",
     "template: tmpl:1:14: executing \"tmpl\" at <\"k\">: range can't iterate over v", true},
    {3, "a\nb {{range $i, $v := .vars.a | printf \"%s%s\" \"y\"}}{{end}}",
     "template: tmpl:2:44: executing \"tmpl\" at <\"y\">: range can't iterate over yx", true},
    {3, "{{(printf \"a\").b}}",
     "template: tmpl:1:10: executing \"tmpl\" at <\"a\">: can't evaluate field b in type string",
     true},
    {3, "{{(index .files.f \"x\").y}}",
     "template: tmpl:1:18: executing \"tmpl\" at <\"x\">: can't evaluate field y in type string",
     true},
    {3, "{{kargs \"k\" | (print \"b\")}}",
     "template: tmpl:1:8: executing \"tmpl\" at <\"k\">: can't give argument to non-function print "
     "\"b\"",
     true},
    {3, "{{$y = print \"a\"}}",
     "template: tmpl:1:13: executing \"tmpl\" at <\"a\">: undefined variable: $y", true},
    {3, "{{kargs (len \"ab\")}}",
     "template: tmpl:1:13: executing \"tmpl\" at <\"ab\">: wrong type for value; expected string; "
     "got int",
     true},
};

// Where the engine departs from its model on purpose: "else with" chains,
// complex numbers are refused, "range $x = ..." assigns the variables it
// names, and %p prints no address.
const Case kKept[] = {
    {3, "{{with 0}}a{{else with 1}}w{{end}}", "w", false},
    {3, "{{1+2i}}", "template: tmpl:1: complex numbers are not supported: \"1+2i\"", true},
    {3, "{{printf \"%T\" 1i}}", "template: tmpl:1: complex numbers are not supported: \"1i\"",
     true},
    {3, "{{0i}}", "template: tmpl:1: complex numbers are not supported: \"0i\"", true},
    {3, "{{1_2i}}", "template: tmpl:1: complex numbers are not supported: \"1_2i\"", true},
    {3, "{{.5i}}", "template: tmpl:1: complex numbers are not supported: \".5i\"", true},
    {3, "{{1e3i}}", "template: tmpl:1: complex numbers are not supported: \"1e3i\"", true},
    {3, "{{1e-400i}}", "template: tmpl:1: complex numbers are not supported: \"1e-400i\"", true},
    {3, "{{+2i}}", "template: tmpl:1: complex numbers are not supported: \"+2i\"", true},
    {3, "{{-2i}}", "template: tmpl:1: complex numbers are not supported: \"-2i\"", true},
    {3, "{{08i}}", "template: tmpl:1: complex numbers are not supported: \"08i\"", true},
    {3, "{{0x1p-2i}}", "template: tmpl:1: complex numbers are not supported: \"0x1p-2i\"", true},
    {3, "{{0x1p-2+0x1p-2i}}",
     "template: tmpl:1: complex numbers are not supported: \"0x1p-2+0x1p-2i\"", true},
    {3, "{{1e1_0-2e2i}}", "template: tmpl:1: complex numbers are not supported: \"1e1_0-2e2i\"",
     true},
    {3, "{{08+1i}}", "template: tmpl:1: complex numbers are not supported: \"08+1i\"", true},
    {3, "{{$x := 0}}{{$y := 9}}{{range $x = .vars.l}}{{$y}}{{end}}{{$x}}", "999<no value>", false},
    {3, "{{$i := 0}}{{$x := 0}}{{range $i, $x = .vars.l}}[{{$i}}:{{$x}}]{{end}}{{$i}}{{$x}}",
     "[0:p][1:1][2:<no value>]2<no value>", false},
    {3, "{{printf \"%p|%p\" .vars.l .vars.m}}",
     "[%!p(string=p) %!p(float64=1) <nil>]|map[%!p(string=a):%!p(string=x) "
     "%!p(string=b):%!p(float64=1)]",
     false},
};

TEST(TemplateTest, Text) { check(kText); }
TEST(TemplateTest, Data) { check(kData); }
TEST(TemplateTest, Scope0) { check(kScope0); }
TEST(TemplateTest, Scope1) { check(kScope1); }
TEST(TemplateTest, Kargs) { check(kKargs); }
TEST(TemplateTest, Literals) { check(kLiterals); }
TEST(TemplateTest, Pipelines) { check(kPipelines); }
TEST(TemplateTest, If) { check(kIf); }
TEST(TemplateTest, With) { check(kWith); }
TEST(TemplateTest, Range) { check(kRange); }
TEST(TemplateTest, Define) { check(kDefine); }
TEST(TemplateTest, Logic) { check(kLogic); }
TEST(TemplateTest, Funcs) { check(kFuncs); }
TEST(TemplateTest, Printf) { check(kPrintf); }
TEST(TemplateTest, ParseErrors) { check(kParseErrors); }
TEST(TemplateTest, ExecErrors) { check(kExecErrors); }
TEST(TemplateTest, LocationAfterCall) { check(kLocationAfterCall); }
TEST(TemplateTest, Kept) { check(kKept); }

// The files map's element type is this client's own.
TEST(TemplateTest, FileSpecTypeName) {
  const Case cases[] = {
      {3, "{{printf \"%T|%T\" .files .files.f}}", "map[string]nextboot.FileSpec|nextboot.FileSpec",
       false},
      {3, "{{kargs .files}}",
       "template: tmpl:1:8: executing \"tmpl\" at <.files>: wrong type for value; expected string; "
       "got "
       "map[string]nextboot.FileSpec",
       true},
      {3, "{{slice .files.f 1}}",
       "template: tmpl:1:2: executing \"tmpl\" at <slice .files.f 1>: error calling slice: can't "
       "slice item of type "
       "nextboot.FileSpec",
       true},
  };
  check(cases);
}

TEST(TemplateTest, NoBody) {
  Config c;
  std::string out;
  ASSERT_FALSE(c.evaluateAsTemplate("{{.vars.a}}{{kargs \"k\"}}", 3, &out));
  EXPECT_EQ(out, "<no value>");
}

TEST(TemplateTest, SeesLiveValues) {
  Config c = fixture();
  std::string out;
  c.Kargs["k"] = "new";
  c.V1->Vars["a"] = "y";
  c.V1->Files["f"]["name"] = "/tmp/g";
  ASSERT_FALSE(c.evaluateAsTemplate("{{kargs \"k\"}} {{.vars.a}} {{.files.f.name}}", 3, &out));
  EXPECT_EQ(out, "new y /tmp/g");
}

// Deep nesting and recursion run; past their bounds they end in an error,
// never in a stack overflow.
TEST(TemplateTest, DeepNestingAndRecursion) {
  Config c = fixture();
  c.V1->Vars["one"] = List{"x"};
  std::string out;
  auto repeat = [](std::string_view s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  const std::string tooDeep = "template: tmpl:1: max expression depth exceeded";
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
    Error err = c.evaluateAsTemplate(k.text, 3, &out);
    EXPECT_EQ(err ? err.text() : out, k.want) << k.text.substr(0, 40);
  }

  // Template calls recurse up to 100,000 deep: the last call fails.
  const std::string countdown =
      "{{define \"a\"}}{{if .}}{{len .}},{{template \"a\" (slice . 1)}}{{end}}{{end}}{{template "
      "\"a\" "
      ".vars.s}}";
  for (int depth : {150, 1000}) {
    c.V1->Vars["s"] = std::string(static_cast<size_t>(depth), 'x');
    std::string want;
    for (int i = depth; i > 0; --i) want += std::to_string(i) + ",";
    Error err = c.evaluateAsTemplate(countdown, 3, &out);
    ASSERT_FALSE(err) << depth << ": " << err.text();
    EXPECT_EQ(out, want) << depth;
  }
  c.V1->Vars["s"] = std::string(100000, 'x');
  Error err = c.evaluateAsTemplate(countdown, 3, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "template: tmpl:1:43: executing \"a\" at <{{template \"a\" (slice . 1)}}>: exceeded "
            "maximum template depth (100000)");

  // Data nested as deep as a document may hold prints.
  Value deep = List{};
  for (int i = 0; i < 10000; ++i) {
    List outer;
    outer.push_back(std::move(deep));
    deep = Value(std::move(outer));
  }
  c.V1->Vars["deep"] = std::move(deep);
  const std::string brackets = repeat("[", 10001) + repeat("]", 10001);
  for (const char* t : {"{{.vars.deep}}", "{{print .vars.deep}}", "{{printf \"%v\" .vars.deep}}"}) {
    ASSERT_FALSE(c.evaluateAsTemplate(t, 3, &out)) << t;
    EXPECT_EQ(out, brackets) << t;
  }
}

// Runs `render` in a child process whose address space may grow by only
// `room` bytes beyond what it holds: what it returns, the output or the
// error's text.
template <typename F>
std::string renderWithin(size_t room, F render) {
  return testutil::inChild([&]() -> std::string {
    if (std::string failed = testutil::limitAddressSpace(room); !failed.empty()) return failed;
    return render();
  });
}

[[maybe_unused]] std::string renderWithin(size_t room, const std::string& text) {
  Config c = fixture();
  return renderWithin(room, [&] {
    std::string out;
    Error err = c.evaluateAsTemplate(text, 3, &out);
    return err ? err.text() : out;
  });
}

// Under a memory limit the engine takes a smaller stack for deep work, and
// when not even the smallest can be had, or the heap runs out, says that
// memory is missing rather than blaming the template.
TEST(TemplateTest, DeepWorkUnderAMemoryLimit) {
#if defined(ZELVO_TEMPLATE_ASAN) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory leaves no room for an address-space limit";
#else
  auto nested = [](int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += "{{if 1}}";
    r += "x";
    for (int i = 0; i < n; ++i) r += "{{end}}";
    return r;
  };
  const size_t MiB = size_t{1} << 20;
  const std::string parens = "{{" + std::string(10000, '(') + "1" + std::string(10000, ')') + "}}";
  // Room for a 32 MiB stack and the heap that the deepest nesting needs,
  // then for only the smallest stack, 16 MiB.
  const struct {
    size_t room;
    int ifs;
  } limits[] = {{56 * MiB, 10000}, {28 * MiB, 2000}};
  for (const auto& l : limits) {
    EXPECT_EQ(renderWithin(l.room, nested(70)), "x") << l.room / MiB;
    EXPECT_EQ(renderWithin(l.room, nested(l.ifs)), "x") << l.room / MiB;
    EXPECT_EQ(renderWithin(l.room, parens), "1") << l.room / MiB;
  }
  if (testutil::passedOverUnderEmulation("qemu-user does not apply an address-space limit")) return;
  EXPECT_EQ(renderWithin(10 * MiB, nested(70)),
            "template: tmpl: cannot reserve a stack for deep nesting: cannot allocate memory");
  EXPECT_EQ(renderWithin(10 * MiB, parens),
            "template: tmpl:1: cannot reserve a stack for deep nesting: cannot allocate memory");

  // No thread may be started: as a user other than root (who is exempt),
  // with no process to spare.
  Config c = fixture();
  EXPECT_EQ(testutil::inChild([&]() -> std::string {
              if (getuid() == 0 && setuid(65534) != 0) return "setuid failed";
              rlimit none{0, 0};
              if (setrlimit(RLIMIT_NPROC, &none) != 0) return "setrlimit failed";
              std::string out;
              Error err = c.evaluateAsTemplate(nested(70), 3, &out);
              return err ? err.text() : out;
            }),
            "template: tmpl: cannot start a thread for deep nesting: resource temporarily "
            "unavailable");

  // Text that doubles to 256 MiB, with the engine's bounds on text lifted:
  // far past the room, and still harmless should the limit not hold.
  std::string doubling = "{{$x := \"abcdefgh\"}}";
  for (int i = 0; i < 25; ++i) doubling += "{{$x = printf \"%s%s\" $x $x}}";
  doubling += "{{len $x}}";
  EXPECT_EQ(renderWithin(64 * MiB,
                         [&] {
                           tmpl::Tree tree;
                           if (Error err = tmpl::parse("tmpl", doubling, {}, &tree))
                             return err.text();
                           tmpl::ExecLimits unbounded;
                           unbounded.maxBytes = unbounded.maxMade = SIZE_MAX;
                           std::string out;
                           Error err = tmpl::execute(tree, {}, {}, &out, unbounded);
                           return err ? err.text() : out;
                         }),
            "template: tmpl: out of memory");
#endif
}

// Output and work stay bounded even when loops or doubling could explode.
TEST(TemplateTest, GrowthIsBounded) {
  Config c = fixture();
  List many(64, Value("ab"));
  c.V1->Vars["many"] = many;
  std::string out;
  Error err = c.evaluateAsTemplate(
      "{{$x := \"ab\"}}{{range .vars.many}}{{$x = printf \"%s%s\" $x $x}}{{end}}", 3, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "template: tmpl:1:41: executing \"tmpl\" at <printf \"%s%s\" $x $x>: "
            "exceeded maximum text made by functions (67108864 bytes)");
  EXPECT_EQ(out, "");
  // Text that is not output does not count against the output's bound.
  ASSERT_FALSE(c.evaluateAsTemplate(
      "{{len (printf \"%9999999s%9999999s%9999999s%9999999s\" \"\" \"\" \"\" \"\")}}", 3, &out));
  EXPECT_EQ(out, "39999996");

  tmpl::Tree tree;
  ASSERT_FALSE(tmpl::parse(
      "t", "{{range .vars.many}}{{range $.vars.many}}{{range $.vars.many}}x{{end}}{{end}}{{end}}",
      {}, &tree));
  TemplateInput input;
  input.vars = &c.V1->Vars;
  const tmpl::Data data = templateData(input);
  std::string small;
  err = tmpl::execute(tree, data, {}, &small, {.maxBytes = 1000, .maxSteps = 1u << 30});
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.text(),
      "template: t:1:62: executing \"t\" at <x>: exceeded maximum template output (1000 bytes)");
  // The step bound names the action that was running when it ended the run.
  const struct {
    const char* text;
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
    ASSERT_FALSE(tmpl::parse("t", k.text, {}, &t));
    err = tmpl::execute(t, data, {}, &small, {.maxSteps = k.steps});
    ASSERT_TRUE(err) << k.text;
    EXPECT_EQ(err.text(), k.want);
  }
}

}  // namespace
}  // namespace nextboot
