// The virtual-switch actions and the host-library operations under them, run for real in the
// sandbox: the bridges, NAT rules and IP-security lines they leave, the host calls they make (the
// journal), and what they log. Setups that make a switch first empty the log and the journal, so
// that each test sees only the run it judges.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "sandbox.h"
#include "steps.h"

namespace {

using nwsteps::contains;
using nwsteps::fields;
using nwsteps::hostCalls;
using nwsteps::kCreateBr1;
using nwsteps::kFailed;
using nwsteps::kForget;
using nwsteps::Lines;
using nwsteps::netweave;
using nwsteps::sections;
using nwtest::RunNetweave;
using nwtest::RunProgram;
using nwtest::Sandbox;

// The lines the fresh sandbox's /etc/config/ipsec.conf holds before any run, as the refused create
// shows them unchanged; every test expects netweave's own rule lines after these and these lines
// kept as they are, even by a delete.
const std::string kHostRules =
    "1:192.168.10.0:255.255.255.0:0:1767225600\n"
    "0:203.0.113.9:255.255.255.255:1:1767225700\n"
    "1:172.17.0.0:255.255.0.0:0:1767225800\n";
// The prefix that a driver operation's name carries in failure messages; tests match a message's
// end against it, e.g. kOps + "NewBridge failed: Empty bridge config!".
const std::string kOps = "/libnetweave/drivers/halden.";

std::string svcshLine(const std::string& op, const std::string& addr, const std::string& bits,
                      const std::string& bridge) {
  return "svcsh\t-w\t60\tNetworkService.firewall.nat." + op + "\tip=" + addr + "\tnetmask=" + bits +
         "\tincomingif=" + bridge + "\toutgoingif=all\tisvpn=0";
}
// The journal line of the NAT table query that update and delete make before they remove a rule.
const std::string kShowNat = "svcsh\t-w\t60\tNetworkService.firewall.nat.ShowNATrule";

// Throws instead of returning empty, so a test whose output is not an object fails with that
// output in its message; the object comes back by value.
json::Object decodeObject(const std::string& text) {
  auto value = json::Decode(text);
  if (!value || !value->IsObject()) throw std::runtime_error("not a JSON object: " + text);
  return *value->AsObject();
}

// Compares the object create stores with the host library's fresh new-bridge object, the host
// calls in order, the host state left behind and the whole log.
TEST(CreateVswitch, MakesTheBridgeItsRuleAndItsRuleLineAndLogsEveryStep) {
  // The host library's new-bridge object as it comes, to see which members must pass through.
  auto reference = RunProgram({NWTEST_LINKCFG_PROBE, "new_bridge", "br1"});
  ASSERT_EQ(reference.status, 0) << reference.out;
  const json::Object fresh = decodeObject(reference.out);

  Sandbox box;
  // Four sections split by "==": br1's IPv4 address with prefix, the POSTROUTING NAT rules,
  // ipsec.conf, and the default gateway stored for br1 in nm.conf.
  box.after =
      "ip -o -4 addr show br1 | awk '{print $4}'; echo ==; iptables -t nat -S POSTROUTING; echo ==;"
      "cat /etc/config/ipsec.conf; echo ==; iniquery br1 default_gateway -f /etc/config/nm.conf";
  // The two times bracket the run, so the last field of the new rule line, a time in seconds, must
  // lie between them.
  std::time_t before = std::time(nullptr);
  auto run = RunNetweave(kCreateBr1, box);
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  Lines calls = hostCalls(run);
  // At least five: the first four come in fixed order, and the restart is only required somewhere
  // among the rest.
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[0], "New_bridge_config_wrapper\tbr1\t4096");
  Lines set = fields(calls[1]);
  ASSERT_EQ(set.size(), 4u) << calls[1];
  EXPECT_EQ(set[0], "Set_bridge_config_by_ifname_wrapper");
  EXPECT_EQ(set[1], "br1");
  // The set call's third field is the text stored and the fourth its length: a 350-byte text would
  // give "350".
  const std::string& stored = set[2];
  EXPECT_EQ(set[3], std::to_string(stored.size()));
  EXPECT_EQ(calls[2], "Setup_by_config\tbr1");
  EXPECT_EQ(calls[3], svcshLine("AddNATrule", "10.0.3.1", "24", "br1"));
  EXPECT_TRUE(
      contains(calls, "network.sh\trestart"));  // the new rule line has the service restarted

