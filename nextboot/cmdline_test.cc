#include "nextboot/cmdline.h"

#include <gtest/gtest.h>

#include "nextboot/v1.h"
#include "tests/test_platform.h"
#include "tests/testutil.h"

namespace nextboot {
namespace {

struct Case {
  std::string text;
  StringMap want;
};

TEST(ParseCmdline, SplitsAtSingleSpacesOnly) {
  const Case cases[] = {
      {"a=b=c", {{"a", "b=c"}}},
      {"quiet", {{"quiet", ""}}},
      {" a=1  b=2\n", {{"a", "1"}, {"b", "2"}, {"", ""}}},
      {"", {{"", ""}}},
      {" \n \n", {{"", ""}}},
      {"a=1 a=2", {{"a", "2"}}},
      {"a=1\tb=2", {{"a", "1\tb=2"}}},
      {"a=1 b=2\r\n", {{"a", "1"}, {"b", "2\r"}}},
      {"x=\"a b\"", {{"x", "\"a"}, {"b\"", ""}}},
      {"a= =b", {{"a", ""}, {"", "b"}}},
      {"BOOT_IMAGE=/vmlinuz zelvo.stage2=http://h/a?x=1&y=2\n",
       {{"BOOT_IMAGE", "/vmlinuz"}, {"zelvo.stage2", "http://h/a?x=1&y=2"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseCmdline(c.text), c.want) << "cmdline: [" << c.text << "]";
  }
}

TEST(ParseCmdline, TheRecordLogsTheLineAndKeepsOnlyItsParameters) {
  testutil::TestPlatform platform;
  Config config(platform);
  config.Kargs = {{"old", "gone"}, {"a", "0"}};
  (void)config.ParseCmdline("a=1 b=2\n");
  EXPECT_EQ(config.Kargs, (StringMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(testutil::stripLogPrefixes(platform.logged()),
            "Parsing kernel parameters from: a=1 b=2\n");
}

}  // namespace
}  // namespace nextboot
