// netweave's start-up, command line and dispatcher, and the service shell against the sandbox's
// svcsh, seen from outside: stdout, stderr, exit status, the log file and the host's journal.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sandbox.h"
#include "steps.h"

namespace {

using nwtest::RunNetweave;
using nwtest::RunProgram;
using nwtest::Sandbox;
using Lines = std::vector<std::string>;

std::string Usage() {
  return "Usage of " + nwtest::NetweaveBinary() +
         ":\n"
         "  -act string\n"
         "    \taction list: create_vswitch / update_vswitch / delete_vswitch / list_vswitch / "
         "create_dhcpd / update_dhcpd / create_physical_bridge / get_iface_conf\n"
         "  -addr string\n    \tIPv4 address\n"
         "  -bridge string\n    \tbridge name\n"
         "  -dhcprange string\n    \tdhcp IP range splited by a comma without space\n"
         "  -display\n    \tdisplay in Halden\n"
         "  -dnsservers string\n    \tdhcp server list splited by a comma without space\n"
         "  -ifname string\n    \tinterface name\n"
         "  -mask string\n    \tsubnet mask\n";
}

TEST(Startup, WithoutTheLogDirectoryOnlyStandardErrorSpeaks) {
  // Whatever the arguments; and without the library as well, since the log directory comes first
  // and the library is never tried.
  const std::pair<Lines, Lines> cases[] = {
      {{"--no-logdir"}, {}},
      {{"--no-logdir"}, {"-h"}},
      {{"--no-logdir", "--no-lib"}, {"-act", "restart_network_service"}},
  };
  auto runs = nwtest::RunCases(cases, [](const auto& c) {
    return nwtest::NetweaveJob(c.second, Sandbox::WithOptions(c.first));
  });
  for (const nwtest::SandboxRun& run : runs) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "open logging file /var/log/boxyard/netweave.log failed!\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.log, "");
    EXPECT_EQ(run.journal, "");
  }
}

TEST(Startup, WithoutTheLibraryTheLogGetsOneShimLine) {
  auto run = RunNetweave({"-h"}, Sandbox::WithOptions({"--no-lib"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  auto lines = run.LogLines();
  ASSERT_EQ(lines.size(), 1u) << run.log;
  EXPECT_EQ(lines[0].level, "shim");
  EXPECT_EQ(lines[0].msg,
            "liblinkcfg.so: cannot open shared object file: No such file or directory");
}

TEST(Startup, ALibraryLackingAnEntryPointStillStarts) {
  auto run = RunNetweave({}, Sandbox::WithOptions({"--lib-lacks", "Setup_by_config"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.Messages(), Lines{"[netweave]Undefined action! "});
}

TEST(Startup, ALogFileTheDriverCannotOpenIsFatal) {
  // Writable but not readable for the user netweave runs as: the shim's append stream opens, the
  // driver's read-write handle does not. The program and the library are copied where that user
  // can reach them, whatever the permissions of the build tree.
  Sandbox box;
  box.setup = "mkdir -m 0755 /run/nw; cp '" + nwtest::NetweaveBinary() +
              "' /run/nw/netweave; cp -L /usr/local/lib/liblinkcfg.so /run/nw/;"
              "touch /var/log/boxyard/netweave.log; chown 65534 /var/log/boxyard/netweave.log;"
              "chmod 0200 /var/log/boxyard/netweave.log";
  auto run = RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                         "LD_LIBRARY_PATH=/run/nw", "/run/nw/netweave"},
                        box);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex("time=\"[0-9T:+Z-]+\" level=fatal msg=\"error opening file for logging: "
                          "open /var/log/boxyard/netweave.log: permission denied\"\n")))
      << run.err;
  EXPECT_EQ(run.log, "");
}

TEST(Startup, ExitReleasesWhatStartTookAndCommandsInheritNoLog) {
  auto run = RunProgram({NWTEST_LIFECYCLE_PROBE});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "started: lib=loaded stream=open driver=open log-fds=2 mapped=yes\n"
            "child: holds no log\n"
            "exited: lib=none stream=closed driver=closed log-fds=0 mapped=no\n"
            "again: lib=none stream=closed driver=closed log-fds=0 mapped=no\n");
}

TEST(Dispatcher, UndefinedActionsAreLoggedAndSucceed) {
  const std::pair<Lines, std::string> cases[] = {
      {{}, "[netweave]Undefined action! "},
      {{"-act", "Create_vswitch"}, "[netweave]Undefined action! Create_vswitch"},
      {{"--act=create_vswitch "}, "[netweave]Undefined action! create_vswitch "},
      // "false" is not taken as the switch's value: it ends the flags, and -act is never read.
      {{"-display", "false", "-act", "restart_network_service"}, "[netweave]Undefined action! "},
  };
  auto runs = nwtest::RunCases(cases, [](const auto& c) { return nwtest::NetweaveJob(c.first); });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string& message = cases[i].second;
    const nwtest::SandboxRun& run = runs[i];
    EXPECT_EQ(run.status, 0) << message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.Messages(), Lines{message});
    EXPECT_EQ(run.journal, "") << message;
  }
}