  // The stored object: the switch's members set, every other member of the new bridge as it came,
  // written back in canonical form (members sorted, 2.0 as 2).
  json::Object conf = decodeObject(stored);
  // Re-encoding the decoded text gives it back byte for byte, so netweave wrote it in the
  // encoder's canonical form.
  EXPECT_EQ(json::Encode(json::Value(conf)), stored);
  const json::Object setMembers = {{"display_name", "Container Network (br1)"},
                                   {"ip4_type", "STATIC"},
                                   {"ip", "10.0.3.1"},
                                   {"subnet_mask", "255.255.255.0"},
                                   {"default_gateway", "10.0.3.254"},
                                   {"ip6_type", "DISABLED"},
                                   {"iptables_forward", "1"}};
  // Start from the probe's object and overwrite only the members the switch sets; any other member
  // the host gave must reach the stored object unchanged.
  json::Object expected = fresh;
  for (const auto& [name, value] : setMembers) expected[name] = value;
  EXPECT_EQ(json::Value(conf), json::Value(expected)) << stored;
  // Checked in the raw text, since the decoded comparison above need not tell 2 from 2.0.
  EXPECT_NE(stored.find("\"hello_time\":2,"), std::string::npos) << stored;

  Lines shown = sections(run.after);
  ASSERT_EQ(shown.size(), 4u) << run.after;
  EXPECT_EQ(shown[0], "10.0.3.1/24\n");
  EXPECT_NE(shown[1].find("-A POSTROUTING -s 10.0.3.0/24 ! -o br1 -j MASQUERADE\n"),
            std::string::npos)
      << shown[1];
  const std::string ruleStart = kHostRules + "1:10.0.3.0:255.255.255.0:0:";
  ASSERT_TRUE(shown[2].starts_with(ruleStart)) << shown[2];
  EXPECT_TRUE(shown[2].ends_with("\n"));
  // std::stol stops at the line feed, leaving just the time field.
  long stamp = std::stol(shown[2].substr(ruleStart.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(shown[3], "10.0.3.254\n");

  EXPECT_EQ(run.Messages(),
            (Lines{
                "[New_bridge_config_wrapper] input=br1",
                "[New_bridge_config_wrapper] return code=0x0",
                "[Set_bridge_config_by_ifname_wrapper] input=br1, " + stored,
                "[Set_bridge_config_by_ifname_wrapper] return code=0x0",
                "[Setup_by_config] input=br1",
                "[Setup_by_config] return code=0x0",
                "[netweave][svcsh] parameters: -w 60 NetworkService.firewall.nat.AddNATrule "
                "ip=10.0.3.1 netmask=24 incomingif=br1 outgoingif=all isvpn=0",
                "[netweave][svcsh] output: ",
                "[netweave]successfully created vswitch: br1",
                "[netweave]restart network service",
                "[netweave]restart network service done",
            }));
}

// Each case must fail with status 1, log its single failure line and make no host call at all.
TEST(CreateVswitch, RefusesBeforeAnyHostCall) {
  struct Case {
    const char* name;
    std::string setup;
    Lines args;
    std::string message;
  };
  // Index 9 is the value after -dhcprange, so the range loses its comma and gateway.
  Lines noGateway = kCreateBr1;
  noGateway[9] = "10.0.3.2";
  // The first case's setup creates br1 and then empties log and journal, so only the refused run
  // is judged; eth1 is a name the sandbox already has as a port.
  const Case cases[] = {
      {"existing switch", netweave(kCreateBr1) + kForget, kCreateBr1,
       "Vswitch br1 already exists!"},
      {"existing port",
       "",
       {"-act", "create_vswitch", "-bridge", "eth1"},
       "Vswitch eth1 already exists!"},
      {"range without gateway", "", noGateway,
       "Invalid dhcp range \"10.0.3.2\": no gateway after a comma!"},
  };
  // All cases run at once, each in its own sandbox, and come back in the order of `cases`.
  auto runs = nwtest::RunCases(cases, [&](const Case& c) {
    Sandbox box;
    box.setup = c.setup;
    box.after = "cat /etc/config/ipsec.conf";
    return nwtest::NetweaveJob(c.args, box);
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const nwtest::SandboxRun& run = runs[i];
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.Messages(), Lines{"[netweave]create_vswitch failed: " + kFailed + c.message})
        << c.name;
    EXPECT_EQ(hostCalls(run), Lines{}) << c.name;
    // Only with no setup is ipsec.conf still exactly the host lines; the existing-switch setup
    // added its own rule line.
    if (c.setup.empty()) {
      EXPECT_EQ(run.after, kHostRules) << c.name;
    }
  }
}

// A rule line for the subnet already present is logged as the last, error-level line, yet the run
// succeeds, the file keeps its single old line and no network restart is called.
TEST(CreateVswitch, ADuplicateRuleLineIsLoggedAndTheSwitchStillMade) {
  Sandbox box;
  box.setup = "echo 1:10.0.3.0:255.255.255.0:0:42 >>/etc/config/ipsec.conf";
  box.after = "cat /etc/config/ipsec.conf; ip -o -4 addr show br1 | awk '{print $4}'";
  auto run = RunNetweave(kCreateBr1, box);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.after, kHostRules + "1:10.0.3.0:255.255.255.0:0:42\n10.0.3.1/24\n");
  auto lines = run.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, "error");
  EXPECT_EQ(lines.back().msg,
            "[netweave]CreateVswitch setIPsecRule failed: set duplicate rule - addr: 10.0.3.1, "
            "mask: 255.255.255.0");
  EXPECT_FALSE(contains(hostCalls(run), "network.sh\trestart"));
}

