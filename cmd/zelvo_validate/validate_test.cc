#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cmd/zelvo_validate/check.h"
#include "cmd/zelvo_validate/options.h"
#include "tests/testutil.h"

namespace zelvo_validate {
namespace {

using testutil::ClientRun;
using testutil::ProcResult;
using testutil::runProcess;
using testutil::TempDir;
using testutil::writeFile;

// A finding of the document "-" in the text form: "POINTER: SEVERITY: MESSAGE".
std::vector<std::string> findingsOf(const std::string& doc) {
  nextboot::StringReader in(doc);
  Outcome outcome = checkDocument("-", {{"disk", "/dev/vda"}}, in);
  std::vector<std::string> out;
  for (const Finding& f : outcome.findings) {
    EXPECT_EQ(f.document, "-");
    out.push_back(f.pointer + ": " + severityName(f.severity) + ": " + f.message);
  }
  return out;
}

const char* const kNoValue =
    "warning: the rendered text holds \"<no value>\": the template names a key that is not there";

TEST(Validate, FindingsOfDocuments) {
  struct Case {
    std::string doc;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"v1": {"vars": {"d": "{{kargs \"disk\"}}"}, "commands": ["mkfs {{.vars.d}}"]}})", {}},
      // What the decoding refuses, at the member of the wrong kind.
      {"", {": error: EOF"}},
      {R"({"v1": )", {": error: unexpected EOF"}},
      {"[]", {": error: json: cannot unmarshal array into Go value of type nextboot.Config"}},
      {R"({"V1": {"Files": []}})",
       {"/V1/Files: error: json: cannot unmarshal array into Go struct field V1.v1.files of type "
        "map[string]nextboot.FileSpec"}},
      {R"({"kargs": {"a": 1}, "v1": {"chain": 2}})",
       {"/kargs/a: error: json: cannot unmarshal number into Go struct field Config.kargs of "
        "type string"}},
      {R"({"v1": {"vars": {"n": 1e999}}})",
       {"/v1/vars/n: error: json: cannot unmarshal number 1e999 into Go struct field "
        "V1.v1.vars of type float64"}},
      // Templates that do not parse or fail with the parameters given.
      {R"({"v1": {"commands": ["{{.vars.x", ["a", "{{nosuch}}"], "{{kargs 1}}"]}})",
       {"/v1/commands/0: error: template: tmpl:1: unclosed action",
        "/v1/commands/1/1: error: template: tmpl:1: function \"nosuch\" not defined",
        "/v1/commands/2: error: template: tmpl:1:8: executing \"tmpl\" at <1>: expected string; "
        "found 1"}},
      {R"({"v1": {"vars": {"x": "s"}, "env": {"A": "{{.vars.x.y}}"}}})",
       {"/v1/env/A: error: template: tmpl:1:7: executing \"tmpl\" at <.vars.x.y>: can't "
        "evaluate field y in type interface {}"}},
      {R"({"v1": {"vars": {"v": null, "n": 5, "l": ["-v", 3, true]}}})",
       {"/v1/vars/n: error: Unsupported type: float64 5",
        "/v1/vars/v: error: Unsupported type: <nil> <nil>"}},
      {R"({"v1": {"commands": ["echo \\", "a 'b"]}})",
       {"/v1/commands/0: error: EOF found after escape character",
        "/v1/commands/1: error: EOF found when expecting closing quote"}},
      // Warnings of what renders, and the pointer of a member as written.
      {R"({"V1": {"Commands": ["mkfs {{.vars.nosuch}}", ["{{kargs \"part\"}}"], 5, " # none"]}})",
       {std::string("/V1/Commands/0: ") + kNoValue,
        "/V1/Commands/1/0: warning: kargs \"part\" names a kernel parameter that is not given: it "
        "renders as the empty text",
        "/V1/Commands/1: warning: every word of the command is empty: it cannot start",
        "/V1/Commands/2: warning: neither a text nor a list: the command is skipped",
        "/V1/Commands/3: warning: the command has no words: it is skipped"}},
      {R"({"v1": {"commands": ["a"], "vars": {"a": "{{.vars.b}}"}},
          "V1": {"Commands": ["{{kargs \"\"}}x"], "vars": {"c/d~": "{{.files}}"}}})",
       {std::string("/v1/vars/a: ") + kNoValue, std::string("/V1/vars/c~1d~0: ") + kNoValue,
        "/V1/Commands/0: warning: kargs \"\" names a kernel parameter that is not given: it "
        "renders as the empty text"}},
      // File specs, in the order of the client's staging and download.
      {R"({"v1": {"files": {"a/b": {"url": "http://h/"}, "n": null, "f": {"url": "ftp://h/"},
                          "s": {"url": "http://h/", "sha256": "xy"},
                          "t": {"url": "http://h/{{.vars.u}}", "sha256": "00"},
                          "u": {"url": "http://h/", "sha256": "{{.vars.u}}"}}}})",
       {"/v1/files/a~1b: error: createtemp a/b-: pattern contains path separator",
        "/v1/files/f: warning: no \"sha256\": the download is not verified",
        "/v1/files/f/url: error: Head \"ftp://h/\": unsupported protocol scheme \"ftp\"",
        "/v1/files/n: error: URL key not found in file spec",
        "/v1/files/s/sha256: error: encoding/hex: invalid byte: U+0078 'x'",
        std::string("/v1/files/t/url: ") + kNoValue,
        "/v1/files/t/sha256: warning: not 64 hexadecimal digits: the download fails with "
        "\"checksum mismatch\"",
        "/v1/files/u/sha256: error: encoding/hex: invalid byte: U+007B '{'"}},
      // What the client ignores.
      {R"({"v1": {"comands": []}, "Kargs": {"new": "1"}, "extra": 1})",
       {"/v1/comands: warning: unknown member, ignored",
        "/extra: warning: unknown member, ignored"}},
      {"null", {": warning: the document is null: the client has nothing to chain or run"}},
      {R"({"kargs": {}})", {": warning: no \"v1\" member: the client has nothing to chain or run"}},
      // A chain that leaves the local files.
      {R"({"v1": {"chain": "https://u:pw@h/c", "commands": ["x"]}})",
       {"/v1/commands: warning: ignored: the document names a chain, and the body of the "
        "chained document replaces this one",
        "/v1/chain: info: not fetched: the chain goes on at https://u:***@h/c, whose documents "
        "are not checked"}},
      {R"({"v1": {"chain": "/srv/next.json"}})",
       {"/v1/chain: error: Head \"/srv/next.json\": unsupported protocol scheme \"\""}},
  };
  for (const Case& c : cases) EXPECT_EQ(findingsOf(c.doc), c.want) << c.doc;
}

