#include "nextboot/download/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "tests/download_servers.h"
#include "tests/test_platform.h"
#include "tests/testutil.h"

namespace nextboot::download {
namespace {

using testutil::ScopedEnv;
using namespace std::chrono_literals;

// One file spec staged and removed again, through the staging's own calls.
TEST(StageFile, NamesTheFileInTheSpecAndLeavesNothingWhenItFails) {
  testutil::TempDir dir;
  ScopedEnv env("TMPDIR", dir.path().c_str());
  testutil::TestPlatform platform;

  // A dry run makes the empty private file and downloads nothing (nothing
  // listens on port 1).
  StringMap spec{{"url", "http://127.0.0.1:1/k"}, {"sha256", "00"}};
  std::string staged;
  ASSERT_FALSE(stageFile(platform, "kernel", "http://127.0.0.1:1/k", spec, 60s, true, &staged));
  const std::string name = spec["name"];
  EXPECT_EQ(staged, name);
  EXPECT_TRUE(std::regex_match(name, std::regex(dir.path() + "/kernel-[0-9]{1,10}"))) << name;
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0600, 0u);
  EXPECT_EQ(platform.takeLog(), "");

  removeStagedFile(platform, spec);
  EXPECT_EQ(testutil::stripLogPrefixes(platform.takeLog()), "Removing tmpfile: " + name + "\n");
  EXPECT_FALSE(testutil::fileExists(name));
  // The path stays for the report.
  EXPECT_EQ(spec["name"], name);
  // No "name": nothing to remove, nothing logged.
  removeStagedFile(platform, StringMap{});
  EXPECT_EQ(platform.takeLog(), "");

  // A failed download removes its file and names none.
  struct Case {
    std::string fileName, url, error;  // error: a regex
  } cases[] = {
      {"f", "http://127.0.0.1:1/x", "Head \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: .*"},
      {"a/b", "http://127.0.0.1:1/x", "createtemp a/b-: pattern contains path separator"},
      {"f", "file:///etc/hostname",
       "Head \"file:///etc/hostname\": unsupported protocol scheme \"file\""},
  };
  for (const Case& c : cases) {
    StringMap failed{{"url", c.url}};
    std::string none;
    Error err = stageFile(platform, c.fileName, c.url, failed, 60s, false, &none);
    EXPECT_TRUE(std::regex_match(err.text(), std::regex(c.error))) << err.text();
    EXPECT_EQ(failed.count("name"), 0u) << c.url;
    EXPECT_EQ(none, "") << c.url;
    EXPECT_TRUE(testutil::listDir(dir.path()).empty()) << c.url;
  }
}

}  // namespace
}  // namespace nextboot::download
