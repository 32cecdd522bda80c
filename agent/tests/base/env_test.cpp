/*
 * Exercises the file system layer on real temporary folders, first through the POSIX
 * implementation and then through FaultEnv, which counts calls and fails a chosen one. The fault
 * test learns from one clean replaceFile how many calls a write takes, then repeats the write once
 * per call number.
 */
#include "base/env.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quillo {
namespace {

using quillo::testing::TempDir;

TEST(EnvTest, ReplaceFileWritesReadsListsAndRemoves) {
  TempDir dir;
  Env& env = Env::Posix();
  std::string sub = dir.file("a/b");
  ASSERT_TRUE(env.mkdirAll(sub, 0700));
  std::string f = sub + "/f";
  ASSERT_TRUE(env.replaceFile(f, "one"));
  // The file already exists here, so this covers replacing content as well as creating it.
  ASSERT_TRUE(env.replaceFile(f, "two", {.mode = 0600, .sync = false}));
  EXPECT_EQ(env.readFile(f).value_or(""), "two");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(env.list(sub).value_or(std::vector<std::string>{}), std::vector<std::string>{"f"});

  EXPECT_EQ(env.readFile(sub + "/missing").error().Code(), ENOENT);
  EXPECT_TRUE(env.remove(sub + "/missing"));
  ASSERT_TRUE(env.remove(f));
  EXPECT_FALSE(std::filesystem::exists(f));
  ASSERT_TRUE(env.removeAll(dir.file("a")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
  // A file cannot be renamed over a folder, so the chain turns false at its second link and the
  // last mkdirAll is not run.
  EXPECT_FALSE(env.mkdirAll(dir.file("x"), 0700) && env.replaceFile(dir.file("x"), "") &&
               env.mkdirAll(dir.file("x"), 0700));
}

TEST(EnvTest, TempFilesAreNewAndExclusive) {
  TempDir dir;
  auto a = Env::Posix().createTemp(dir.path(), ".tmp-", 0600);
  auto b = Env::Posix().createTemp(dir.path(), ".tmp-", 0600);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->path(), (*b)->path());
  EXPECT_TRUE((*a)->path().starts_with(dir.path() + "/.tmp-"));
}

TEST(FaultEnvTest, TheNthCallFailsOnceAndTheFilesItMadeCount) {
  TempDir dir;
  FaultEnv env;
  ASSERT_TRUE(env.replaceFile(dir.file("f"), "x"));
  const long calls = env.calls();  // create, write, sync, close, rename, sync folder
  EXPECT_EQ(calls, 6);
  EXPECT_FALSE(env.injected());

  for (long n = 1; n <= calls; ++n) {
    // Resetting before failAt makes n count from the start of this write, not from the earlier
    // ones.
    env.reset();
    env.failAt(n);
    auto r = env.replaceFile(dir.file("f"), "y");
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().Is(FaultEnv::ErrInjected())) << r.error().Text();
    EXPECT_TRUE(env.injected());
    EXPECT_FALSE(std::filesystem::exists(dir.file("f.tmp"))) << n;
  }
}

}  // namespace
}  // namespace quillo