TEST(Dispatcher, AFailedActionIsLoggedAtInfoLevelAndEndsWithStatusOne) {
  auto run = RunNetweave({"-act", "delete_vswitch", "-bridge", "nosuch0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  auto lines = run.LogLines();
  ASSERT_EQ(lines.size(), 1u) << run.log;
  EXPECT_EQ(lines[0].level, "info");
  EXPECT_EQ(
      lines[0].msg,
      "[netweave]delete_vswitch failed: Cannot configure network by netweave: Vswitch nosuch0 "
      "does not exist!");
}

TEST(Dispatcher, HelpAndRejectedCommandLinesUseStandardErrorOnly) {
  auto help = RunNetweave({"-act", "restart_network_service", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, Usage());
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.log, "");
  EXPECT_EQ(help.journal, "");  // the action before -h never ran

  const std::pair<Lines, std::string> rejected[] = {
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"-act", "restart_network_service", "-bridge"}, "flag needs an argument: -bridge\n"},
      {{"-display=no"}, "invalid boolean value \"no\" for -display: parse error\n"},
  };
  auto runs =
      nwtest::RunCases(rejected, [](const auto& c) { return nwtest::NetweaveJob(c.first); });
  for (size_t i = 0; i < std::size(rejected); ++i) {
    const std::string& line = rejected[i].second;
    const nwtest::SandboxRun& run = runs[i];
    EXPECT_EQ(run.status, 2) << line;
    EXPECT_EQ(run.err, line + Usage());
    EXPECT_EQ(run.log, "") << line;
    EXPECT_EQ(run.journal, "") << line;
  }
}

// A closed standard stream is taken by /dev/null before anything is opened, so that neither the
// log nor the driver's own files take its number: a result or the usage text never lands in the
// log, and the log holds only lines of its two layouts (LogLines refuses anything else).
TEST(Startup, ClosedStandardStreamsAreNeverTakenByTheLog) {
  const Lines commands = {
      nwsteps::netweaveRun({"-act", "list_vswitch"}) + " >&-",
      nwsteps::netweaveRun({"-act", "get_iface_conf", "-ifname", "eth1"}) + " <&- >&- 2>&-",
      nwsteps::netweaveRun({"-h"}) + " 2>&-",
      nwsteps::netweaveRun({"-x"}) + " <&- 2>&-",
  };
  const int statuses[] = {0, 0, 0, 2};
  auto runs = nwsteps::RunEach("", commands);
  ASSERT_EQ(runs.size(), commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(runs[i].status, statuses[i]) << commands[i];
    EXPECT_EQ(runs[i].log.find("result"), std::string::npos) << commands[i] << "\n" << runs[i].log;
    EXPECT_EQ(runs[i].log.find("Usage"), std::string::npos) << commands[i] << "\n" << runs[i].log;
    EXPECT_NO_THROW(runs[i].LogLines()) << commands[i] << "\n" << runs[i].log;
  }
  EXPECT_TRUE(
      nwsteps::contains(runs[1].Messages(), "[netweave]successfully get ifname config: eth1"))
      << runs[1].log;
}

// A result that cannot be written fails the action: status 1, the failure logged, and no success
// line.
TEST(Dispatcher, AResultThatCannotBeWrittenFailsTheAction) {
  const std::pair<Lines, std::string> cases[] = {
      {{"-act", "list_vswitch"}, "list_vswitch"},
      {{"-act", "get_iface_conf", "-ifname", "eth1"}, "get_iface_conf"},
      {{"-act", "get_iface_conf"}, "get_iface_conf"},
  };
  Lines commands;
  for (const auto& [args, action] : cases)
    commands.push_back(nwsteps::netweaveRun(args) + " >/dev/full");
  auto runs = nwsteps::RunEach("", commands);
  ASSERT_EQ(runs.size(), commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(runs[i].status, 1) << commands[i];
    ASSERT_FALSE(runs[i].Messages().empty()) << commands[i];
    EXPECT_EQ(runs[i].Messages().back(),
              "[netweave]" + cases[i].second +
                  " failed: Cannot configure network by netweave: Failed to write the result: "
                  "no space left on device!")
        << commands[i];
    for (const std::string& message : runs[i].Messages()) {
      EXPECT_EQ(message.find("successfully"), std::string::npos) << commands[i] << ": " << message;
    }
  }
}

