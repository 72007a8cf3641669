#include "netmender/cli/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace cli {
namespace {

TEST(PathsTest, CleansLexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"./x/", "x"},
      {"a/b/../../..", ".."},
      {".", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(PathsTest, MakesAbsoluteAndTakesParents) {
  EXPECT_EQ(absolutePath("bin/netmender", "/opt/pkg"), "/opt/pkg/bin/netmender");
  EXPECT_EQ(absolutePath("../pkg/./bin//netmender", "/opt/other"), "/opt/pkg/bin/netmender");
  EXPECT_EQ(absolutePath("/x/../y", "/ignored"), "/y");
  EXPECT_EQ(absolutePath("a/b", ""), "a/b");
  EXPECT_EQ(parentDir("/opt/pkg/bin/netmender"), "/opt/pkg/bin");
  EXPECT_EQ(parentDir("/x"), "/");
  EXPECT_EQ(parentDir("/"), "/");
  EXPECT_EQ(parentDir("netmender"), ".");
}

TEST(PathsTest, FindsTheStoreTwoLevelsAboveTheProgram) {
  struct Case {
    std::string argv0, cwd;
    bool systemDocker;
    std::string dir;
  };
  const Case cases[] = {
      {"/opt/pkg/bin/netmender", "/", false, "/opt/pkg/var/lib/docker/network/files"},
      {"/opt/pkg/bin/netmender", "/", true, "/opt/pkg/system-docker/network/files"},
      {"bin/netmender", "/opt/pkg", false, "/opt/pkg/var/lib/docker/network/files"},
      {"./netmender", "/opt/pkg/bin", true, "/opt/pkg/system-docker/network/files"},
      {"../../pkg/bin/../bin/netmender", "/opt/a/b", false,
       "/opt/pkg/var/lib/docker/network/files"},
      // A bare name that the search path does not hold: the working directory is all there is.
      {"netmender", "/home/u/pkg/bin", false, "/home/u/pkg/var/lib/docker/network/files"},
      {"/netmender", "/", false, "//var/lib/docker/network/files"},
      {"", "/opt/pkg/bin/x", false, "/opt/pkg/var/lib/docker/network/files"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoreDirectory(c.argv0, c.cwd, c.systemDocker), c.dir) << c.argv0 << " in " << c.cwd;
  }
}

TEST(PathsTest, FindsABareNameOnTheSearchPathAsTheShellDid) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/paths-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  auto file = [&](const std::string& path, fs::perms perms) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
  };
  const fs::perms exec = fs::perms::owner_all;
  file(tmp + "/plain/netmender", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(tmp + "/dir/netmender");
  file(tmp + "/pkg/bin/netmender", exec);
  file(tmp + "/other/bin/netmender", exec);
  fs::create_directories(tmp + "/links");
  fs::create_symlink(tmp + "/pkg/bin/netmender", tmp + "/links/netmender");

  const std::string found = tmp + "/pkg/bin/netmender";
  struct Case {
    std::string argv0, searchPath, program;
  };
  const Case cases[] = {
      // Skipped on the way: a missing directory, an empty or relative entry that does not hold
      // the name (the working directory is elsewhere), a file that is not executable, a
      // directory of that name.
      {"netmender",
       tmp + "/none::bin:" + tmp + "/plain:" + tmp + "/dir:" + tmp + "/pkg/bin:" + tmp +
           "/other/bin",
       found},
      {"netmender", tmp + "/other/bin:" + tmp + "/pkg/bin", tmp + "/other/bin/netmender"},
      // A link on the path is taken as it is written, not resolved.
      {"netmender", tmp + "/links", tmp + "/links/netmender"},
      {"netmender", tmp + "/pkg/bin/", tmp + "/pkg/bin//netmender"},
      // Not found: the name stays as it was given.
      {"netmender", "", "netmender"},
      {"netmender", "bin:.:" + tmp + "/plain", "netmender"},
      {"other-name", tmp + "/pkg/bin", "other-name"},
      // A path is never searched.
      {"./netmender", tmp + "/pkg/bin", "./netmender"},
      {"bin/netmender", tmp + "/pkg", "bin/netmender"},
      {"", tmp + "/pkg/bin", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InvokedProgram(c.argv0, c.searchPath, std::nullopt), c.program)
        << c.argv0 << " on " << c.searchPath;
  }
  EXPECT_EQ(StoreDirectory(InvokedProgram("netmender", tmp + "/pkg/bin", std::nullopt),
                           "/elsewhere", false),
            tmp + "/pkg/var/lib/docker/network/files");

  // Knowing which file runs, another program of the name that comes first is passed over, and
  // when the search path does not hold the running one at all, the name stays as it was given.
  struct stat st;
  ASSERT_EQ(stat(found.c_str(), &st), 0);
  const FileId self{st.st_dev, st.st_ino};
  const std::string both = tmp + "/other/bin:" + tmp + "/pkg/bin";
  EXPECT_EQ(InvokedProgram("netmender", both, self), found);
  EXPECT_EQ(InvokedProgram("netmender", tmp + "/links", self), tmp + "/links/netmender");
  EXPECT_EQ(InvokedProgram("netmender", tmp + "/other/bin", self), "netmender");
  EXPECT_TRUE(RunningProgram());

  // Relative entries, and the empty one, are taken against the working directory, in order; the
  // result stays relative to it.
  const fs::path before = fs::current_path();
  fs::current_path(tmp);
  EXPECT_EQ(InvokedProgram("netmender", "none:plain:dir:pkg/bin:other/bin", std::nullopt),
            "pkg/bin/netmender");
  EXPECT_EQ(InvokedProgram("netmender", "other/bin:" + tmp + "/pkg/bin", self),
            tmp + "/pkg/bin/netmender");
  EXPECT_EQ(InvokedProgram("netmender", "other/bin:./pkg/bin", self), "./pkg/bin/netmender");
  fs::current_path(tmp + "/pkg/bin");
  EXPECT_EQ(InvokedProgram("netmender", "/none::" + tmp + "/other/bin", std::nullopt),
            "./netmender");
  EXPECT_EQ(InvokedProgram("netmender", "", self), "./netmender");
  EXPECT_EQ(InvokedProgram("netmender", "../../other/bin", self), "netmender");
  fs::current_path(before);
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace cli
