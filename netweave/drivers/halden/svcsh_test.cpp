/*
 * Tests execsvcsh and the svcsh operations against a shell script placed first on PATH. The script
 * writes its arguments to args, prints reply and exits with the number in status. The fixture also
 * keeps its own driver in place, whose log output is an append-mode file in the temp directory.
 * Each test can therefore read back both the arguments svcsh got and the lines that were logged.
 * decodeNatRules is also tested directly on empty and wrongly typed tables.
 */
#include "netweave/drivers/halden/svcsh.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "netweave/drivers/halden/driver.h"
#include "netweave/drivers/halden/log.h"
#include "tests/support/temp_dir.h"

namespace halden {
namespace {

namespace fs = std::filesystem;

// Puts a stand-in `svcsh` first on PATH: it records its arguments one per line in `args`, prints
// the file `reply` and exits with the number in `status` (0 when absent). The logger writes to
// `log`.
class SvcshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.Path();
    // The script changes to its own directory so that args, reply and status resolve inside the
    // temp directory; its line on stderr must not show up in the returned output.
    std::ofstream(dir_ / "svcsh") << "#!/bin/sh\n"
                                     "cd \"$(dirname \"$0\")\"\n"
                                     "printf '%s\\n' \"$@\" > args\n"
                                     "echo 'noise on stderr' >&2\n"
                                     "[ -f reply ] && cat reply\n"
                                     "exit $(cat status 2>/dev/null || echo 0)\n";
    // owner_all includes execute, which the PATH lookup needs.
    fs::permissions(dir_ / "svcsh", fs::perms::owner_all);
    oldPath_ = getenv("PATH");
    // Putting the temp directory first means this svcsh is found before any other.
    setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
    logFd_ = open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    driver_.logOutput = logFd_;
    driver_.logOutputName = "log";
  }
  void TearDown() override {
    close(logFd_);
    setenv("PATH", oldPath_.c_str(), 1);
  }
  void Reply(const std::string& text, int status = 0) {
    std::ofstream(dir_ / "reply") << text;
    // The script reads status with cat and falls back to 0 when the file is absent.
    std::ofstream(dir_ / "status") << status;
  }
  std::string Read(const char* name) {
    std::stringstream content;
    content << std::ifstream(dir_ / name).rdbuf();
    return content.str();
  }

  testsupport::TempDir temp_;
  fs::path dir_;
  std::string oldPath_;
  int logFd_ = -1;
  Driver driver_;
  // Declared after driver_, so the scope ends before driver_ is destroyed.
  DriverScope inPlace_{driver_};
};

TEST_F(SvcshTest, SuccessLogsParametersAndOutput) {
  Reply("done\n\n");
  auto out = execsvcsh({"NetworkService.x", "ip=1.2.3.4"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "done\n");  // only one line feed is cut
  EXPECT_EQ(Read("args"), "-w\n60\nNetworkService.x\nip=1.2.3.4\n");
  std::string log = Read("log");
  EXPECT_NE(
      log.find(
          "level=info msg=\"[netweave][svcsh] parameters: -w 60 NetworkService.x ip=1.2.3.4\"\n"),
      std::string::npos)
      << log;
  // The one line feed that is kept shows as an escaped \n in the quoted msg value.
  EXPECT_NE(log.find("level=info msg=\"[netweave][svcsh] output: done\\n\"\n"), std::string::npos)
      << log;
}

TEST_F(SvcshTest, FailureNamesParametersAndExitStatusAndLogsNothing) {
  Reply("some output", 4);
  auto out = execsvcsh({"a b", "c"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().IsNetweaveError());
  EXPECT_EQ(out.error().Message(),
            "Cannot configure network by netweave: svcsh failed! parameters: -w 60 a b c "
            "(response: exit status 4)");
  // A failed run logs nothing, so the file stays empty.
  EXPECT_EQ(Read("log"), "");
}

TEST_F(SvcshTest, MissingShellIsAStartFailure) {
  // No svcsh is found on this PATH, so RunCommand fails to start and its message becomes the
  // response; TearDown restores PATH.
  setenv("PATH", "/nonexistent", 1);
  auto out = execsvcsh({"x"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "Cannot configure network by netweave: svcsh failed! parameters: -w 60 x "
            "(response: exec: \"svcsh\": executable file not found in $PATH)");
}

TEST_F(SvcshTest, OperationsPassTheirArguments) {
  Reply("");
  EXPECT_TRUE(SvcshIPTableRule("NetworkService.firewall.nat.AddNATrule", "10.0.3.1", "24", "br1"));
  EXPECT_EQ(
      Read("args"),
      "-w\n60\nNetworkService.firewall.nat.AddNATrule\nip=10.0.3.1\nnetmask=24\nincomingif=br1\n"
      "outgoingif=all\nisvpn=0\n");
  EXPECT_TRUE(SvcshDNS("NetworkService.external_dev.add_dns_service", "10.0.3.1"));
  EXPECT_EQ(Read("args"), "-w\n60\nNetworkService.external_dev.add_dns_service\nip=10.0.3.1\n");

  Reply("", 1);
  auto failed = SvcshDNS("NetworkService.external_dev.del_dns_service", "10.0.3.1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "Cannot configure network by netweave: svcsh failed! parameters: -w 60 "
            "NetworkService.external_dev.del_dns_service ip=10.0.3.1 (response: exit status 1)");
}

TEST_F(SvcshTest, ShowNatRulesDecodesTheTable) {
  // For docker0 the member names differ from the fields only in letter case; the members extra and
  // other are ignored.
  Reply(R"({"data":{"br1":{"source_IP":"10.0.3.1/24","incoming_if":"br1","extra":1},)"
        R"("docker0":{"Source_ip":"172.17.0.1/16","INCOMING_IF":"docker0"}},"other":true})"
        "\n");
  auto rules = SvcshShowIPTableRules();
  ASSERT_TRUE(rules) << rules.error().Message();
  EXPECT_EQ(Read("args"), "-w\n60\nNetworkService.firewall.nat.ShowNATrule\n");
  ASSERT_EQ(rules->Data.size(), 2u);
  EXPECT_EQ(rules->Data["br1"].SourceIP, "10.0.3.1/24");
  EXPECT_EQ(rules->Data["br1"].Iface, "br1");
  EXPECT_EQ(rules->Data["docker0"].SourceIP, "172.17.0.1/16");
  EXPECT_EQ(rules->Data["docker0"].Iface, "docker0");

  // Output that is not JSON gives a plain failure, while a non-zero exit below gives a
  // NetweaveError.
  Reply("not json");
  auto bad = SvcshShowIPTableRules();
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().IsNetweaveError());

  Reply("", 2);
  auto failed = SvcshShowIPTableRules();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().IsNetweaveError());
}

TEST(NatRules, EmptyAndWrongKinds) {
  auto empty = decodeNatRules(R"({"data":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Data.empty());
  // data must be an object of objects and source_IP must be a string; either mismatch fails.
  EXPECT_FALSE(decodeNatRules(R"({"data":[1]})"));
  EXPECT_FALSE(decodeNatRules(R"({"data":{"br0":{"source_IP":5}}})"));
}

}  // namespace
}  // namespace halden
