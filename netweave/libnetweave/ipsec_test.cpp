// The rules file in a scratch directory: what is appended, what a deletion keeps, and that a
// failed deletion leaves the rules and no temporary file behind.
#include "netweave/libnetweave/ipsec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace libnetweave {
namespace {

namespace fs = std::filesystem;

class IPsecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ipsec_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    file_.dir = dir;
    file_.restart = [this] {
      ++restarts_;
      contentsAtRestart_ = contents();
    };
  }
  void TearDown() override { fs::remove_all(file_.dir); }

  void write(const std::string& text, fs::perms perms = fs::perms(0644)) {
    std::ofstream(file_.Path(), std::ios::binary) << text;
    fs::permissions(file_.Path(), perms);
  }
  std::string contents() const {
    std::ifstream in(file_.Path(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Every name in the directory but the rules file: temporary files that were left behind.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file_.dir)) {
      if (entry.path().filename() != "ipsec.conf") names.push_back(entry.path().filename());
    }
    return names;
  }

  IPsecRulesFile file_;
  int restarts_ = 0;
  std::string contentsAtRestart_;
};

TEST_F(IPsecTest, SetAppendsTheSubnetLineThenRestarts) {
  write("host:line\n");
  std::time_t before = std::time(nullptr);
  ASSERT_FALSE(setIPsecRule("10.0.3.1", "255.255.255.0", file_));
  std::time_t after = std::time(nullptr);

  const std::string text = contents();
  const std::string prefix = "host:line\n1:10.0.3.0:255.255.255.0:0:";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  ASSERT_TRUE(text.ends_with("\n"));
  long stamp = std::stol(text.substr(prefix.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(contentsAtRestart_, text);  // the line is in before the restart
  EXPECT_TRUE(checkIPsecRule("10.0.3.77", "255.255.255.0", file_));
  EXPECT_FALSE(checkIPsecRule("10.0.3.1", "255.255.0.0", file_));
}

TEST_F(IPsecTest, SubnetWithAnyTimeIsADuplicate) {
  write("1:10.0.3.0:255.255.255.0:0:12\n");
  auto failed = setIPsecRule("10.0.3.1", "255.255.255.0", file_);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->IsNetweaveError());
  EXPECT_EQ(failed->Message(), "set duplicate rule - addr: 10.0.3.1, mask: 255.255.255.0");
  EXPECT_EQ(contents(), "1:10.0.3.0:255.255.255.0:0:12\n");
  EXPECT_EQ(restarts_, 0);
}

TEST_F(IPsecTest, MissingFileIsNeverCreated) {
  EXPECT_FALSE(checkIPsecRule("10.0.3.1", "255.255.255.0", file_));
  EXPECT_TRUE(setIPsecRule("10.0.3.1", "255.255.255.0", file_));
  EXPECT_TRUE(deleteIPsecRule("br1", "10.0.3.1", "255.255.255.0", file_));
  EXPECT_FALSE(fs::exists(file_.Path()));
  EXPECT_TRUE(strayFiles().empty());
  EXPECT_EQ(restarts_, 0);
}

TEST_F(IPsecTest, BadAddressFailsWithoutChange) {
  write("x\n");
  EXPECT_FALSE(checkIPsecRule("10.0.3", "255.255.255.0", file_));
  auto failed = setIPsecRule("10.0.3", "255.255.255.0", file_);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Message(), "invalid CIDR address: 10.0.3/24");
  EXPECT_TRUE(deleteIPsecRule("br1", "10.0.3", "255.255.255.0", file_));
  EXPECT_EQ(contents(), "x\n");
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(IPsecTest, DeleteRemovesEveryLineOfTheSubnetAndKeepsTheRest) {
  write(
      "0:host:first\r\n"
      "1:10.0.3.0:255.255.255.0:0:100\n"
      "1:10.0.4.0:255.255.255.0:0:200\n"
      "1:10.0.3.0:255.255.255.0:0:300\r\n"
      "1:10.0.3.0:255.255.0.0:0:400\n"
      "\n"
      "last without end",
      fs::perms(0644));
  ASSERT_FALSE(deleteIPsecRule("ignored", "10.0.3.1", "255.255.255.0", file_));
  EXPECT_EQ(contents(),
            "0:host:first\n"
            "1:10.0.4.0:255.255.255.0:0:200\n"
            "1:10.0.3.0:255.255.0.0:0:400\n"
            "\n"
            "last without end\n");
  EXPECT_EQ(fs::status(file_.Path()).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(strayFiles().empty());
  EXPECT_EQ(restarts_, 0);
}

TEST_F(IPsecTest, DeleteOfAbsentSubnetKeepsTheContent) {
  const std::string text = "a\n1:10.0.4.0:255.255.255.0:0:200\n";
  write(text, fs::perms(0666));
  ASSERT_FALSE(deleteIPsecRule("br1", "10.0.3.1", "255.255.255.0", file_));
  EXPECT_EQ(contents(), text);
  EXPECT_EQ(fs::status(file_.Path()).permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(IPsecTest, LongLinesUpTo64KiBAreKeptLongerOnesFailTheRewrite) {
  const std::string longest(64 * 1024 - 1, 'a');
  write(longest + "\n1:10.0.3.0:255.255.255.0:0:1\n");
  ASSERT_FALSE(deleteIPsecRule("br1", "10.0.3.1", "255.255.255.0", file_));
  EXPECT_EQ(contents(), longest + "\n");

  const std::string tooLong = std::string(64 * 1024, 'b') + "\n1:10.0.3.0:255.255.255.0:0:1\n";
  write(tooLong);
  auto failed = deleteIPsecRule("br1", "10.0.3.1", "255.255.255.0", file_);
  ASSERT_TRUE(failed);
  EXPECT_EQ(contents(), tooLong);
  EXPECT_TRUE(strayFiles().empty());
  // A line beyond the limit also ends the search: the subnet's line after it is not seen.
  EXPECT_FALSE(checkIPsecRule("10.0.3.1", "255.255.255.0", file_));
}

}  // namespace
}  // namespace libnetweave
