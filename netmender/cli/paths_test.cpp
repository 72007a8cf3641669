#include "netmender/cli/paths.h"

#include <gtest/gtest.h>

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
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(PathsTest, MakesAbsoluteAndTakesParents) {
  EXPECT_EQ(AbsolutePath("bin/netmender", "/opt/pkg"), "/opt/pkg/bin/netmender");
  EXPECT_EQ(AbsolutePath("../pkg/./bin//netmender", "/opt/other"), "/opt/pkg/bin/netmender");
  EXPECT_EQ(AbsolutePath("/x/../y", "/ignored"), "/y");
  EXPECT_EQ(AbsolutePath("a/b", ""), "a/b");
  EXPECT_EQ(ParentDir("/opt/pkg/bin/netmender"), "/opt/pkg/bin");
  EXPECT_EQ(ParentDir("/x"), "/");
  EXPECT_EQ(ParentDir("/"), "/");
  EXPECT_EQ(ParentDir("netmender"), ".");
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
      // Invoked by a bare name: the package is found from the working directory.
      {"netmender", "/home/u/pkg/bin", false, "/home/u/pkg/var/lib/docker/network/files"},
      {"/netmender", "/", false, "//var/lib/docker/network/files"},
      {"", "/opt/pkg/bin/x", false, "/opt/pkg/var/lib/docker/network/files"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoreDirectory(c.argv0, c.cwd, c.systemDocker), c.dir) << c.argv0 << " in " << c.cwd;
  }
}

}  // namespace
}  // namespace cli