TEST(VswitchActions, AHostBridgeTextThatIsNoObjectIsRefusedBeforeAnyChange) {
  // Filling an empty object instead would store a bridge without every member the host gave.
  Sandbox create;
  // Makes the host's new-bridge call print the JSON array [1,2] as its text.
  create.options = {"--fail", "New_bridge_config_wrapper=print=[1,2]"};
  // Prints "stored" only if nm.conf gained a [br1] section.
  create.after = "grep -q '^\\[br1\\]' /etc/config/nm.conf && echo stored || echo none";
  auto run = RunNetweave(kCreateBr1, create);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.Messages().back(),
            "[netweave]create_vswitch failed: " + kFailed +
                "Invalid bridge config of br1: a JSON array is not an object!");
  // Only the first host call was made: nothing was stored, set up or given a NAT rule.
  EXPECT_EQ(hostCalls(run), Lines{"New_bridge_config_wrapper\tbr1\t4096"});
  EXPECT_EQ(run.after, "none\n");

  Sandbox update;
  update.setup = netweave(kCreateBr1) + kForget;
  // Here the stored config of the existing br1 reads as JSON null.
  update.options = {"--fail", "AUTO_Get_bridge_config_wrapper=print=null"};
  run = RunNetweave({"-act", "update_vswitch", "-bridge", "br1", "-addr", "10.0.4.1", "-mask",
                     "255.255.255.0", "-dhcprange", "10.0.4.2,10.0.4.254"},
                    update);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.Messages().back(),
            "[netweave]update_vswitch failed: " + kFailed +
                "Invalid bridge config of br1: a JSON null is not an object!");
  Lines calls = hostCalls(run);
  ASSERT_EQ(calls.size(), 1u) << run.journal;  // no NAT rule was asked for or removed
  EXPECT_TRUE(calls[0].starts_with("AUTO_Get_bridge_config_wrapper\t"));

  // Listing is only reading: a text that is no object shows as null.
  Sandbox list;
  // The same setup, so br1 exists with a stored config that now reads as an array.
  list.setup = update.setup;
  list.options = {"--fail", "AUTO_Get_bridge_config_wrapper=print=[1]"};
  run = RunNetweave({"-act", "list_vswitch"}, list);
  EXPECT_EQ(run.status, 0);
  // One bridge, listed as null inside the result rather than failing the run.
  EXPECT_EQ(run.out, "{\"result\":[null]}\n");
}

