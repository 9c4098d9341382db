/*
 * Checks temporary files against a real file system: their names, permissions, uniqueness, error
 * texts and removal. The tests point TMPDIR at a directory of their own, so listing that directory
 * shows exactly which files were left. Error converts to true on failure, hence ASSERT_FALSE where
 * a call must succeed.
 */
#include "nextboot/download/tempfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "tests/download_servers.h"
#include "tests/testutil.h"

namespace nextboot::download {
namespace {

using testutil::ScopedEnv;

struct Created {
  Error err;
  TempFile file;
};

void create(const std::string& pattern, Created* c) { c->err = createTemp(pattern, &c->file); }

TEST(TempFile, NamesFollowDirectoryAndPattern) {
  testutil::TempDir dir;
  struct Case {
    const char* tmpdir;  // null: unset
    std::string pattern;
    std::string expected;  // regex of the whole path
  } cases[] = {
      {nullptr, "getdownload-", "/tmp/getdownload-[1-9][0-9]{0,9}|/tmp/getdownload-0"},
      {"", "x", "/tmp/x([1-9][0-9]{0,9}|0)"},
      {"DIR/", "kernel-", "DIR/kernel-([1-9][0-9]{0,9}|0)"},
      {"DIR", "a*b*c", "DIR/a\\*b([1-9][0-9]{0,9}|0)c"},
      {"DIR", "*", "DIR/([1-9][0-9]{0,9}|0)"},
  };
  for (const Case& c : cases) {
    // DIR stands for the test's directory, whose path is known only at run time; it is replaced
    // here in TMPDIR and below in the expected regex.
    std::string tmp = c.tmpdir ? std::regex_replace(c.tmpdir, std::regex("DIR"), dir.path()) : "";
    ScopedEnv env("TMPDIR", c.tmpdir ? tmp.c_str() : nullptr);
    // Declared inside the loop, so each case's file is removed before the next case runs.
    Created got;
    create(c.pattern, &got);
    ASSERT_FALSE(got.err) << c.pattern << ": " << got.err.text();
    std::string re = std::regex_replace(c.expected, std::regex("DIR"), dir.path());
    EXPECT_TRUE(std::regex_match(got.file.path(), std::regex(re)))
        << got.file.path() << " !~ " << re;

    struct stat st;
    ASSERT_EQ(::fstat(got.file.fd(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // The mask 0777 & ~0600 is 0177: it catches any execute, group or other permission, yet
    // accepts a umask that has taken bits away from 0600.
    EXPECT_EQ(st.st_mode & 0777 & ~0600, 0u) << std::oct << st.st_mode;
    EXPECT_EQ(::fcntl(got.file.fd(), F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(::fcntl(got.file.fd(), F_GETFD) & FD_CLOEXEC);
  }
}

TEST(TempFile, ModeIsOwnerOnlyWhateverTheUmask) {
  testutil::TempDir dir;
  ScopedEnv env("TMPDIR", dir.path().c_str());
  // With a umask of 0 the mode seen below comes from open() alone. The mask belongs to the whole
  // process, so it is restored before the first assertion that could leave the test.
  mode_t old = ::umask(0);
  Created got;
  create("m-", &got);
  ::umask(old);
  ASSERT_FALSE(got.err) << got.err.text();
  struct stat st;
  ASSERT_EQ(::stat(got.file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(TempFile, EveryCallMakesANewFile) {
  testutil::TempDir dir;
  ScopedEnv env("TMPDIR", dir.path().c_str());
  // The vector keeps all 50 files alive together, so they can still be counted in the directory at
  // the end.
  std::vector<Created> made(50);
  std::set<std::string> names;
  for (Created& c : made) {
    create("n-", &c);
    ASSERT_FALSE(c.err) << c.err.text();
    names.insert(c.file.path());
  }
  EXPECT_EQ(names.size(), made.size());
  EXPECT_EQ(testutil::listDir(dir.path()).size(), made.size());
}

TEST(TempFile, Errors) {
  testutil::TempDir dir;
  // A regular file used as TMPDIR makes the open fail with "not a directory".
  testutil::writeFile(dir.file("plain"), "");
  struct Case {
    std::string tmpdir, pattern;
    std::string expected;  // regex
  } cases[] = {
      {dir.path(), "a/b-", "createtemp a/b-: pattern contains path separator"},
      {dir.path(), "/", "createtemp /: pattern contains path separator"},
      {dir.file("missing"), "x-",
       "open " + dir.file("missing") + "/x-[0-9]+: no such file or directory"},
      {dir.file("plain"), "x-", "open " + dir.file("plain") + "/x-[0-9]+: not a directory"},
      {dir.path(), std::string("a\0b", 3),
       "open " + dir.path() + "/a\\x00b[0-9]+: invalid argument"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir.c_str());
    Created got;
    create(c.pattern, &got);
    ASSERT_TRUE(got.err) << c.pattern;
    EXPECT_TRUE(std::regex_match(got.err.text(), std::regex(c.expected))) << got.err.text();
    // A failed call must leave neither a descriptor nor a path, or the destructor would try to
    // remove something.
    EXPECT_EQ(got.file.fd(), -1);
    EXPECT_EQ(got.file.path(), "");
  }
  // Only the file the test wrote itself remains, so no failing case left one behind.
  EXPECT_EQ(testutil::listDir(dir.path()), std::vector<std::string>{"plain"});
}

// The file goes with its owner: when it is destroyed or given another
// file, not when it is moved from, closed or kept.
TEST(TempFile, RemovedByItsLastOwnerUnlessKept) {
  testutil::TempDir dir;
  ScopedEnv env("TMPDIR", dir.path().c_str());
  auto files = [&] { return testutil::listDir(dir.path()).size(); };
  std::string kept;
  {
    TempFile a;
    ASSERT_FALSE(createTemp("a-", &a));
    const std::string path = a.path();
    a.closeFd();
    EXPECT_EQ(a.fd(), -1);
    EXPECT_TRUE(testutil::fileExists(path));

    TempFile b(std::move(a));
    // The emptied path is what keeps a from removing the file that b now owns.
    EXPECT_EQ(a.path(), "");
    EXPECT_EQ(b.path(), path);
    a = TempFile();  // holds nothing: removes nothing
    EXPECT_TRUE(testutil::fileExists(path));

    TempFile c;
    ASSERT_FALSE(createTemp("c-", &c));
    const int fd = c.releaseFd();
    // c gave its descriptor away but still owns its path, and that ownership moves to b.
    b = std::move(c);  // b's file goes, c's stays with b
    EXPECT_FALSE(testutil::fileExists(path));
    EXPECT_EQ(files(), 1u);
    // A successful close shows that moving c did not close the released descriptor.
    EXPECT_EQ(::close(fd), 0);  // released: the descriptor was the caller's

    TempFile d;
    ASSERT_FALSE(createTemp("d-", &d));
    kept = d.keep();
    EXPECT_EQ(d.path(), "");
    // One file is the one b took from c, the other is the one d has just kept.
    EXPECT_EQ(files(), 2u);
  }
  // Leaving the block destroyed b and its file; only the kept one is left.
  EXPECT_EQ(testutil::listDir(dir.path()).size(), 1u);
  EXPECT_TRUE(testutil::fileExists(kept));
  EXPECT_FALSE(removeFile(kept));
  EXPECT_FALSE(testutil::fileExists(kept));
  EXPECT_FALSE(removeFile(kept));  // already gone: no error
  // unlink() refuses a directory, which gives a failure other than "already gone".
  EXPECT_EQ(removeFile(dir.path()).text(), "remove " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace nextboot::download
