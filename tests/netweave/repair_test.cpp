// The maintenance actions run for real in the sandbox. purge_network drops the NAT rules of the
// container engines' default bridges; repair_network brings a broken switch back: a missing
// bridge, an IPv4 mode switched off, a NAT rule the configuration lost, and not exactly one DHCP
// daemon. Both log each failed step and end with status 0.
#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"
#include "steps.h"

namespace {

using namespace nwsteps;
using nwtest::RunNetweave;
using nwtest::Sandbox;

std::string natRule(const std::string& op, const std::string& addr, const std::string& bits,
                    const std::string& bridge) {
  return "svcsh\t-w\t60\tNetworkService.firewall.nat." + op + "\tip=" + addr + "\tnetmask=" + bits +
         "\tincomingif=" + bridge + "\toutgoingif=all\tisvpn=0";
}

// Setup text adding a NAT rule through the service shell.
std::string addRule(const std::string& addr, const std::string& bits, const std::string& bridge) {
  return "svcsh NetworkService.firewall.nat.AddNATrule ip=" + addr + " netmask=" + bits +
         " incomingif=" + bridge + " || exit 1;";
}

// The messages of the log lines at `level`.
Lines messagesAt(const nwtest::SandboxRun& run, const std::string& level) {
  Lines out;
  for (const nwtest::LogLine& line : run.LogLines()) {
    if (line.level == level) out.push_back(line.msg);
  }
  return out;
}

const Lines kPurge = {"-act", "purge_network"};

TEST(PurgeNetwork, RemovesTheRulesOfTheThreeEngineBridgesOnly) {
  Sandbox box;
  box.setup = netweave(kCreateBr1) + addRule("172.18.0.1", "16", "docker0") +
              addRule("10.0.5.1", "24", "lxcbr0") + addRule("10.0.6.7", "24", "lxdbr0") + kForget;
  box.after =
      "iptables -t nat -S POSTROUTING | grep MASQUERADE; echo ==; cat /etc/config/nm_nat.conf";
  auto run = RunNetweave(kPurge, box);
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(hostCalls(run), (Lines{"svcsh\t-w\t60\tNetworkService.firewall.nat.ShowNATrule",
                                   natRule("DelNATrule", "172.18.0.1", "16", "docker0"),
                                   natRule("DelNATrule", "10.0.5.1", "24", "lxcbr0"),
                                   natRule("DelNATrule", "10.0.6.7", "24", "lxdbr0")}));
  Lines shown = sections(run.after);
  ASSERT_EQ(shown.size(), 2u) << run.after;
  EXPECT_EQ(shown[0], "-A POSTROUTING -s 10.0.3.0/24 ! -o br1 -j MASQUERADE\n");
  EXPECT_EQ(shown[1].find("docker0"), std::string::npos) << shown[1];
  EXPECT_NE(shown[1].find("[br1]"), std::string::npos) << shown[1];
  EXPECT_EQ(messagesAt(run, "error"), Lines{});
  Lines messages = run.Messages();
  EXPECT_EQ(messages.front(), "[netweave]purge docker/lxcbr0 nat rules");
  EXPECT_EQ(messages.back(), "[netweave]purge docker/lxcbr0 nat rules done");
}

TEST(PurgeNetwork, MissingAndBrokenRulesAreLoggedAndTheOthersStillTreated) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    Lines errors;
    Lines deletes;     // the DelNATrule calls
    bool done = true;  // the closing line
  };
  const Case cases[] = {
      {"no rules",
       {},
       {"[netweave]PurgeNetwork: bridge not exists: docker0",
        "[netweave]PurgeNetwork: bridge not exists: lxcbr0",
        "[netweave]PurgeNetwork: bridge not exists: lxdbr0"},
       {}},
      // The firewall refuses the removal of lxdbr0's rule, which it does not hold: not logged.
      {"wrong cidr",
       {"--fail", R"(svcsh.NetworkService.firewall.nat.ShowNATrule=print={"data":{"docker0":)"
                  R"({"source_IP":"172.18.0.1"},"lxdbr0":{"source_IP":"10.0.6.7/24"}}})"},
       {"[netweave]PurgeNetwork: wrong cidr: docker0",
        "[netweave]PurgeNetwork: bridge not exists: lxcbr0"},
       {natRule("DelNATrule", "10.0.6.7", "24", "lxdbr0")}},
      // An IPv6 source has no IPv4 mask: its rule is removed with the prefix length 0.
      {"IPv6 source",
       {"--fail", R"(svcsh.NetworkService.firewall.nat.ShowNATrule=print={"data":{"docker0":)"
                  R"({"source_IP":"fd00::1/64"}}})"},
       {"[netweave]PurgeNetwork: bridge not exists: lxcbr0",
        "[netweave]PurgeNetwork: bridge not exists: lxdbr0"},
       {natRule("DelNATrule", "fd00::1", "0", "docker0")}},
      {"table unreadable",
       {"--fail", "svcsh.NetworkService.firewall.nat.ShowNATrule=exit=1"},
       {},
       {},
       false},
  };
  auto runs = nwtest::RunCases(cases, [&](const Case& c) {
    return nwtest::NetweaveJob(kPurge, Sandbox::WithOptions(c.options));
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const nwtest::SandboxRun& run = runs[i];
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(messagesAt(run, "error"), c.errors) << c.name;
    Lines deletes;
    for (const std::string& line : hostCalls(run)) {
      if (line.find("DelNATrule") != std::string::npos) deletes.push_back(line);
    }
    EXPECT_EQ(deletes, c.deletes) << c.name;
    Lines expectedEnds = {"[netweave]purge docker/lxcbr0 nat rules"};
    if (c.done) expectedEnds.push_back("[netweave]purge docker/lxcbr0 nat rules done");
    Lines info = messagesAt(run, "info");
    Lines ends = {info.front()};
    if (info.size() > 1) ends.push_back(info.back());
    EXPECT_EQ(ends, expectedEnds) << c.name;
  }
}