TEST(UpdateVswitch, MovesTheAddressTheRuleAndTheRuleLine) {
  Sandbox box;
  box.setup = netweave(kCreateBr1) + kForget;
  box.after =
      "ip -o -4 addr show br1 | awk '{print $4}'; echo ==; iptables -t nat -S POSTROUTING; echo ==;"
      "cat /etc/config/ipsec.conf; echo ==; iniquery br1 default_gateway -f /etc/config/nm.conf;"
      "iniquery br1 display_name -f /etc/config/nm.conf";
  auto run = RunNetweave({"-act", "update_vswitch", "-bridge", "br1", "-addr", "10.0.4.1", "-mask",
                          "255.255.255.0", "-dhcprange", "10.0.4.2,10.0.4.254"},
                         box);
  ASSERT_EQ(run.status, 0) << run.log;

  Lines calls = hostCalls(run);
  // Expected order: read the config, show the NAT table, delete the old rule, store, set up, add
  // the new rule.
  ASSERT_GE(calls.size(), 7u);
  EXPECT_TRUE(calls[0].starts_with("AUTO_Get_bridge_config_wrapper\t")) << calls[0];
  EXPECT_EQ(calls[1], kShowNat);
  EXPECT_EQ(calls[2], svcshLine("DelNATrule", "10.0.3.1", "24", "br1"));
  EXPECT_TRUE(calls[3].starts_with("Set_bridge_config_by_ifname_wrapper\tbr1\t")) << calls[3];
  EXPECT_EQ(calls[4], "Setup_by_config\tbr1");
  EXPECT_EQ(calls[5], svcshLine("AddNATrule", "10.0.4.1", "24", "br1"));

  Lines shown = sections(run.after);
  ASSERT_EQ(shown.size(), 4u) << run.after;
  EXPECT_EQ(shown[0], "10.0.4.1/24\n");
  EXPECT_NE(shown[1].find("-A POSTROUTING -s 10.0.4.0/24 ! -o br1 -j MASQUERADE\n"),
            std::string::npos);
  // The old subnet's NAT rule is gone, not kept next to the new one.
  EXPECT_EQ(shown[1].find("10.0.3.0/24"), std::string::npos) << shown[1];
  EXPECT_TRUE(shown[2].starts_with(kHostRules + "1:10.0.4.0:255.255.255.0:0:")) << shown[2];
  EXPECT_EQ(std::count(shown[2].begin(), shown[2].end(), '\n'), 4);
  // Without -display the name given at creation stays.
  EXPECT_EQ(shown[3], "10.0.4.254\nContainer Network (br1)\n");
  EXPECT_TRUE(contains(run.Messages(), "[netweave]successfully updated vswitch: br1"));
}

TEST(UpdateVswitch, ASwitchWithoutNatRuleIsLeftAlone) {
  Sandbox box;
  // The NAT rule is removed behind netweave's back, and copies of ipsec.conf and nm.conf are saved
  // in /var/run to compare with afterwards.
  box.setup = netweave(kCreateBr1) +
              "svcsh NetworkService.firewall.nat.DelNATrule ip=10.0.3.1 netmask=24 incomingif=br1;"
              "cp /etc/config/ipsec.conf /etc/config/nm.conf /var/run/;" +
              kForget;
  box.after =
      "cmp /etc/config/ipsec.conf /var/run/ipsec.conf && cmp /etc/config/nm.conf /var/run/nm.conf"
      " && ip -o -4 addr show br1 | awk '{print $4}'";
  auto run = RunNetweave({"-act", "update_vswitch", "-bridge", "br1", "-addr", "10.0.4.1", "-mask",
                          "255.255.255.0", "-dhcprange", "10.0.4.2,10.0.4.254", "-display"},
                         box);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.after, "10.0.3.1/24\n");
  Lines calls = hostCalls(run);
  // Only the config read and the NAT query happen before netweave stops.
  ASSERT_EQ(calls.size(), 2u) << run.journal;
  EXPECT_TRUE(calls[0].starts_with("AUTO_Get_bridge_config_wrapper\t"));
  EXPECT_EQ(calls[1], kShowNat);
  // No success message may be logged for the update.
  for (const std::string& message : run.Messages()) {
    EXPECT_EQ(message.find("updated"), std::string::npos) << message;
  }
}