// Values nest up to the reader's bound of 10,000 levels; none is copied
// or walked by recursion on the way.
TEST(Validate, DeeplyNestedValues) {
  const size_t n = 9990;
  const std::string deepList = std::string(n, '[') + std::string(n, ']');
  std::string deepMap;
  for (size_t i = 0; i < n; ++i) deepMap += "{\"a\":";
  deepMap += "1" + std::string(n, '}');
  nextboot::StringReader commands(R"({"v1": {"commands": [)" + deepList + ", " + deepMap + "]}}");
  Outcome outcome = checkDocument("-", {}, commands);
  ASSERT_EQ(outcome.findings.size(), 1u);
  EXPECT_EQ(outcome.findings[0].pointer, "/v1/commands/1");
  // A list variable becomes the text of its elements.
  nextboot::StringReader vars(R"({"v1": {"vars": {"x": )" + deepList + "}}}");
  outcome = checkDocument("-", {}, vars);
  EXPECT_TRUE(outcome.findings.empty());
  EXPECT_NE(outcome.rendering.find("\"x\": \"[[[[["), std::string::npos);
}

TEST(Validate, StagedPlaceholders) {
  EXPECT_EQ(stagedPlaceholder("kernel"), "/tmp/kernel-RANDOM");
  EXPECT_EQ(stagedPlaceholder("img*.raw"), "/tmp/imgRANDOM.raw-");
}

TEST(Validate, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"v"}, 2, "no DOCUMENT given"},
      {{"v", "-x", "a"}, 2, "flag provided but not defined: -x"},
      {{"v", "-karg"}, 2, "flag needs an argument: -karg"},
      {{"v", "-json=yes", "a"}, 2, "invalid boolean value \"yes\" for -json: parse error"},
      {{"v", "-help"},
       0,
       "Usage: v [-cmdline FILE] [-karg NAME=VALUE]... [-render] [-json] "
       "[-strict] DOCUMENT..."},
  };
  for (const Case& c : cases) {
    ParsedArgs r = parseArgs(c.args);
    EXPECT_EQ(r.exitStatus, c.status) << c.args[1 % c.args.size()];
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.firstLine);
  }
  ParsedArgs r = parseArgs({"v", "--karg", "a=1", "-karg=b", "-strict", "-", "-json"});
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(r.options.kargs, (std::vector<std::string>{"a=1", "b"}));
  EXPECT_TRUE(r.options.strict);
  EXPECT_FALSE(r.options.json);
  EXPECT_EQ(r.options.documents, (std::vector<std::string>{"-", "-json"}));
}