const Lines kRepairBr1 = {
    "-act",        "repair_network", "-bridge",       "br1",        "-addr",
    "10.0.3.1",    "-mask",          "255.255.255.0", "-dhcprange", "10.0.3.100,10.0.3.150",
    "-dnsservers", "10.0.3.1"};

// br1 as a working switch with its DHCP service, forgotten by the log and the journal.
const std::string kWorkingBr1 = netweave(kCreateBr1) + netweave(dhcpd("create", "10.0.3.1"));

// The DHCP daemons of br1 and the NAT rules, for the after script.
const std::string kShowState =
    "ps | grep -c '[d]hcpd_br1'; echo ==; iptables -t nat -S POSTROUTING | grep MASQUERADE;"
    "echo ==; iniquery br1 ip4_type -f /etc/config/nm.conf";

TEST(RepairNetwork, AMissingBridgeIsCreatedWithItsDisplayNameAndThenGetsItsDhcpDaemon) {
  Sandbox box;
  box.after = kShowState;
  auto run = RunNetweave(kRepairBr1, box);
  ASSERT_EQ(run.status, 0) << run.log;

  auto stored = callsOf(run, "Set_bridge_config_by_ifname_wrapper");
  ASSERT_EQ(stored.size(), 1u) << run.journal;
  json::Value conf = decode(stored[0][2]);
  EXPECT_EQ(*conf.Find("display_name"), json::Value("Container Network (br1)"));
  EXPECT_EQ(*conf.Find("default_gateway"), json::Value("10.0.3.150"));
  EXPECT_EQ(callsOf(run, "Add_dhcpserver").size(), 1u) << run.journal;

  Lines shown = sections(run.after);
  ASSERT_EQ(shown.size(), 3u) << run.after;
  EXPECT_EQ(shown[0], "1\n") << "one DHCP daemon runs for br1";
  EXPECT_EQ(shown[1], "-A POSTROUTING -s 10.0.3.0/24 ! -o br1 -j MASQUERADE\n");
  EXPECT_EQ(shown[2], "STATIC\n");

  Lines info = messagesAt(run, "info");
  ASSERT_GE(info.size(), 3u);
  EXPECT_EQ(info[0], "[netweave]repair network service: br1");
  EXPECT_EQ(info[1], "[netweave]RepairNetwork CreateVswitch");
  EXPECT_TRUE(contains(info, "[netweave]successfully created vswitch: br1"));
  EXPECT_TRUE(contains(info, "[netweave]successfully created DHCP service for br1"));
  EXPECT_EQ(info.back(), "[netweave]repair network service done: br1");
  // No daemon found (grep finds nothing) and no stored server (iniquery finds nothing).
  EXPECT_EQ(messagesAt(run, "error"),
            (Lines{"[netweave]RepairNetwork grep command: exit status 1",
                   "[netweave]RepairNetwork iniquery failed: exit status 1"}));
}