TEST(DeleteVswitch, RemovesTheRuleTheBridgeAndEveryRuleLineOfItsSubnet) {
  Sandbox box;
  // A second line of the subnet with another time, and host lines with CR LF ends.
  box.setup = netweave(kCreateBr1) +
              "printf 'host:crlf\\r\\n1:10.0.3.0:255.255.255.0:0:7\\r\\nlast:host' "
              ">>/etc/config/ipsec.conf;" +
              kForget;
  // Sections: whether br1 still exists, the POSTROUTING rules, ipsec.conf, then its mode and the
  // count of ipsec-* files left in /etc/config; `|| :` keeps grep's zero count from failing the
  // script.
  box.after =
      "ip link show br1 >/dev/null 2>&1 && echo present || echo gone; echo ==;"
      "iptables -t nat -S POSTROUTING; echo ==; cat /etc/config/ipsec.conf; echo ==;"
      "stat -c %a /etc/config/ipsec.conf; ls /etc/config | grep -c '^ipsec-' || :";
  auto run = RunNetweave({"-act", "delete_vswitch", "-bridge", "br1"}, box);
  ASSERT_EQ(run.status, 0) << run.log;

  Lines calls = hostCalls(run);
  ASSERT_EQ(calls.size(), 4u) << run.journal;  // no restart: a removed line needs none
  EXPECT_EQ(calls[0], kShowNat);
  EXPECT_EQ(calls[1], svcshLine("DelNATrule", "10.0.3.1", "24", "br1"));
  EXPECT_TRUE(calls[2].starts_with("Del_bridge_config\t")) << calls[2];
  EXPECT_EQ(calls[3], "Setup_by_config\tbr1");

  Lines shown = sections(run.after);
  ASSERT_EQ(shown.size(), 4u) << run.after;
  EXPECT_EQ(shown[0], "gone\n");
  EXPECT_EQ(shown[1].find("MASQUERADE"), std::string::npos) << shown[1];
  // Both of the subnet's lines go, whatever their times, and the host lines lose their CR and all
  // end in a line feed, including "last:host", which had none.
  EXPECT_EQ(shown[2], kHostRules + "host:crlf\nlast:host\n");
  // The rewrite leaves the file at mode 600 and no ipsec-* file behind.
  EXPECT_EQ(shown[3], "600\n0\n");
  EXPECT_EQ(run.Messages().back(), "[netweave]successfully deleted vswitch: br1");
}

// A NAT source in IPv6 form is taken apart as the address helpers do: its address as written and,
// without an IPv4 mask, the prefix length 0. (The stand-in firewall holds IPv4 rules only, so the
// table is printed and the removal accepted by failure switches.)
TEST(DeleteVswitch, AnIPv6NatSourceIsRemovedWithTheHelpersPrefixLength) {
  Sandbox box;
  box.setup = netweave(kCreateBr1) + kForget;
  // The NAT table query prints a table whose br1 rule has the source fd00::1/64, and the NAT
  // removal is made to succeed silently.
  box.options = {"--fail",
                 R"(svcsh.NetworkService.firewall.nat.ShowNATrule=print={"data":{"br1":)"
                 R"({"source_IP":"fd00::1/64","incoming_if":"br1"}}})",
                 "--fail", "svcsh.NetworkService.firewall.nat.DelNATrule=silent"};
  box.after = "ip link show br1 >/dev/null 2>&1 && echo present || echo gone";
  auto run = RunNetweave({"-act", "delete_vswitch", "-bridge", "br1"}, box);
  ASSERT_EQ(run.status, 0) << run.log;
  Lines calls = hostCalls(run);
  ASSERT_GE(calls.size(), 2u) << run.journal;
  EXPECT_EQ(calls[0], kShowNat);
  EXPECT_EQ(calls[1], svcshLine("DelNATrule", "fd00::1", "0", "br1"));
  EXPECT_EQ(run.after, "gone\n");
  EXPECT_EQ(run.Messages().back(), "[netweave]successfully deleted vswitch: br1");
}

