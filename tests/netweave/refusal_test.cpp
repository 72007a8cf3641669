// Values that an action cannot use are refused before the host is asked anything: the run ends
// with status 1 and one line that names the flag and the value, and the host is left as it was
// (no host call in the journal, no bridge, address, NAT rule, configuration line or DHCP daemon
// changed). Each table runs in one sandbox, case after case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox.h"
#include "steps.h"

namespace {

using namespace nwsteps;

// br1 working with its DHCP service, and an interface whose name no action may take.
const std::string kHost = netweave(kCreateBr1) + netweave(dhcpd("create", "10.0.3.1")) +
                          "ip link add name -x type bridge;";

struct Refusal {
  Lines args;
  std::string message;  // after "Cannot configure network by netweave: "
  Lines reads = {};     // the host calls it may make: reads of what it judges
};

// Runs the cases one after the other in one sandbox set up by `host`: each ends with status 1 and
// its message, makes no host call but its reads, and leaves the host as it was.
void expectRefused(const std::string& host, const std::vector<Refusal>& cases) {
  Lines commands;
  for (const Refusal& c : cases) commands.push_back(netweaveRun(c.args));
  auto runs = RunEach(host, commands);
  ASSERT_EQ(runs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = shellWords(cases[i].args);
    const nwtest::SandboxRun& run = runs[i];
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_EQ(run.out, "") << name;
    Lines messages = run.Messages();
    ASSERT_FALSE(messages.empty()) << name;
    EXPECT_EQ(messages.back(),
              "[netweave]" + cases[i].args[1] + " failed: " + kFailed + cases[i].message)
        << name;
    Lines called;
    for (const std::string& line : hostCalls(run)) called.push_back(fields(line)[0]);
    EXPECT_EQ(called, cases[i].reads) << name;
    EXPECT_EQ(run.after, "") << name << ": the host changed";
  }
}

// `base` with the value of `flag` replaced (or added).
Lines with(Lines base, const std::string& flag, const std::string& value) {
  for (size_t i = 0; i + 1 < base.size(); ++i) {
    if (base[i] == flag) {
      base[i + 1] = value;
      return base;
    }
  }
  base.insert(base.end(), {flag, value});
  return base;
}

std::string invalid(const std::string& flag, const std::string& quoted, const std::string& why) {
  return "Invalid " + flag + " " + quoted + ": " + why + "!";
}

const std::string kName = "an interface name has 1 to 15 bytes";
const std::string kNameChars =
    "an interface name holds no \"/\", \":\", white space or control character";
const std::string kDash = "an interface name does not begin with \"-\"";
const std::string kAddr = "not a dotted IPv4 address";
const std::string kMask = "not a dotted contiguous mask of 1 to 32 bits";

TEST(BadValues, AreRefusedBeforeTheHostChanges) {
  const Lines create = {"-act",       "create_vswitch",     "-bridge", "br9",
                        "-addr",      "10.0.9.1",           "-mask",   "255.255.255.0",
                        "-dhcprange", "10.0.9.2,10.0.9.254"};
  Lines update = kCreateBr1;
  update[1] = "update_vswitch";
  const Lines repair = {
      "-act",        "repair_network", "-bridge",       "br1",        "-addr",
      "10.0.3.1",    "-mask",          "255.255.255.0", "-dhcprange", "10.0.3.100,10.0.3.150",
      "-dnsservers", "10.0.3.1"};
  const std::vector<Refusal> cases = {
      {with(create, "-bridge", "-y"), invalid("-bridge", "\"-y\"", kDash)},
      {with(create, "-bridge", ""), invalid("-bridge", "\"\"", kName)},
      {with(create, "-bridge", "abcdefghijklmnop"),
       invalid("-bridge", "\"abcdefghijklmnop\"", kName)},
      {with(create, "-bridge", "br/9"), invalid("-bridge", "\"br/9\"", kNameChars)},
      {with(create, "-bridge", "br 9"), invalid("-bridge", "\"br 9\"", kNameChars)},
      {with(create, "-bridge", "br:9"), invalid("-bridge", "\"br:9\"", kNameChars)},
      {with(create, "-bridge", "br\n9"), invalid("-bridge", "\"br\\n9\"", kNameChars)},
      {with(create, "-bridge", ".."),
       invalid("-bridge", "\"..\"", "\".\" and \"..\" are no interface names")},
      {with(create, "-addr", "fd00::1"), invalid("-addr", "\"fd00::1\"", kAddr)},
      {with(create, "-addr", "999.1.1.1"), invalid("-addr", "\"999.1.1.1\"", kAddr)},
      {with(create, "-addr", "10.0.9.1/24"), invalid("-addr", "\"10.0.9.1/24\"", kAddr)},
      {with(create, "-addr", ""), invalid("-addr", "\"\"", kAddr)},
      {with(create, "-mask", "255.0.255.0"), invalid("-mask", "\"255.0.255.0\"", kMask)},
      {with(create, "-mask", "24"), invalid("-mask", "\"24\"", kMask)},
      {with(create, "-mask", ""), invalid("-mask", "\"\"", kMask)},
      {with(create, "-mask", "0.0.0.0"), invalid("-mask", "\"0.0.0.0\"", kMask)},
      {with(create, "-mask", "::ffff:255.255.255.0"),
       invalid("-mask", "\"::ffff:255.255.255.0\"", kMask)},
      {with(create, "-dhcprange", "a,b"),
       invalid("-dhcprange", "\"a,b\"", "\"a\" is not a dotted IPv4 address")},
      {with(create, "-dhcprange", "10.0.9.2,10.0.9.254,"),
       invalid("-dhcprange", "\"10.0.9.2,10.0.9.254,\"", "\"\" is not a dotted IPv4 address")},
      // The switch exists: its update is refused before its NAT rule is touched.
      {with(update, "-mask", "255.0.255.0"), invalid("-mask", "\"255.0.255.0\"", kMask)},
      {with(update, "-addr", "10.0.3.1.5"), invalid("-addr", "\"10.0.3.1.5\"", kAddr)},
      {with(update, "-dhcprange", "10.0.3.2,b"),
       invalid("-dhcprange", "\"10.0.3.2,b\"", "\"b\" is not a dotted IPv4 address")},
      {with(update, "-bridge", "-x"), invalid("-bridge", "\"-x\"", kDash)},
      {{"-act", "delete_vswitch", "-bridge", "-x"}, invalid("-bridge", "\"-x\"", kDash)},
      {{"-act", "list_vswitch", "-bridge", "-x"}, invalid("-bridge", "\"-x\"", kDash)},
      {with(dhcpd("create", "10.0.3.1"), "-dnsservers", "a,b,c"),
       invalid("-dnsservers", "\"a,b,c\"", "\"a\" is not a dotted IPv4 address")},
      {with(dhcpd("update", "10.0.3.1"), "-dnsservers", "10.0.3.10,10.0.3.1.5"),
       invalid("-dnsservers", "\"10.0.3.10,10.0.3.1.5\"",
               "\"10.0.3.1.5\" is not a dotted IPv4 address")},
      {with(dhcpd("update", "10.0.3.1"), "-dnsservers", ""),
       invalid("-dnsservers", "\"\"", "\"\" is not a dotted IPv4 address")},
      {with(dhcpd("update", "10.0.3.1"), "-dhcprange", "10.0.3.100,x"),
       invalid("-dhcprange", "\"10.0.3.100,x\"", "\"x\" is not a dotted IPv4 address")},
      {with(dhcpd("update", "10.0.3.1"), "-mask", "0.0.0.0"),
       invalid("-mask", "\"0.0.0.0\"", kMask)},
      {with(dhcpd("create", "10.0.3.1"), "-bridge", "-x"), invalid("-bridge", "\"-x\"", kDash)},
      {{"-act", "create_physical_bridge", "-ifname", "eth1", "-bridge", "-y"},
       invalid("-bridge", "\"-y\"", kDash)},
      {{"-act", "create_physical_bridge", "-ifname", "-x", "-bridge", "br9"},
       invalid("-ifname", "\"-x\"", kDash)},
      {{"-act", "get_iface_conf", "-ifname", "-x"}, invalid("-ifname", "\"-x\"", kDash)},
      {{"-act", "purge_dns", "-bridge", "-x"}, invalid("-bridge", "\"-x\"", kDash)},
      {with(repair, "-bridge", "-x"), invalid("-bridge", "\"-x\"", kDash)},
      {with(repair, "-mask", "0.0.0.0"), invalid("-mask", "\"0.0.0.0\"", kMask)},
      {with(repair, "-dnsservers", "10.0.3.1,x"),
       invalid("-dnsservers", "\"10.0.3.1,x\"", "\"x\" is not a dotted IPv4 address")},
  };
  expectRefused(kHost, cases);
}

// Settings that are each well-formed but contradict each other or the host: a lease range outside
// the switch's subnet or reversed, a switch subnet that another interface holds (br1 at
// 10.0.3.1/24, eth1 at 172.17.1.5/16, eth0's lease 192.168.10.23/24), a bond's member port
// bridged. Each is refused with status 1 before anything on the host changes; a refusal that
// needs to know the port reads its configuration and nothing else.
TEST(ContradictorySettings, AreRefusedBeforeTheHostChanges) {
  auto vswitch = [](const std::string& act, const std::string& bridge, const std::string& addr,
                    const std::string& mask, const std::string& range) {
    return Lines{"-act", act, "-bridge", bridge, "-addr", addr, "-mask", mask, "-dhcprange", range};
  };
  const std::string k24 = "255.255.255.0";
  auto outside = [](const std::string& range, const std::string& field, const std::string& subnet) {
    return invalid("-dhcprange", "\"" + range + "\"",
                   "\"" + field + "\" lies outside " + subnet + ", the subnet of -addr and -mask");
  };
  auto reversed = [](const std::string& range, const std::string& start, const std::string& end) {
    return invalid("-dhcprange", "\"" + range + "\"",
                   "the start " + start + " comes after the end " + end);
  };
  auto overlaps = [](const std::string& addr, const std::string& subnet, const std::string& other,
                     const std::string& ifname) {
    return invalid("-addr", "\"" + addr + "\"",
                   "the subnet " + subnet + " of -addr and -mask overlaps " + other +
                       " of interface " + ifname);
  };
  auto bonded = [](const std::string& port) {
    return invalid("-ifname", "\"" + port + "\"",
                   "the port is part of the bond bond0; give -ifname bond0 instead");
  };
  Lines repair = {
      "-act",        "repair_network", "-bridge",       "br1",        "-addr",
      "10.0.3.1",    "-mask",          "255.255.255.0", "-dhcprange", "10.0.3.150,10.0.3.100",
      "-dnsservers", "10.0.3.1"};
  const std::vector<Refusal> cases = {
      {vswitch("create_vswitch", "br2", "10.0.4.1", k24, "10.0.5.2,10.0.5.254"),
       outside("10.0.5.2,10.0.5.254", "10.0.5.2", "10.0.4.0/24")},
      {vswitch("create_vswitch", "br2", "10.0.4.1", k24, "10.0.4.2,10.0.5.254"),
       outside("10.0.4.2,10.0.5.254", "10.0.5.254", "10.0.4.0/24")},
      {vswitch("create_vswitch", "br2", "10.0.4.1", k24, "10.0.4.254,10.0.4.2"),
       reversed("10.0.4.254,10.0.4.2", "10.0.4.254", "10.0.4.2")},
      {vswitch("update_vswitch", "br1", "10.0.3.1", k24, "10.0.9.2,10.0.9.254"),
       outside("10.0.9.2,10.0.9.254", "10.0.9.2", "10.0.3.0/24")},
      {vswitch("update_vswitch", "br1", "10.0.3.1", "255.255.255.128", "10.0.3.2,10.0.3.254"),
       outside("10.0.3.2,10.0.3.254", "10.0.3.254", "10.0.3.0/25")},
      {with(dhcpd("create", "10.0.3.1", "10.0.4.100,10.0.4.150"), "-bridge", "br2"),
       outside("10.0.4.100,10.0.4.150", "10.0.4.100", "10.0.3.0/24")},
      {dhcpd("update", "10.0.3.1", "10.0.3.150,10.0.3.100"),
       reversed("10.0.3.150,10.0.3.100", "10.0.3.150", "10.0.3.100")},
      {repair, reversed("10.0.3.150,10.0.3.100", "10.0.3.150", "10.0.3.100")},
      {vswitch("create_vswitch", "br2", "10.0.3.200", k24, "10.0.3.201,10.0.3.254"),
       overlaps("10.0.3.200", "10.0.3.0/24", "10.0.3.1/24", "br1")},
      {vswitch("create_vswitch", "br2", "10.0.0.1", "255.255.0.0", "10.0.0.2,10.0.0.254"),
       overlaps("10.0.0.1", "10.0.0.0/16", "10.0.3.1/24", "br1")},
      {vswitch("create_vswitch", "br5", "172.17.9.1", k24, "172.17.9.2,172.17.9.254"),
       overlaps("172.17.9.1", "172.17.9.0/24", "172.17.1.5/16", "eth1")},
      {vswitch("create_vswitch", "br5", "192.168.10.129", "255.255.255.128",
               "192.168.10.130,192.168.10.254"),
       overlaps("192.168.10.129", "192.168.10.128/25", "192.168.10.23/24", "eth0")},
      {vswitch("update_vswitch", "br1", "172.17.50.1", k24, "172.17.50.2,172.17.50.254"),
       overlaps("172.17.50.1", "172.17.50.0/24", "172.17.1.5/16", "eth1")},
      {{"-act", "create_physical_bridge", "-ifname", "eth2", "-bridge", "br9"},
       bonded("eth2"),
       {"Get_ethernet_config_wrapper"}},
      {{"-act", "create_physical_bridge", "-ifname", "eth3", "-bridge", "br9"},
       bonded("eth3"),
       {"Get_ethernet_config_wrapper"}},
  };
  expectRefused(kHost, cases);
}

// What the checks above let through works as before: the switch's own subnet on update, a
// neighbouring subnet, a range of one address, a port that is in no bond.
TEST(ContradictorySettings, SoundSettingsStillWork) {
  auto vswitch = [](const std::string& act, const std::string& bridge, const std::string& addr,
                    const std::string& range) {
    return Lines{"-act", act,     "-bridge",       bridge,       "-addr",
                 addr,   "-mask", "255.255.255.0", "-dhcprange", range};
  };
  const Lines commands = {
      netweaveRun(vswitch("update_vswitch", "br1", "10.0.3.7", "10.0.3.8,10.0.3.254")),
      netweaveRun(vswitch("create_vswitch", "br2", "10.0.4.1", "10.0.4.2,10.0.4.254")),
      netweaveRun({"-act", "create_dhcpd", "-bridge", "br2", "-addr", "10.0.4.1", "-mask",
                   "255.255.255.0", "-dhcprange", "10.0.4.100,10.0.4.100", "-dnsservers",
                   "10.0.4.1"}),
      netweaveRun({"-act", "create_physical_bridge", "-ifname", "eth1", "-bridge", "br9"}),
  };
  auto runs = RunEach(kHost, commands);
  ASSERT_EQ(runs.size(), commands.size());
  const std::string done[] = {
      "successfully updated vswitch: br1", "successfully created vswitch: br2",
      "successfully created DHCP service for br2", "successfully created physical bridge: br9"};
  // A change of each part of the host state that the refusals above are judged on: addresses,
  // NAT rules, running DHCP daemons and interfaces.
  const std::string shows[] = {"== addresses\n- br1 10.0.3.1/24\n+ br1 10.0.3.7/24\n",
                               "== nat\n+ -A POSTROUTING -s 10.0.4.0/24 ! -o br2 -j MASQUERADE\n",
                               "== dhcp daemons\n+ /var/run/dhcpd_br2.pid ",
                               "== interfaces\n+ br9\n"};
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(runs[i].status, 0) << commands[i] << "\n" << runs[i].log;
    EXPECT_TRUE(contains(runs[i].Messages(), "[netweave]" + done[i])) << commands[i];
    EXPECT_NE(runs[i].after.find(shows[i]), std::string::npos) << commands[i] << runs[i].after;
  }
}

