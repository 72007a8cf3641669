// The rules file in a scratch directory: what is appended, what a deletion keeps, and that a
// failed deletion leaves the rules and no temporary file behind.
#include "netweave/libnetweave/ipsec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace libnetweave {
namespace {

namespace fs = std::filesystem;

net::Ipv4Subnet subnet(std::string_view addr, std::string_view mask) {
  return net::Ipv4Subnet{net::ParseIpv4(addr).value(),
                         net::MaskPrefix(net::ParseIpv4(mask).value()).value()};
}
RuleSubnet rule(std::string_view addr, std::string_view mask) {
  return ruleSubnetOf(subnet(addr, mask));
}

class IPsecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_.dir = dir_.Path().string();
    file_.restart = [this] {
      ++restarts_;
      contentsAtRestart_ = contents();
    };
  }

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
  // Every name in the directory but the rules file and its lock: temporary files left behind.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file_.dir)) {
      std::string name = entry.path().filename();
      if (name != "ipsec.conf" && name != "ipsec.conf.lock") names.push_back(name);
    }
    return names;
  }

  testsupport::TempDir dir_;
  IPsecRulesFile file_;
  int restarts_ = 0;
  std::string contentsAtRestart_;
};

TEST_F(IPsecTest, SetAppendsTheSubnetLineThenRestarts) {
  write("host:line\n");
  std::time_t before = std::time(nullptr);
  ASSERT_TRUE(setIPsecRule(subnet("10.0.3.1", "255.255.255.0"), file_));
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
  EXPECT_TRUE(checkIPsecRule(rule("10.0.3.77", "255.255.255.0"), file_));
  EXPECT_FALSE(checkIPsecRule(rule("10.0.3.1", "255.255.0.0"), file_));
}

TEST_F(IPsecTest, SubnetWithAnyTimeIsADuplicate) {
  write("1:10.0.3.0:255.255.255.0:0:12\n");
  auto failed = setIPsecRule(subnet("10.0.3.1", "255.255.255.0"), file_);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().IsNetweaveError());
  EXPECT_EQ(failed.error().Message(), "set duplicate rule - addr: 10.0.3.1, mask: 255.255.255.0");
  EXPECT_EQ(contents(), "1:10.0.3.0:255.255.255.0:0:12\n");
  EXPECT_EQ(restarts_, 0);
}

TEST_F(IPsecTest, MissingFileIsNeverCreated) {
  EXPECT_FALSE(checkIPsecRule(rule("10.0.3.1", "255.255.255.0"), file_));
  EXPECT_FALSE(setIPsecRule(subnet("10.0.3.1", "255.255.255.0"), file_));
  EXPECT_FALSE(deleteIPsecRule("br1", rule("10.0.3.1", "255.255.255.0"), file_));
  EXPECT_FALSE(fs::exists(file_.Path()));
  EXPECT_TRUE(strayFiles().empty());
  EXPECT_EQ(restarts_, 0);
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
  ASSERT_TRUE(deleteIPsecRule("ignored", rule("10.0.3.1", "255.255.255.0"), file_));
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
  ASSERT_TRUE(deleteIPsecRule("br1", rule("10.0.3.1", "255.255.255.0"), file_));
  EXPECT_EQ(contents(), text);
  EXPECT_EQ(fs::status(file_.Path()).permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(IPsecTest, LongLinesUpTo64KiBAreKeptLongerOnesFailTheRewrite) {
  const std::string longest(64 * 1024 - 1, 'a');
  write(longest + "\n1:10.0.3.0:255.255.255.0:0:1\n");
  ASSERT_TRUE(deleteIPsecRule("br1", rule("10.0.3.1", "255.255.255.0"), file_));
  EXPECT_EQ(contents(), longest + "\n");

  const std::string tooLong = std::string(64 * 1024, 'b') + "\n1:10.0.3.0:255.255.255.0:0:1\n";
  write(tooLong);
  auto failed = deleteIPsecRule("br1", rule("10.0.3.1", "255.255.255.0"), file_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(contents(), tooLong);
  EXPECT_TRUE(strayFiles().empty());
  // A line beyond the limit also ends the search: the subnet's line after it is not seen.
  EXPECT_FALSE(checkIPsecRule(rule("10.0.3.1", "255.255.255.0"), file_));
}

// Whether process `pid` waits for a whole-file lock, as the kernel lists it in /proc/locks.
bool waitsForLock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, mode;
    long holder = 0;
    if (fields >> number >> arrow >> kind >> advisory >> mode >> holder && arrow == "->" &&
        kind == "FLOCK" && holder == pid) {
      return true;
    }
  }
  return false;
}

// A change that another run makes while this one waits for the lock is read, not overwritten:
// the waiting run opens the rules only once it holds the lock.
TEST_F(IPsecTest, ChangesWaitForTheLockAndThenSeeWhatTheHolderWrote) {
  struct Case {
    const char* name;
    std::function<bool(const IPsecRulesFile&)> change;  // true when it ends as the case expects
    std::string expected;
  };
  const Case cases[] = {
      {"delete",
       [](const IPsecRulesFile& f) {
         return deleteIPsecRule("br1", rule("10.0.3.1", "255.255.255.0"), f).has_value();
       },
       "host:first\nhost:late\n"},
      // The holder's line is of the same subnet: the waiting run sees it as a duplicate.
      {"set",
       [](const IPsecRulesFile& f) {
         return !setIPsecRule(subnet("10.0.4.1", "255.255.255.0"), f).has_value();
       },
       "host:first\n1:10.0.3.0:255.255.255.0:0:1\n1:10.0.4.0:255.255.255.0:0:2\n"},
  };
  for (const Case& c : cases) {
    write("host:first\n1:10.0.3.0:255.255.255.0:0:1\n");
    int held = ::open(file_.LockPath().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(held);  // the inherited descriptor would hold the parent's lock on the child's behalf
      _exit(c.change(file_) ? 0 : 1);
    }
    bool waited = false;
    int status = 0;
    while (!waited && ::waitpid(child, &status, WNOHANG) == 0) waited = waitsForLock(child);
    ASSERT_TRUE(waited) << c.name << ": the change did not wait for the lock";

    std::ofstream(file_.Path(), std::ios::app)
        << (std::string(c.name) == "set" ? "1:10.0.4.0:255.255.255.0:0:2\n" : "host:late\n");
    ::close(held);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    EXPECT_EQ(contents(), c.expected) << c.name;
    EXPECT_TRUE(strayFiles().empty()) << c.name;
  }
}

}  // namespace
}  // namespace libnetweave
