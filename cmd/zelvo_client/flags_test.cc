#include "cmd/zelvo_client/flags.h"

#include <gtest/gtest.h>

namespace zelvo_client {
namespace {

std::vector<std::string> args(std::initializer_list<const char*> rest) {
  std::vector<std::string> v = {"zelvo_client"};
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

// Written out by hand rather than built from the option table, so that an accidental change to the
// table shows up.
const char kUsage[] =
    "Usage of zelvo_client:\n"
    "  -action string\n"
    "    \tExecute the config loaded from the URL in this kernel parameter. (default "
    "\"zelvo.stage2\")\n"
    "  -add-kargs\n"
    "    \tCombine the local kargs with those returned from the action url. Existing kargs are "
    "never replaced. Only useful for stage1.\n"
    "  -cmdline string\n"
    "    \tRead kernel cmdline parameters from the contents of this file. (default "
    "\"/proc/cmdline\")\n"
    "  -dryrun\n"
    "    \tRequest all configs but do not run commands. May change state in the Zelvo server.\n"
    "  -report string\n"
    "    \tReport success or errors with the URL in this kernel parameter. (default "
    "\"zelvo.report\")\n"
    "  -retry\n"
    "    \tRetry in case of failure. (default true)\n";

TEST(Flags, UsageListingToTheByte) { EXPECT_EQ(usage("zelvo_client"), kUsage); }

TEST(Flags, Defaults) {
  FlagResult r = parseFlags(args({}));
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(r.options.cmdline, "/proc/cmdline");
  EXPECT_EQ(r.options.action, "zelvo.stage2");
  EXPECT_EQ(r.options.report, "zelvo.report");
  EXPECT_FALSE(r.options.addKargs);
  EXPECT_FALSE(r.options.dryRun);
  EXPECT_TRUE(r.options.retry);
}

// One argument list and the value expected in every option, defaults included, so an option that
// changes by mistake is caught as well. The cases fill it by position: action comes before cmdline
// and report, and swapped strings would still compile.
struct Accepted {
  std::vector<std::string> argv;
  std::string action, cmdline, report;
  bool addKargs, dryRun, retry;
};

// Covers both dash forms, values given after '=' or as the next word, and the words that end the
// options. Where an option is repeated the last one wins: "-cmdline=a=b" followed by "-cmdline c"
// leaves "c".
TEST(Flags, AcceptedForms) {
  const Accepted cases[] = {
      // A separate word never becomes a boolean's value: it ends the options.
      {args({"-retry", "false", "-dryrun"}), "zelvo.stage2", "/proc/cmdline", "zelvo.report", false,
       false, true},
      {args({"--action=x", "-cmdline", "-y"}), "x", "-y", "zelvo.report", false, false, true},
      {args({"-action", "zelvo.stage1", "-add-kargs"}), "zelvo.stage1", "/proc/cmdline",
       "zelvo.report", true, false, true},
      {args({"-add-kargs=T", "-retry=0"}), "zelvo.stage2", "/proc/cmdline", "zelvo.report", true,
       false, false},
      {args({"-", "-dryrun"}), "zelvo.stage2", "/proc/cmdline", "zelvo.report", false, false, true},
      {args({"--", "-dryrun"}), "zelvo.stage2", "/proc/cmdline", "zelvo.report", false, false,
       true},
      {args({"-report=", "-dryrun=1"}), "zelvo.stage2", "/proc/cmdline", "", false, true, true},
      {args({"-cmdline=a=b", "-cmdline", "c"}), "zelvo.stage2", "c", "zelvo.report", false, false,
       true},
      {args({"-retry=False", "--retry=TRUE", "-dryrun=f"}), "zelvo.stage2", "/proc/cmdline",
       "zelvo.report", false, false, true},
      {args({"plain", "-dryrun"}), "zelvo.stage2", "/proc/cmdline", "zelvo.report", false, false,
       true},
  };
  for (const Accepted& c : cases) {
    std::string joined;
    // Names the failing case in the test output, since all cases share the same checks.
    for (auto& a : c.argv) joined += a + " ";
    FlagResult r = parseFlags(c.argv);
    EXPECT_EQ(r.exitStatus, -1) << joined;
    EXPECT_EQ(r.options.action, c.action) << joined;
    EXPECT_EQ(r.options.cmdline, c.cmdline) << joined;
    EXPECT_EQ(r.options.report, c.report) << joined;
    EXPECT_EQ(r.options.addKargs, c.addKargs) << joined;
    EXPECT_EQ(r.options.dryRun, c.dryRun) << joined;
    EXPECT_EQ(r.options.retry, c.retry) << joined;
  }
}

// The messages name the option as parsed, not as typed: "-x=1=2" is cut at the first '=' and
// "--report" is shown with one dash. Only a syntax error quotes the whole word. The valid
// "-dryrun" before "--report" does not soften the error.
TEST(Flags, ErrorsPrintTheLineThenTheUsageAndExitTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {args({"-x"}), "flag provided but not defined: -x"},
      {args({"-x=1=2"}), "flag provided but not defined: -x"},
      {args({"---x"}), "bad flag syntax: ---x"},
      {args({"-=x"}), "bad flag syntax: -=x"},
      {args({"--=a"}), "bad flag syntax: --=a"},
      {args({"-cmdline"}), "flag needs an argument: -cmdline"},
      {args({"-dryrun", "--report"}), "flag needs an argument: -report"},
      {args({"-retry=maybe"}), "invalid boolean value \"maybe\" for -retry: parse error"},
      {args({"-retry="}), "invalid boolean value \"\" for -retry: parse error"},
  };
  for (const auto& [argv, line] : cases) {
    FlagResult r = parseFlags(argv);
    EXPECT_EQ(r.exitStatus, 2) << line;
    EXPECT_EQ(r.output, line + "\n" + kUsage);
  }
}

// Help ends parsing where it stands, so the undefined "-x" after it is never reported. The value
// in "-help=false" does not turn the request off.
TEST(Flags, HelpPrintsTheUsageAndExitsZero) {
  for (const char* h : {"-h", "--h", "-help", "--help", "-h=3", "-help=false"}) {
    FlagResult r = parseFlags(args({"-dryrun", h, "-x"}));
    EXPECT_EQ(r.exitStatus, 0) << h;
    EXPECT_EQ(r.output, kUsage) << h;
  }
  // The program name is printed as invoked, path included; 19 is the length of that first line
  // with its newline.
  EXPECT_EQ(parseFlags({"/sbin/zc", "-h"}).output.substr(0, 19), "Usage of /sbin/zc:\n");
}

}  // namespace
}  // namespace zelvo_client