// The update that used to remove the NAT rule and store the bad mask before it failed, leaving a
// switch that could neither be updated nor deleted.
TEST(BadValues, ARefusedUpdateLeavesTheSwitchUpdatableAndDeletable) {
  Lines bad = kCreateBr1, good = kCreateBr1;
  bad[1] = good[1] = "update_vswitch";
  bad[5] = good[5] = "10.0.4.1";
  bad[7] = "255.0.255.0";
  bad[9] = good[9] = "10.0.4.2,10.0.4.254";
  const std::string show =
      "; s=$?; ip -o -4 addr show br1 | awk '{print $4}'; iptables -t nat -S POSTROUTING | "
      "grep MASQUERADE; grep -c '^1:10\\.0\\.' /etc/config/ipsec.conf; exit $s";
  auto runs = RunEach(netweave(kCreateBr1),
                      {netweaveRun(bad) + show, netweaveRun(good) + show,
                       netweaveRun({"-act", "delete_vswitch", "-bridge", "br1"}) + show});
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].status, 1);
  EXPECT_EQ(hostCalls(runs[0]), Lines{});
  EXPECT_EQ(runs[0].out, "10.0.3.1/24\n-A POSTROUTING -s 10.0.3.0/24 ! -o br1 -j MASQUERADE\n1\n");

  EXPECT_EQ(runs[1].status, 0) << runs[1].log;
  EXPECT_EQ(runs[1].out, "10.0.4.1/24\n-A POSTROUTING -s 10.0.4.0/24 ! -o br1 -j MASQUERADE\n1\n");
  EXPECT_TRUE(contains(runs[1].Messages(), "[netweave]successfully updated vswitch: br1"));

  EXPECT_EQ(runs[2].status, 0) << runs[2].log;
  EXPECT_EQ(runs[2].out, "0\n");
  EXPECT_TRUE(contains(runs[2].Messages(), "[netweave]successfully deleted vswitch: br1"));
}

}  // namespace
