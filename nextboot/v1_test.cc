#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "nextboot/v1.h"
#include "tests/download_servers.h"
#include "tests/test_platform.h"
#include "tests/testutil.h"

namespace nextboot {
namespace {

// ---------------------------------------------------------------------------
// The record's files: staged by evaluateAndDownloadFiles, removed by
// cleanupFiles.

using testutil::PyServer;
using testutil::ScopedEnv;

using testutil::logLines;

class Staging : public testing::Test {
 protected:
  Staging() : env_("TMPDIR", dir_.path().c_str()) { config_.V1 = std::make_unique<V1>(); }

  Error stage(bool dryRun) {
    Error err = config_.evaluateAndDownloadFiles(dryRun);
    stageLog_ = logLines(platform_.takeLog());
    return err;
  }
  std::vector<std::string> cleanup() {
    config_.cleanupFiles();
    return logLines(platform_.takeLog());
  }
  std::map<std::string, FileSpec>& files() { return config_.V1->Files; }

  testutil::TempDir dir_;
  ScopedEnv env_;
  testutil::TestPlatform platform_;
  Config config_{platform_};
  std::vector<std::string> stageLog_;
};

TEST_F(Staging, NothingToStage) {
  EXPECT_FALSE(stage(false));
  EXPECT_TRUE(cleanup().empty());
  config_.V1.reset();
  EXPECT_FALSE(stage(false));
  EXPECT_TRUE(cleanup().empty());
}

TEST_F(Staging, DryRunMakesEmptyPrivateFilesAndCleanupRemovesThem) {
  // Nothing listens on port 1: a request would fail the staging.
  files()["kernel"] =
      FileSpec{{"url", "http://127.0.0.1:1/k"}, {"sha256", "00"}, {"extra", "kept"}};
  files()["a*b"] = FileSpec{{"url", "http://127.0.0.1:1/i"}};
  ASSERT_FALSE(stage(true));
  EXPECT_TRUE(stageLog_.empty());

  const std::string& kernel = files()["kernel"]["name"];
  const std::string& star = files()["a*b"]["name"];
  EXPECT_TRUE(std::regex_match(kernel, std::regex(dir_.path() + "/kernel-[0-9]{1,10}"))) << kernel;
  EXPECT_TRUE(std::regex_match(star, std::regex(dir_.path() + "/a[0-9]{1,10}b-"))) << star;
  EXPECT_EQ(files()["kernel"]["extra"], "kept");
  for (const std::string& p : {kernel, star}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0600, 0u);
  }
  EXPECT_EQ(testutil::listDir(dir_.path()).size(), 2u);

