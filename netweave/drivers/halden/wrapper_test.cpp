#include "netweave/drivers/halden/wrapper.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace halden {
namespace {

TEST(GetIfIdx, ReadsTheKernelsIndex) {
  EXPECT_EQ(GetIfIdx("lo"), 1);  // the loopback device is index 1 in every network namespace
  EXPECT_EQ(GetIfIdx("nosuchif0"), -1);
  EXPECT_EQ(GetIfIdx(""), -1);  // /sys/class/net//ifindex does not exist
}

TEST(GetIfIdx, NamesThatStepOutOfTheDirectoryAreNoInterfaces) {
  // A file that a path-walking name would reach: /sys/class/net/../../../<dir>/ifindex.
  testsupport::TempDir temp;
  const std::filesystem::path& dir = temp.Path();
  std::ofstream(dir / "ifindex") << "7\n";
  std::string walker = "../../.." + dir.string();
  ASSERT_TRUE(std::filesystem::exists("/sys/class/net/" + walker + "/ifindex"));

  EXPECT_EQ(GetIfIdx(walker), -1);
  EXPECT_EQ(GetIfIdx("../../x"), -1);
  EXPECT_EQ(GetIfIdx("lo/"), -1);
  EXPECT_EQ(GetIfIdx("."), -1);
  EXPECT_EQ(GetIfIdx(".."), -1);
}

}  // namespace
}  // namespace halden