// The program itself, on files of a test directory.
class ValidateProgram : public ::testing::Test {
 protected:
  ProcResult run(std::vector<std::string> args) {
    args.insert(args.begin(), ZELVO_VALIDATE_BINARY);
    return runProcess(args);
  }
  // The program run by /bin/sh in the test directory: `args` as shell words.
  ProcResult runHere(const std::string& args) {
    return runProcess(
        {"/bin/sh", "-c", "cd " + dir_.path() + " && " + ZELVO_VALIDATE_BINARY + " " + args});
  }
  TempDir dir_;
};

TEST_F(ValidateProgram, ExitStatuses) {
  writeFile(dir_.file("ok.json"), R"({"v1": {"commands": ["true"]}})");
  writeFile(dir_.file("warn.json"), R"({"v1": {"commands": ["echo {{kargs \"x\"}}"]}})");
  writeFile(dir_.file("bad.json"), R"({"v1": {"commands": "true"}})");
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{dir_.file("ok.json")}, 0},
      {{"file://" + dir_.file("ok.json")}, 0},
      {{dir_.file("warn.json")}, 0},
      {{"-strict", dir_.file("warn.json")}, 1},
      {{"-karg", "x=1", "-strict", dir_.file("warn.json")}, 0},
      {{dir_.file("ok.json"), dir_.file("bad.json")}, 1},
      {{dir_.file("missing.json")}, 1},
      {{"-nosuch", dir_.file("ok.json")}, 2},
      {{"-cmdline", dir_.file("missing"), dir_.file("ok.json")}, 2},
      {{}, 2},
  };
  for (const Case& c : cases) {
    ProcResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args.back()) << r.out << r.err;
  }
  ProcResult r = run({dir_.file("missing.json")});
  EXPECT_EQ(r.out, dir_.file("missing.json") + ": error: open " + dir_.file("missing.json") +
                       ": no such file or directory\n");
  // Under -strict a warning is an error, in its line too.
  r = run({"-strict", dir_.file("warn.json")});
  EXPECT_EQ(r.out, dir_.file("warn.json") +
                       ": /v1/commands/0: error: kargs \"x\" names a kernel parameter that is "
                       "not given: it renders as the empty text\n");
}