TEST(DeleteVswitch, ASubnetWithoutRuleLineRewritesTheFileUnchanged) {
  Sandbox box;
  // The subnet's rule line is deleted before the run and a copy of the file kept, so the run must
  // write the same bytes back.
  box.setup =
      netweave(kCreateBr1) +
      "sed -i '/^1:10.0.3.0:/d' /etc/config/ipsec.conf; cp /etc/config/ipsec.conf /var/run/;" +
      kForget;
  // The mode is printed only if the file is byte for byte unchanged.
  box.after = "cmp /etc/config/ipsec.conf /var/run/ipsec.conf && stat -c %a /etc/config/ipsec.conf";
  auto run = RunNetweave({"-act", "delete_vswitch", "-bridge", "br1"}, box);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.after, "600\n");
  // Finding no line to remove is not logged as an error.
  for (const auto& line : run.LogLines()) EXPECT_NE(line.level, "error") << line.msg;
}

TEST(VswitchActions, AMissingSwitchFailsWithoutHostCalls) {
  for (const char* action : {"update_vswitch", "delete_vswitch", "list_vswitch"}) {
    // The range has a comma, so its form is not what fails; only the missing br9 is.
    auto run = RunNetweave({"-act", action, "-bridge", "br9", "-dhcprange", "a,b"});
    EXPECT_EQ(run.status, 1) << action;
    EXPECT_EQ(run.out, "") << action;
    EXPECT_EQ(run.Messages(), Lines{"[netweave]" + std::string(action) + " failed: " + kFailed +
                                    "Vswitch br9 does not exist!"});
    // The raw journal is empty, so not even a security daemon line was written.
    EXPECT_EQ(run.journal, "") << action;
  }
}

TEST(ListVswitch, PrintsTheStoredObjectsOfAllOrOneBridge) {
  // Two switches, br1 and br2, each with its own address.
  const std::string setup =
      netweave(kCreateBr1) +
      netweave({"-act", "create_vswitch", "-bridge", "br2", "-addr", "10.0.5.1", "-mask",
                "255.255.255.0", "-dhcprange", "10.0.5.2,10.0.5.9"}) +
      kForget;
  struct Case {
    std::string bridge;
    Lines ips;
  };
  // An empty -bridge lists every bridge (br1 then br2); "br2" lists only that one.
  for (const Case& c : {Case{"", {"10.0.3.1", "10.0.5.1"}}, Case{"br2", {"10.0.5.1"}}}) {
    Sandbox box;
    box.setup = setup;
    auto run = RunNetweave({"-act", "list_vswitch", "-bridge", c.bridge}, box);
    ASSERT_EQ(run.status, 0) << run.log;
    auto printed = json::Decode(run.out);
    ASSERT_TRUE(printed) << run.out;
    // The output is canonical JSON followed by one line feed.
    EXPECT_EQ(json::Encode(*printed) + "\n", run.out);
    const json::List* result =
        printed->Find("result") ? printed->Find("result")->AsList() : nullptr;
    ASSERT_NE(result, nullptr) << run.out;
    Lines ips;
    for (const json::Value& conf : *result) ips.push_back(*conf.Find("ip")->AsText());
    EXPECT_EQ(ips, c.ips) << c.bridge;
    EXPECT_NE(run.out.find("\\u003cmanaged\\u003e \\u0026"), std::string::npos) << run.out;
  }
}

TEST(ListVswitch, PrintsNullWithoutBridgesOrReadableConfigs) {
  struct Case {
    const char* name;
    std::string setup;
    std::string bridge;
    bool logsBr1;
  };
  const Case cases[] = {
      {"no bridges", "", "", false},
      {"one unreadable", "ip link add br1 type bridge", "br1", true},
      {"all unreadable", "ip link add br1 type bridge", "", true},
  };
  auto runs = nwtest::RunCases(cases, [&](const Case& c) {
    Sandbox box;
    box.setup = c.setup;
    // Prints br1's interface index, which the expected error line names, or nothing when br1 does
    // not exist.
    box.after = "cat /sys/class/net/br1/ifindex 2>/dev/null || :";
    return nwtest::NetweaveJob({"-act", "list_vswitch", "-bridge", c.bridge}, box);
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const nwtest::SandboxRun& run = runs[i];
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.out, "{\"result\":null}\n") << c.name;
    if (c.logsBr1) {
      std::string idx = run.after.substr(0, run.after.find('\n'));
      auto lines = run.LogLines();
      ASSERT_FALSE(lines.empty()) << c.name;
      EXPECT_EQ(lines.back().level, "error");
      EXPECT_EQ(lines.back().msg, "[netweave]Failed to get config of br1(idx: " + idx + ")");
    } else {
      // With no bridge to read nothing is logged at all.
      EXPECT_EQ(run.log, "") << c.name;
    }
  }
}