// Commands named without a directory are looked up in the absolute entries of PATH only: an empty
// entry, "." or a relative directory never makes netweave run a program from the working
// directory (here a fake svcsh that leaves a mark).
TEST(Commands, OnlyAbsolutePathEntriesAreSearched) {
  const std::string setup =
      nwsteps::netweave(nwsteps::kCreateBr1) +
      "mkdir -p /run/w/bin; printf '#!/bin/sh\\ntouch /run/w/ran\\n' >/run/w/bin/svcsh;"
      "chmod +x /run/w/bin/svcsh; cp /run/w/bin/svcsh /run/w/svcsh;";
  const std::string purge = nwsteps::netweaveRun({"-act", "purge_network"});
  const std::string check = "; s=$?; test -e /run/w/ran && echo ran; exit $s";
  const Lines commands = {
      "cd /run/w && PATH=.:$PATH " + purge + check,
      "cd /run/w && PATH=:$PATH " + purge + check,
      "cd /run/w && PATH=bin:$PATH " + purge + check,
      // Nothing absolute left: svcsh is not found at all.
      "cd /run/w && PATH=.:bin " +
          nwsteps::netweaveRun({"-act", "delete_vswitch", "-bridge", "br1"}) + check,
  };
  auto runs = nwsteps::RunEach(setup, commands);
  ASSERT_EQ(runs.size(), commands.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(runs[i].status, 0) << commands[i];
    EXPECT_EQ(runs[i].out, "") << commands[i];
    // The host's own svcsh ran and was journaled.
    ASSERT_FALSE(nwsteps::hostCalls(runs[i]).empty()) << commands[i];
    EXPECT_EQ(nwsteps::hostCalls(runs[i]).front(),
              "svcsh\t-w\t60\tNetworkService.firewall.nat.ShowNATrule")
        << commands[i];
  }
  EXPECT_EQ(runs[3].status, 1);
  EXPECT_EQ(runs[3].out, "");
  ASSERT_FALSE(runs[3].Messages().empty());
  EXPECT_EQ(runs[3].Messages().back(),
            "[netweave]delete_vswitch failed: Cannot configure network by netweave: svcsh failed! "
            "parameters: -w 60 NetworkService.firewall.nat.ShowNATrule (response: exec: \"svcsh\": "
            "executable file not found in $PATH)");
  EXPECT_EQ(runs[3].after, "");
}

// The service shell through the driver, against the sandbox's svcsh and its real NAT rules.
class Svcsh : public ::testing::Test {
 protected:
  static nwtest::SandboxRun Probe(const Lines& args, const std::string& setup = "",
                                  const Lines& options = {}) {
    Lines argv = {NWTEST_SVCSH_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    Sandbox box;
    box.options = options;
    box.setup = setup;
    box.after = "iptables -t nat -S POSTROUTING";
    return RunProgram(argv, box);
  }
};

TEST_F(Svcsh, AddedRuleShowsInTheTableAndTheFirewall) {
  auto run = Probe({"nat", "NetworkService.firewall.nat.AddNATrule", "10.0.3.1", "24", "br1"},
                   "ip link add br1 type bridge");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.after.find("10.0.3.0/24"), std::string::npos) << run.after;
  EXPECT_EQ(run.Messages(),
            (Lines{"[netweave][svcsh] parameters: -w 60 NetworkService.firewall.nat.AddNATrule "
                   "ip=10.0.3.1 netmask=24 incomingif=br1 outgoingif=all isvpn=0",
                   "[netweave][svcsh] output: "}));

  auto shown = Probe({"show"});
  ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
  auto messages = shown.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            "[netweave][svcsh] parameters: -w 60 NetworkService.firewall.nat.ShowNATrule");
  EXPECT_EQ(messages[1].rfind("[netweave][svcsh] output: {", 0), 0u) << messages[1];
}

TEST_F(Svcsh, TheTableDecodesFromTheHostsOutput) {
  auto run = Probe({"show"},
                   "printf '[br1]\\nsource_IP = 10.0.3.1/24\\nincoming_if = br1\\n' "
                   ">/etc/config/nm_nat.conf");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("br1 10.0.3.1/24 br1\n"), std::string::npos) << run.out;
}

TEST_F(Svcsh, AFailureNamesTheParametersAndTheExitStatus) {
  auto run = Probe({"dns", "NetworkService.external_dev.add_dns_service", "10.0.3.1"}, "",
                   {"--fail", "svcsh=exit=3"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "Cannot configure network by netweave: svcsh failed! parameters: -w 60 "
            "NetworkService.external_dev.add_dns_service ip=10.0.3.1 (response: exit status 3)\n");
  EXPECT_EQ(run.Messages(), Lines{});  // a failed run of the shell logs nothing
  EXPECT_EQ(run.JournalLines(),
            Lines{"svcsh\t-w\t60\tNetworkService.external_dev.add_dns_service\tip=10.0.3.1"});
}

}  // namespace