TEST_F(ValidateProgram, JsonForm) {
  writeFile(dir_.file("a.json"), R"({"v1": {"files": {"k": {"url": "http://h/<k>"}}}})");
  ProcResult r = run({"-json", dir_.file("a.json")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[\n  {\"document\": \"" + dir_.file("a.json") +
                       "\", \"pointer\": \"/v1/files/k\", \"severity\": \"warning\", "
                       "\"message\": \"no \\\"sha256\\\": the download is not verified\"}\n]\n");
  writeFile(dir_.file("ok.json"), R"({"v1": {}})");
  r = run({"-json", dir_.file("ok.json")});
  EXPECT_EQ(r.out, "[]\n");
  r = runProcess(
      {"/bin/sh", "-c", "printf '[1' | " + std::string(ZELVO_VALIDATE_BINARY) + " -json -"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "[\n  {\"document\": \"-\", \"pointer\": \"\", \"severity\": \"error\", \"message\": "
            "\"unexpected EOF\"}\n]\n");
}

TEST_F(ValidateProgram, RenderShowsTheReportsConfig) {
  writeFile(dir_.file("cmdline"), "quiet zelvo.server=http://10.0.0.1 disk=/dev/sda\n");
  writeFile(dir_.file("a.json"), R"({
    "kargs": {"disk": "/dev/vdz", "zelvo.hostname": "n1"},
    "v1": {
      "vars": {"d": "{{kargs \"disk\"}}", "l": ["-v", 1000000]},
      "files": {"kernel": {"url": "{{kargs \"zelvo.server\"}}/vmlinuz", "sha256": "00"}},
      "env": {"K": "{{.files.kernel.name}}"},
      "commands": ["dd if={{.files.kernel.name}} of={{.vars.d}} {{.vars.l}}", [1, "{{kargs \"quiet\"}}"]]
    }
  })");
  ProcResult r = run({"-render", "-cmdline", dir_.file("cmdline"), "-karg", "zelvo.hostname=x",
                      dir_.file("a.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({
    "kargs": {
        "disk": "/dev/sda",
        "quiet": "",
        "zelvo.hostname": "x",
        "zelvo.server": "http://10.0.0.1"
    },
    "v1": {
        "vars": {
            "d": "/dev/sda",
            "l": "-v 1e+06"
        },
        "files": {
            "kernel": {
                "name": "/tmp/kernel-RANDOM",
                "sha256": "00",
                "url": "http://10.0.0.1/vmlinuz"
            }
        },
        "env": {
            "K": "/tmp/kernel-RANDOM"
        },
        "commands": [
            [
                "dd",
                "if=/tmp/kernel-RANDOM",
                "of=/dev/sda",
                "-v",
                "1e+06"
            ],
            [
                "1",
                ""
            ]
        ]
    }
}
)");
  // The findings go to standard error, so that standard output is the JSON.
  EXPECT_NE(r.err.find("/v1/files/kernel/sha256: warning: not 64 hexadecimal digits"),
            std::string::npos)
      << r.err;
}

TEST_F(ValidateProgram, FollowsAChainOfLocalDocuments) {
  const std::string b = "file://" + dir_.file("b.json");
  writeFile(dir_.file("a.json"),
            R"({"kargs": {"k": "1"}, "v1": {"chain": ")" + b + R"(", "commands": ["x"]}})");
  writeFile(dir_.file("b.json"), R"({"KARGS": {"j": "2"}, "v1": {"Chain": "file://c.json"}})");
  writeFile(dir_.file("c.json"),
            R"({"v1": {"commands": ["echo {{kargs \"k\"}}{{kargs \"j\"}}"]}})");
  ProcResult r = runHere("-render a.json");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "a.json: /v1/commands: warning: ignored: the document names a chain, and the body of "
            "the chained document replaces this one\n" +
                b + ": /KARGS: warning: ignored: only the first document's \"kargs\" are merged\n" +
                "file://c.json: /v1/commands/0: warning: kargs \"j\" names a kernel parameter "
                "that is not given: it renders as the empty text\n");
  EXPECT_NE(r.out.find("\"echo\",\n                \"1\""), std::string::npos) << r.out;

  // A link that cannot be opened is the chain's fault; a loop runs into the bound.
  writeFile(dir_.file("c.json"), R"({"v1": {"chain": "file://nosuch.json"}})");
  r = runHere("a.json");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("file://c.json: /v1/chain: error: open nosuch.json: no such file or "
                       "directory\n"),
            std::string::npos)
      << r.out;
  writeFile(dir_.file("c.json"), R"({"v1": {"chain": ")" + b + R"("}})");
  r = runHere("a.json");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("file://c.json: /v1/chain: info: the chain comes back to " + b +
                       ", loaded before: the client follows it until the bound\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(": /v1/chain: error: chain longer than 100 links: not following "),
            std::string::npos)
      << r.out;
}

// What -render prints is what the client's own dry run reports as
// "debug.config" (logged in a dry run), the staged paths' random digits
// aside.
TEST_F(ValidateProgram, RenderIsTheClientsDryRunReport) {
  writeFile(dir_.file("cmdline"), "zelvo.stage2=file://" + dir_.file("a.json") +
                                      " zelvo.report=http://127.0.0.1:9/r disk=/dev/sda quiet\n");
  writeFile(dir_.file("a.json"), R"({"kargs": {"disk": "/dev/vdz", "zelvo.server": "10.0.0.9"},
    "V1": {"Chain": "file://)" + dir_.file("b.json") +
                                     R"("}})");
  writeFile(dir_.file("b.json"), R"({"v1": {
    "vars": {"d": "{{kargs \"disk\"}}", "l": ["-n", 1000000, true, null], "<&>": "x"},
    "files": {"kernel": {"url": "http://{{kargs \"zelvo.server\"}}/k", "other": null},
              "img*.raw": {"url": "http://127.0.0.1:9/{{.vars.d}}", "sha256": "00"}},
    "env": {"K": "{{.files.kernel.name}}", "E": null},
    "commands": ["dd if={{.files.kernel.name}} of={{.vars.d}} {{.vars.l}} # wipe",
                 ["sh", "-c", "{{.files}}", 2.5, false, [1], {"a": {}}], 7, {"x": 1}, "  "]}})");
  ClientRun client = testutil::runClientIsolated(
      {"-cmdline", dir_.file("cmdline"), "-add-kargs", "-dryrun", "-retry=false"}, {"TMPDIR=/tmp"});
  if (client.skipped) ZELVO_SKIP("needs root and a private mount namespace");
  ASSERT_EQ(client.status, 0) << client.err;
  const std::string begin = "map[debug.config:[", end = "] message:[success]]";
  size_t from = client.err.find(begin), to = client.err.find(end);
  ASSERT_NE(from, std::string::npos) << client.err;
  ASSERT_NE(to, std::string::npos) << client.err;
  std::string reported = client.err.substr(from + begin.size(), to - from - begin.size());
  reported = std::regex_replace(reported, std::regex("/tmp/kernel-[0-9]+"), "/tmp/kernel-RANDOM");
  reported = std::regex_replace(reported, std::regex("/tmp/img[0-9]+"), "/tmp/imgRANDOM");

  ProcResult r = run({"-render", "-strict", "-cmdline", dir_.file("cmdline"), dir_.file("a.json")});
  EXPECT_EQ(r.out, reported + "\n");
  EXPECT_NE(r.out.find("\"/tmp/imgRANDOM.raw-\""), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 1);  // the warnings, under -strict
}

}  // namespace
}  // namespace zelvo_validate