TEST(HostLibrary, BufferTextNotCodeDecidesAReadsOutcome) {
  Sandbox empty;
  // The host's new-bridge call leaves its text empty, and the read fails on that text.
  empty.options = {"--fail", "New_bridge_config_wrapper=empty"};
  auto run = RunNetweave(kCreateBr1, empty);
  EXPECT_EQ(run.status, 1);
  auto messages = run.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.back().starts_with("[netweave]create_vswitch failed: " + kFailed))
      << messages.back();
  EXPECT_TRUE(messages.back().ends_with(kOps + "NewBridge failed: Empty bridge config!"))
      << messages.back();
  EXPECT_EQ(hostCalls(run), Lines{"New_bridge_config_wrapper\tbr1\t4096"});

  Sandbox coded;
  // A nonzero return code with normal text still counts as success; the code only shows in the
  // log, as 0x5.
  coded.options = {"--fail", "New_bridge_config_wrapper=code=5"};
  run = RunNetweave(kCreateBr1, coded);
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_TRUE(contains(run.Messages(), "[New_bridge_config_wrapper] return code=0x5"));
  EXPECT_TRUE(contains(run.Messages(), "[netweave]successfully created vswitch: br1"));
}

TEST(HostLibrary, AFailedCallLeavesTheStepsBeforeIt) {
  Sandbox box;
  // -4110 is logged as the 32-bit pattern 0xffffeff2 and reported as [-0x100e], since 4110 is
  // 0x100e.
  box.options = {"--fail", "Setup_by_config=code=-4110"};
  box.after =
      "iniquery br1 ip -f /etc/config/nm.conf; ip link show br1 >/dev/null 2>&1 || echo gone";
  auto run = RunNetweave(kCreateBr1, box);
  EXPECT_EQ(run.status, 1);
  auto messages = run.Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "[Setup_by_config] return code=0xffffeff2");
  EXPECT_TRUE(messages.back().ends_with(kOps + "SetBridgeUp failed: [-0x100e]")) << messages.back();
  EXPECT_EQ(run.after, "10.0.3.1\ngone\n");  // the configuration is stored, the bridge never made
  // After the failed setup no NAT call is made.
  for (const std::string& call : hostCalls(run)) EXPECT_FALSE(call.starts_with("svcsh")) << call;
}

TEST(HostLibrary, DhcpdConfIsAskedAgainWhileTheHostIsBusy) {
  Sandbox busy3;
  // The first three calls return -4110 with no text; the fourth, no longer failing, gives the
  // object printed as {}.
  busy3.options = {"--fail", "Get_dhcpserver_conf=code=-4110 empty times=3"};
  auto run = RunProgram({NWTEST_LINKCFG_PROBE, "dhcpd"}, busy3);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{}\n");
  EXPECT_EQ(hostCalls(run), Lines(4, "Get_dhcpserver_conf\t4096"));
  Lines busyLine(3, "[Get_dhcpserver_conf] return code=0xffffeff2");
  busyLine.push_back("[Get_dhcpserver_conf] return code=0x0");
  EXPECT_EQ(run.Messages(), busyLine);

  Sandbox busy6;  // the busy calls still write their text, which must not be taken
  busy6.options = {"--fail", "Get_dhcpserver_conf=code=-4110 times=6"};
  run = RunProgram({NWTEST_LINKCFG_PROBE, "dhcpd"}, busy6);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with(kFailed)) << run.out;
  EXPECT_TRUE(run.out.ends_with(kOps + "GetDHCPdConf failed: Empty DHCPd config!\n")) << run.out;
  // Six busy answers end the read: six calls in all, and the failure message shows that their text
  // was dropped.
  EXPECT_EQ(hostCalls(run), Lines(6, "Get_dhcpserver_conf\t4096"));
  EXPECT_EQ(run.Messages(), Lines(6, "[Get_dhcpserver_conf] return code=0xffffeff2"));
}

