/*
 * Checks the splitting of a kernel command line through Config, with a table that pairs each text
 * with the whole map it must give.
 */
#include <gtest/gtest.h>

#include "nextboot/v1.h"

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
    Config config;
    // This leftover entry is in no wanted map, so the comparison fails unless a parse replaces the
    // earlier parameters instead of adding to them.
    config.Kargs = {{"old", "gone"}};
    EXPECT_FALSE(config.ParseCmdline(c.text));
    EXPECT_EQ(config.Kargs, c.want) << "cmdline: [" << c.text << "]";
  }
}

}  // namespace
}  // namespace nextboot