  std::vector<std::string> removed = cleanup();
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {"Removing tmpfile: " + star, "Removing tmpfile: " + kernel};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_TRUE(testutil::listDir(dir_.path()).empty());
  EXPECT_FALSE(files()["kernel"]["name"].empty());  // the path stays for the report
}

// A document may give a spec a "name" of its own; staging that fails before
// it writes one leaves it there, and the clean-up must not remove that file.
TEST_F(Staging, CleanupRemovesOnlyFilesThatStagingMade) {
  testutil::TempDir elsewhere;  // inside TMPDIR, as the only entry there
  const std::string elsewhereName = elsewhere.path().substr(dir_.path().size() + 1);
  const std::string victim = elsewhere.file("victim");
  testutil::writeFile(victim, "keep me");
  const struct {
    bool dryRun;
    FileSpec spec;
  } cases[] = {
      {true, FileSpec{{"name", victim}}},
      {false, FileSpec{{"name", victim}}},
      // Nothing listens on port 1: the download fails before "name" is set.
      {false, FileSpec{{"url", "http://127.0.0.1:1/x"}, {"name", victim}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dryRun);
    files().clear();
    files()["f"] = c.spec;
    EXPECT_TRUE(stage(c.dryRun));
    EXPECT_EQ(cleanup(), std::vector<std::string>{});
    EXPECT_EQ(testutil::readFile(victim), "keep me");
    EXPECT_EQ(files()["f"]["name"], victim);  // reported as the document gave it
    EXPECT_EQ(testutil::listDir(dir_.path()), std::vector<std::string>{elsewhereName});
  }

  // Staged in this attempt, and removed once: a second clean-up finds
  // nothing of its own.
  files().clear();
  files()["f"] = FileSpec{{"url", "http://127.0.0.1:1/x"}};
  ASSERT_FALSE(stage(true));
  const std::string staged = files()["f"]["name"];
  EXPECT_EQ(cleanup(), std::vector<std::string>{"Removing tmpfile: " + staged});
  testutil::writeFile(staged, "someone else's now");
  EXPECT_EQ(cleanup(), std::vector<std::string>{});
  EXPECT_TRUE(testutil::fileExists(staged));
}

TEST_F(Staging, BadSpecsAndNamesFailAtTheirEntry) {
  for (FileSpec spec : {FileSpec{}, FileSpec{{"sha256", "00"}}}) {
    files().clear();
    files()["f"] = spec;
    Error err = stage(true);
    EXPECT_TRUE(err.is(ErrFileSpecURLKeyNotFound)) << err.text();
  }
  FileSpec null;
  null.null = true;
  files()["f"] = null;
  EXPECT_TRUE(stage(false).is(ErrFileSpecURLKeyNotFound));

  files().clear();
  files()["a/b"] = FileSpec{{"url", "http://127.0.0.1:1/x"}};
  EXPECT_EQ(stage(false).text(), "createtemp a/b-: pattern contains path separator");
  EXPECT_TRUE(stageLog_.empty());  // no download was tried
  EXPECT_EQ(files()["a/b"].count("name"), 0u);
  EXPECT_TRUE(testutil::listDir(dir_.path()).empty());
}

TEST_F(Staging, OrderDiffersFromRunToRun) {
  for (const char* n : {"a", "b", "c", "d"}) files()[n] = FileSpec{{"url", "http://127.0.0.1:1/"}};
  ASSERT_FALSE(stage(true));
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 40 && orders.size() < 2; ++i) orders.insert(cleanup());
  EXPECT_GE(orders.size(), 2u);
}

TEST_F(Staging, DownloadsVerifyAndAFailureLeavesOnlyStagedFiles) {
  std::unique_ptr<PyServer> started;
  {
    ScopedEnv elsewhere("TMPDIR", nullptr);  // keep the server's files out of the staging dir
    started = std::make_unique<PyServer>();
  }
  PyServer& server = *started;
  if (!server.ok()) ZELVO_SKIP("python3 test server cannot be started here");
  const std::string digest20 = "4e76ad8354461437c04ef9b9b242540b6406d782ff2c3fb28afdab5b423f88fe";
  files()["good"] = FileSpec{{"url", server.url("/data/20")}, {"sha256", digest20}};
  files()["plain"] = FileSpec{{"url", server.url("/data/5")}};
  ASSERT_FALSE(stage(false));
  EXPECT_EQ(testutil::readFile(files()["good"]["name"]), "01234567890123456789");
  EXPECT_EQ(testutil::readFile(files()["plain"]["name"]), "01234");
  EXPECT_EQ(cleanup().size(), 2u);
  EXPECT_TRUE(testutil::listDir(dir_.path()).empty());

  files().clear();
  files()["good"] = FileSpec{{"url", server.url("/data/20")}, {"sha256", digest20}};
  files()["bad"] = FileSpec{{"url", server.url("/data/20")}, {"sha256", std::string(64, '0')}};
  EXPECT_EQ(stage(false).text(), "checksum mismatch");
  EXPECT_EQ(files()["bad"].count("name"), 0u);
  std::vector<std::string> left = testutil::listDir(dir_.path());
  if (files()["good"].count("name")) {  // visited first this time
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(dir_.file(left[0]), files()["good"]["name"]);
  } else {
    EXPECT_TRUE(left.empty());
  }
  cleanup();
  EXPECT_TRUE(testutil::listDir(dir_.path()).empty());
}

TEST_F(Staging, UrlIsStoredEvaluated) {
  config_.V1->Vars["host"] = Value(std::string("127.0.0.1:1"));
  files()["f"] = FileSpec{{"url", "http://{{.vars.host}}/{{.files}}"}};
  Error err = stage(true);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(files()["f"]["url"], "http://127.0.0.1:1/<no value>");
  cleanup();
}

TEST_F(Staging, FileUrlsCannotBeStaged) {
  files()["f"] = FileSpec{{"url", "file:///etc/hostname"}};
  EXPECT_EQ(stage(false).text(),
            "Head \"file:///etc/hostname\": unsupported protocol scheme \"file\"");
  EXPECT_TRUE(testutil::listDir(dir_.path()).empty());
  EXPECT_EQ(files()["f"].count("name"), 0u);
}

}  // namespace
}  // namespace nextboot