TEST(HostLibrary, AMissingEntryPointEndsTheRunAfterTheLoadersLine) {
  Sandbox box;
  // The sandbox's host library lacks this entry point, so the run goes on until it first calls it.
  box.options = {"--lib-lacks", "Setup_by_config"};
  auto run = RunNetweave(kCreateBr1, box);
  EXPECT_EQ(run.status, 1);
  auto lines = run.LogLines();
  // Input and return code of the first two host calls, then the loader's shim line as the fifth
  // and last.
  ASSERT_EQ(lines.size(), 5u) << run.log;
  EXPECT_EQ(lines[3].msg, "[Set_bridge_config_by_ifname_wrapper] return code=0x0");
  EXPECT_EQ(lines[4].level, "shim");
  EXPECT_NE(lines[4].msg.find("undefined symbol: Setup_by_config"), std::string::npos)
      << lines[4].msg;
}

// Where an action logs a failed host call and goes on, a call that cannot be made still ends the
// run at once: status 1, the loader's line last, and no line of the action's own after it.
TEST(HostLibrary, AMissingEntryPointEndsTheRunWhereFailuresAreOtherwiseLogged) {
  struct Case {
    const char* entry;
    std::string setup;
    Lines args;
  };
  const Lines repair = {
      "-act",        "repair_network", "-bridge",       "br1",        "-addr",
      "10.0.3.1",    "-mask",          "255.255.255.0", "-dhcprange", "10.0.3.2,10.0.3.254",
      "-dnsservers", "10.0.3.1"};
  // Each case pairs a missing entry point with an action that reaches it while it would otherwise
  // log a failed call and go on.
  const Case cases[] = {
      {"Setup_by_config", "", repair},  // the repair creates the missing switch
      {"AUTO_Get_bridge_config_wrapper", netweave(kCreateBr1), {"-act", "list_vswitch"}},
      {"AUTO_Get_bridge_config_wrapper",
       netweave(kCreateBr1),
       {"-act", "purge_dns", "-bridge", "br1"}},
      {"Get_dhcpserver_conf", netweave(kCreateBr1), nwsteps::dhcpd("create", "10.0.3.1")},
      {"Get_interface_count", "", {"-act", "get_iface_conf"}},
  };
  auto runs = nwtest::RunCases(cases, [&](const Case& c) {
    Sandbox box;
    box.options = {"--lib-lacks", c.entry};
    // kForget after the setup, so the log holds only the run under test.
    box.setup = c.setup + kForget;
    return nwtest::NetweaveJob(c.args, box);
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const nwtest::SandboxRun& run = runs[i];
    EXPECT_EQ(run.status, 1) << c.entry << " " << c.args[1];
    EXPECT_EQ(run.out, "") << c.args[1];
    auto lines = run.LogLines();
    ASSERT_FALSE(lines.empty()) << c.args[1];
    EXPECT_EQ(lines.back().level, "shim") << c.args[1] << "\n" << run.log;
    EXPECT_NE(lines.back().msg.find("undefined symbol: " + std::string(c.entry)), std::string::npos)
        << c.args[1] << "\n"
        << run.log;
  }
}

TEST(HostLibrary, InterfaceCountPassesThrough) {
  auto run = RunProgram({NWTEST_LINKCFG_PROBE, "count"});
  EXPECT_EQ(run.status, 0);
  // The sandbox reports four interfaces, and the count is also the call's return code, logged as
  // 0x4.
  EXPECT_EQ(run.out, "4\n");
  EXPECT_EQ(run.Messages(),
            (Lines{"[Get_interface_count] input=", "[Get_interface_count] return code=0x4"}));
  EXPECT_EQ(run.journal, "Get_interface_count\t1\n");
}

}  // namespace