TEST(RepairNetwork, ADisabledSwitchIsUpdatedAndItsRunningDaemonLeftAlone) {
  Sandbox box;
  box.setup = kWorkingBr1 +
              "sed -i '/^\\[br1\\]/,/^\\[/ s/^ip4_type = .*/ip4_type = DISABLED/' "
              "/etc/config/nm.conf;"
              "test \"$(iniquery br1 ip4_type -f /etc/config/nm.conf)\" = DISABLED || exit 1;" +
              kForget;
  box.after = kShowState;
  auto run = RunNetweave(kRepairBr1, box);
  ASSERT_EQ(run.status, 0) << run.log;
  Lines info = messagesAt(run, "info");
  EXPECT_TRUE(contains(info, "[netweave]RepairNetwork UpdateVswitch")) << run.log;
  EXPECT_TRUE(contains(info, "[netweave]successfully updated vswitch: br1")) << run.log;
  EXPECT_FALSE(contains(info, "[netweave]RepairNetwork add route rule")) << run.log;
  EXPECT_EQ(messagesAt(run, "error"), Lines{});
  EXPECT_EQ(callsOf(run, "Get_dhcpserver_conf").size(), 0u) << run.journal;
  EXPECT_EQ(sections(run.after),
            (Lines{"1\n", "-A POSTROUTING -s 10.0.3.0/24 ! -o br1 -j MASQUERADE\n", "STATIC\n"}));
}

TEST(RepairNetwork, TheNatRuleIsAddedWhenTheConfigurationDoesNotMentionTheSwitch) {
  const std::string dropRule =
      "svcsh NetworkService.firewall.nat.DelNATrule ip=10.0.3.1 netmask=24 incomingif=br1 || exit "
      "1;";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string setup;
    bool added;
    const char* rules;  // br1's rules in the firewall afterwards
    Lines errors;
  };
  const Case cases[] = {
      {"mentioned", {}, "", false, "1\n", {}},
      {"rule dropped", {}, dropRule, true, "1\n", {}},
      // br1 is found inside br10: the name is a pattern anywhere in a line.
      {"only br10 mentioned", {}, dropRule + addRule("10.0.10.1", "24", "br10"), false, "0\n", {}},
      // The configuration lost the rule that the firewall still holds.
      {"the shell refuses",
       {},
       ": >/etc/config/nm_nat.conf;"
       "echo exit=1 >/etc/hostsim/fail/svcsh.NetworkService.firewall.nat.AddNATrule;",
       true,
       "1\n",
       {"[netweave]add nat rules failed: " + kFailed +
        "svcsh failed! parameters: -w 60 NetworkService.firewall.nat.AddNATrule ip=10.0.3.1 "
        "netmask=24 incomingif=br1 outgoingif=all isvpn=0 (response: exit status 1)"}},
  };
  auto runs = nwtest::RunCases(cases, [&](const Case& c) {
    Sandbox box;
    box.options = c.options;
    box.setup = kWorkingBr1 + c.setup + kForget;
    box.after = "iptables -t nat -S POSTROUTING | grep -c 'br1 -j'";
    return nwtest::NetweaveJob(kRepairBr1, box);
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const nwtest::SandboxRun& run = runs[i];
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(contains(run.Messages(), "[netweave]RepairNetwork add route rule"), c.added)
        << c.name;
    EXPECT_EQ(countOf(hostCalls(run), natRule("AddNATrule", "10.0.3.1", "24", "br1")),
              c.added ? 1 : 0)
        << c.name;
    EXPECT_EQ(run.after, c.rules) << c.name;
    EXPECT_EQ(messagesAt(run, "error"), c.errors) << c.name;
    EXPECT_EQ(run.Messages().back(), "[netweave]repair network service done: br1") << c.name;
  }
}

// Setup text that waits until `condition` holds, for five seconds at most, else fails the setup.
std::string waitFor(const std::string& condition) {
  return "for i in $(seq 50); do " + condition + " && break; sleep 0.1; done; " + condition +
         " || exit 1;";
}

TEST(RepairNetwork, NotExactlyOneDhcpDaemonHasTheServerUpdated) {
  struct Case {
    const char* name;
    std::string setup;
    const char* running;  // daemons of br1 after the repair
  };
  const Case cases[] = {
      {"none", "kill $(cat /var/run/dhcpd_br1.pid);" + waitFor("! ps | grep -q '[d]hcpd_br1'"),
       "1\n"},
      // A second process that runs as br1's daemon; the name is built from $0 so that no shell's
      // own command line carries it.
      {"two",
       "bash -c 'exec -a \"dhcpd_$0 --pid-file=/var/run/dhcpd_$0.pid\" sleep 600' br1 &" +
           waitFor("test $(ps | grep -c '[d]hcpd_br1') = 2"),
       "2\n"},
      // A process list that cannot be read counts as no daemon: the running one is restarted.
      {"ps fails", "echo 'exit=1 times=1' >/etc/hostsim/fail/ps;", "1\n"},
  };
  auto runs = nwtest::RunCases(cases, [&](const Case& c) {
    Sandbox box;
    box.setup = kWorkingBr1 + c.setup + kForget;
    box.after = "ps | grep -c '[d]hcpd_br1'";
    return nwtest::NetweaveJob(kRepairBr1, box);
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const nwtest::SandboxRun& run = runs[i];
    EXPECT_EQ(run.status, 0) << c.name;
    auto edits = callsOf(run, "Edit_dhcpserver");
    ASSERT_EQ(edits.size(), 2u) << c.name << "\n" << run.journal;
    EXPECT_NE(edits[0][2].find(R"("dhcp_status":"disable")"), std::string::npos) << c.name;
    EXPECT_NE(edits[1][2].find(R"("dhcp_status":"enable")"), std::string::npos) << c.name;
    EXPECT_EQ(callsOf(run, "Add_dhcpserver").size(), 0u) << c.name;
    EXPECT_TRUE(contains(run.Messages(), "[netweave]successfully updated DHCP service for br1"))
        << c.name << "\n"
        << run.log;
    EXPECT_EQ(run.after, c.running) << c.name;
  }
}

// br1's repair judges br1's own daemon only: br10's, whose name begins with br1's, neither hides a
// missing one nor counts as a second one.
TEST(RepairNetwork, OnlyTheSwitchsOwnDaemonCounts) {
  const Lines createBr10 = {
      "-act",      "create_vswitch", "-bridge",       "br10",       "-addr",
      "10.0.10.1", "-mask",          "255.255.255.0", "-dhcprange", "10.0.10.2,10.0.10.254"};
  const Lines dhcpdBr10 = {
      "-act",        "create_dhcpd", "-bridge",       "br10",       "-addr",
      "10.0.10.1",   "-mask",        "255.255.255.0", "-dhcprange", "10.0.10.100,10.0.10.150",
      "-dnsservers", "10.0.10.1"};
  const std::string setup = kWorkingBr1 + netweave(createBr10) + netweave(dhcpdBr10) +
                            "cp /var/run/dhcpd_br10.pid /run/br10.pid;"
                            "kill $(cat /var/run/dhcpd_br1.pid);" +
                            waitFor("! ps | grep -q '[d]hcpd_br1 '");
  // br10's daemon is the one it was, and br1 has one of its own.
  const std::string show =
      "; s=$?; cmp -s /run/br10.pid /var/run/dhcpd_br10.pid && kill -0 $(cat /run/br10.pid) && "
      "echo br10 kept; ps | grep -c '[d]hcpd_br1 '; exit $s";
  // The first repair finds br1's daemon gone; the second finds it running.
  auto runs = RunEach(setup, {netweaveRun(kRepairBr1) + show, netweaveRun(kRepairBr1) + show});
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) {
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(run.out, "br10 kept\n1\n") << run.log;
  }
  auto edits = callsOf(runs[0], "Edit_dhcpserver");
  ASSERT_EQ(edits.size(), 2u) << runs[0].journal;
  EXPECT_NE(edits[1][2].find(R"("ifname":"br1")"), std::string::npos) << edits[1][2];
  EXPECT_TRUE(contains(runs[0].Messages(), "[netweave]successfully updated DHCP service for br1"));
  EXPECT_EQ(callsOf(runs[1], "Get_dhcpserver_conf").size(), 0u) << runs[1].journal;
  EXPECT_EQ(callsOf(runs[1], "Edit_dhcpserver").size(), 0u) << runs[1].journal;
}

// The switch name reaches the repair's commands as an operand: brctl's own form, grep's patterns
// marked with -e.
TEST(RepairNetwork, TheSwitchNameReachesTheCommandsAsAnOperand) {
  // brctl and grep record their arguments before running the real command.
  const std::string setup =
      kWorkingBr1 +
      "for c in brctl grep; do real=$(command -v $c);"
      "  printf '#!/bin/sh\\necho \"%s $*\" >>/var/run/args\\nexec %s \"$@\"\\n' $c $real"
      "    >/usr/local/bin/$c; chmod +x /usr/local/bin/$c; done;";
  auto runs = RunEach(setup, {netweaveRun(kRepairBr1) + "; s=$?; cat /var/run/args; exit $s"});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, 0) << runs[0].log;
  EXPECT_EQ(runs[0].out,
            "brctl showmacs br1\n"
            "grep -q -e br1 /etc/config/nm_nat.conf\n"
            "grep -e [d]hcpd_br1[/:[:space:][:cntrl:]] -e [d]hcpd_br1$\n");
}

}  // namespace
