// The DHCP service of a switch and the DNS service on its address, run for real in the sandbox:
// what the host library is sent (the journal), the dnsmasq it runs on the bridge, the DNS requests
// of the service shell, and a container on the switch that leases an address from the range.
#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"
#include "steps.h"

namespace {

using namespace nwsteps;
using nwtest::RunNetweave;
using nwtest::Sandbox;

// The server that create_dhcpd sends for br1 with one DNS server.
const std::string kServer =
    R"({"ifname":"br1","dhcp_ip_range_s":"10.0.3.100","dhcp_ip_range_e":"10.0.3.150",)"
    R"("dhcp_mask":"255.255.255.0","dhcp_status":"enable","max_lease_time":"43200",)"
    R"("DNS_primary":"10.0.3.1","DNS_secondary":"","option_routers":"10.0.3.1"})";

// The DHCP daemons of br1, listed without adding the listing to the journal under judgement.
const std::string kShowDaemons =
    "cp /var/log/hostsim/journal /var/run/journal; ps | grep '[d]hcpd_br1';"
    "cp /var/run/journal /var/log/hostsim/journal;";

TEST(SetDHCPd, CreateStoresTheServerAndDnsmasqServesTheRangeOnTheBridge) {
  Sandbox box;
  box.setup = netweave(kCreateBr1) + kForget;
  // The after-script prints three sections separated by "==": the br1 dhcpd listing, br1's
  // interface index, and the DNS service config. `sections` splits them in that order.
  box.after = kShowDaemons +
              "echo ==; cat /sys/class/net/br1/ifindex; echo ==;"
              "cat /etc/config/nm_dns.conf";
  auto run = RunNetweave(dhcpd("create", "10.0.3.1"), box);
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(run.out, "");

  Lines shown = sections(run.after);
  ASSERT_EQ(shown.size(), 3u) << run.after;
  // This drops the trailing newline of the index section. For example, "7\n" becomes "7", the
  // index expected as the second field of the Add_dhcpserver journal line.
  const std::string idx = shown[1].substr(0, shown[1].size() - 1);
  EXPECT_EQ(hostCalls(run), (Lines{"Get_dhcpserver_conf\t4096",
                                   "Add_dhcpserver\t" + idx + "\t" + kServer, kAddDns}));
  // One dnsmasq, bound to the bridge, serving the range with the switch as router.
  EXPECT_EQ(std::count(shown[0].begin(), shown[0].end(), '\n'), 1) << shown[0];
  // Each fragment ends with a space, or a newline for the last argument of the listed command
  // line, so a value that merely starts the same way does not match. For example, "--interface=br1
  // " does not match "--interface=br10".
  for (const char* part :
       {"--interface=br1 ", "--dhcp-range=10.0.3.100,10.0.3.150,255.255.255.0,43200 ",
        "--dhcp-option=option:router,10.0.3.1 ", "--dhcp-option=option:dns-server,10.0.3.1\n"}) {
    EXPECT_NE(shown[0].find(part), std::string::npos) << part << " in " << shown[0];
  }
  // The DNS service was asked for once, on the switch address.
  EXPECT_NE(shown[2].find("[10.0.3.1]\nservice = dns\nrequests = 1\n"), std::string::npos)
      << shown[2];
  // The log must show each library call's input and return code, the service shell's parameters
  // and empty output, and the success line, in this order.
  EXPECT_EQ(
      run.Messages(),
      (Lines{"[Get_dhcpserver_conf] return code=0x0",
             "[Add_dhcpserver] input=" + idx + ", " + kServer, "[Add_dhcpserver] return code=0x0",
             "[netweave][svcsh] parameters: -w 60 "
             "NetworkService.external_dev.add_dns_service ip=10.0.3.1",
             "[netweave][svcsh] output: ", "[netweave]successfully created DHCP service for br1"}));
}

TEST(SetDHCPd, SecondaryDnsAndTheDnsServiceFollowTheServerList) {
  struct Case {
    const char* dns;
    const char* primary;
    const char* secondary;
    long requests;  // fields equal to the switch address, each one DNS request
  };
  for (const Case& c : {Case{"10.0.3.1,10.0.3.1", "10.0.3.1", "10.0.3.1", 2},
                        Case{"8.8.8.8,0.0.0.0", "8.8.8.8", "", 0},
                        Case{"8.8.8.8,1.1.1.1,10.0.3.1", "8.8.8.8", "1.1.1.1", 1},
                        Case{"10.0.3.10,10.0.3.11", "10.0.3.10", "10.0.3.11", 0}}) {
    Sandbox box;
    box.setup = netweave(kCreateBr1) + kForget;
    auto run = RunNetweave(dhcpd("create", c.dns), box);
    ASSERT_EQ(run.status, 0) << c.dns << "\n" << run.log;
    auto added = callsOf(run, "Add_dhcpserver");
    ASSERT_EQ(added.size(), 1u) << c.dns;
    // A journal line is split on tabs into the call name, the bridge index and the JSON server, so
    // [2] is the server.
    json::Value server = decode(added[0][2]);
    EXPECT_EQ(*server.Find("DNS_primary"), json::Value(c.primary)) << c.dns;
    EXPECT_EQ(*server.Find("DNS_secondary"), json::Value(c.secondary)) << c.dns;
    EXPECT_EQ(countOf(hostCalls(run), kAddDns), c.requests) << c.dns;
    // The total is one read, one add and one call per expected DNS request. For example, the first
    // case expects 2 + 2 = 4.
    EXPECT_EQ(hostCalls(run).size(), 2u + c.requests) << c.dns << "\n" << run.journal;
  }
}

TEST(SetDHCPd, SecondCreateFailsAfterReadingTheServers) {
  Sandbox box;
  box.setup = netweave(kCreateBr1) + netweave(dhcpd("create", "10.0.3.1")) + kForget;
  box.after = kShowDaemons;
  auto run = RunNetweave(dhcpd("create", "10.0.3.1", "10.0.3.200,10.0.3.210"), box);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(hostCalls(run), (Lines{"Get_dhcpserver_conf\t4096"}));
  ASSERT_FALSE(run.Messages().empty());
  EXPECT_EQ(run.Messages().back(), "[netweave]create_dhcpd failed: " + kFailed +
                                       "The DHCP service for br1 already exists!");
  // The daemon started by the setup still serves the original 100-150 range.
  EXPECT_NE(run.after.find("--dhcp-range=10.0.3.100,10.0.3.150,"), std::string::npos) << run.after;
}

TEST(SetDHCPd, UpdateSendsTheOldSettingsDisabledThenTheNewOnes) {
  Sandbox box;
  box.setup = netweave(kCreateBr1) + netweave(dhcpd("create", "10.0.3.1,8.8.8.8")) + kForget;
  box.after = kShowDaemons;
  auto run = RunNetweave(dhcpd("update", "1.1.1.1", "10.0.3.200,10.0.3.210"), box);
  ASSERT_EQ(run.status, 0) << run.log;

  auto edits = callsOf(run, "Edit_dhcpserver");
  ASSERT_EQ(edits.size(), 2u) << run.journal;
  EXPECT_EQ(edits[0][2],
            R"({"ifname":"br1","dhcp_ip_range_s":"10.0.3.100","dhcp_ip_range_e":"10.0.3.150",)"
            R"("dhcp_mask":"255.255.255.0","dhcp_status":"disable","max_lease_time":"43200",)"
            R"("DNS_primary":"10.0.3.1","DNS_secondary":"8.8.8.8","option_routers":"10.0.3.1"})");
  EXPECT_EQ(edits[1][2],
            R"({"ifname":"br1","dhcp_ip_range_s":"10.0.3.200","dhcp_ip_range_e":"10.0.3.210",)"
            R"("dhcp_mask":"255.255.255.0","dhcp_status":"enable","max_lease_time":"43200",)"
            R"("DNS_primary":"1.1.1.1","DNS_secondary":"","option_routers":"10.0.3.1"})");
  EXPECT_EQ(hostCalls(run).size(), 3u) << "no DNS request without the switch among the servers";
  EXPECT_EQ(run.Messages().back(), "[netweave]successfully updated DHCP service for br1");
  // The daemon now serves the new range only.
  EXPECT_EQ(std::count(run.after.begin(), run.after.end(), '\n'), 1) << run.after;
  EXPECT_NE(run.after.find("--dhcp-range=10.0.3.200,10.0.3.210,"), std::string::npos) << run.after;
}

// Each case expects status 1, only the listed host calls, and no br1 daemon. Only the update case
// reads the server list before refusing.
TEST(SetDHCPd, RefusalsComeBeforeAnyChange) {
  struct Case {
    const char* name;
    std::string setup;
    Lines args;
    std::string message;
    Lines calls;
  };
  const Case cases[] = {
      {"no switch",
       "",
       dhcpd("create", "10.0.3.1", "10.0.3.100,10.0.3.150", "br5"),
       "create_dhcpd failed: " + kFailed + "Vswitch br5 does not exist!",
       {}},
      {"range without an end",
       netweave(kCreateBr1) + kForget,
       dhcpd("create", "10.0.3.1", "10.0.3.100"),
       "create_dhcpd failed: " + kFailed +
           "Invalid dhcp range \"10.0.3.100\": no range end after a comma!",
       {}},
      {"update without a server",
       netweave(kCreateBr1) + kForget,
       dhcpd("update", "10.0.3.1"),
       "update_dhcpd failed: " + kFailed + "The DHCP service for br1 does not exist!",
       {"Get_dhcpserver_conf\t4096"}},
  };
  // RunCases returns the runs in the order of `cases`, so `runs[i]` belongs to `cases[i]`.
  auto runs = nwtest::RunCases(cases, [&](const Case& c) {
    Sandbox box;
    box.setup = c.setup;
    box.after = kShowDaemons;
    return nwtest::NetweaveJob(c.args, box);
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const nwtest::SandboxRun& run = runs[i];
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(hostCalls(run), c.calls) << c.name;
    ASSERT_FALSE(run.Messages().empty()) << c.name;
    EXPECT_EQ(run.Messages().back(), "[netweave]" + c.message) << c.name;
    // Empty output from kShowDaemons means no dhcpd for br1 was started.
    EXPECT_EQ(run.after, "") << c.name;
  }
}

// The probe's missing bridge fails with no host calls. The present bridge reads the server list
// once before the operation is refused, so the existence test comes first.
TEST(SetDHCPd, AnUnknownActionFailsAfterTheExistenceTest) {
  auto probe = [](const std::string& bridge) {
    Sandbox box;
    box.setup = netweave(kCreateBr1) + kForget;
    return nwtest::RunProgram({NWTEST_SETDHCPD_PROBE, bridge, "10.0.3.1", "255.255.255.0",
                               "10.0.3.100,10.0.3.150", "10.0.3.1", "disable"},
                              box);
  };
  auto missing = probe("br5");
  EXPECT_EQ(missing.status, 1);
  // The probe writes the failure text to stdout, followed by a newline.
  EXPECT_EQ(missing.out, kFailed + "Vswitch br5 does not exist!\n");
  EXPECT_EQ(hostCalls(missing), Lines{});

  auto present = probe("br1");
  EXPECT_EQ(present.status, 1);
  EXPECT_EQ(present.out, kFailed + "Not supported operation!\n");
  EXPECT_EQ(hostCalls(present), (Lines{"Get_dhcpserver_conf\t4096"}));
}

// The proof that a switch works for containers: a network namespace on the bridge, joined by a
// veth pair, leases an address from the range with the switch as its router and DNS server.
TEST(ContainerLease, AClientOnTheSwitchLeasesFromTheRangeWithTheSwitchAsRouter) {
  Sandbox box;
  box.setup = netweave(kCreateBr1) + kForget;
  // The lease script prints the offered address, mask, router and DNS only on udhcpc's "bound"
  // event. With -n, -q, -t 5 and -T 1, udhcpc makes at most five one-second attempts, exits after
  // a lease, and fails instead of backgrounding. The last section is the address field of
  // dnsmasq's lease file.
  box.after = R"(printf '#!/bin/sh\n[ "$1" = bound ] && echo "$ip $subnet $router $dns"\nexit 0\n' \
                   >/var/run/lease.sh
chmod +x /var/run/lease.sh
ip netns add c1
ip link add veth0 type veth peer name veth1
ip link set veth1 netns c1
ip link set veth0 master br1 up
ip netns exec c1 ip link set veth1 up
ip netns exec c1 busybox udhcpc -i veth1 -n -q -t 5 -T 1 -s /var/run/lease.sh 2>/dev/null
echo ==; cut -d' ' -f3 /var/run/dhcpd_br1.leases)";
  auto run = RunNetweave(dhcpd("create", "10.0.3.1"), box);
  ASSERT_EQ(run.status, 0) << run.log;
  Lines shown = sections(run.after);
  ASSERT_EQ(shown.size(), 2u) << run.after;
  std::string lease = shown[0];
  ASSERT_TRUE(lease.starts_with("10.0.3.")) << run.after;
  const std::string ip = lease.substr(0, lease.find(' '));
  int host = std::stoi(ip.substr(7));
  EXPECT_GE(host, 100) << ip;
  EXPECT_LE(host, 150) << ip;
  // What follows the address must be the mask, then the switch as router, then the switch as DNS
  // server.
  EXPECT_EQ(lease.substr(ip.size()), " 255.255.255.0 10.0.3.1 10.0.3.1\n");
  EXPECT_EQ(shown[1], ip + "\n") << "the server keeps the lease it gave";
}

TEST(PurgeDNSService, RemovesTheDnsServiceOfTheSwitchAddress) {
  Sandbox box;
  box.setup = netweave(kCreateBr1) + netweave(dhcpd("create", "10.0.3.1")) +
              "grep -q '^\\[10.0.3.1\\]' /etc/config/nm_dns.conf;" + kForget;
  // The config is printed before the index, so `idx` is the bare index only when the config is
  // left empty.
  box.after = "cat /etc/config/nm_dns.conf; cat /sys/class/net/br1/ifindex";
  auto run = RunNetweave({"-act", "purge_dns", "-bridge", "br1"}, box);
  ASSERT_EQ(run.status, 0) << run.log;
  const std::string idx = run.after.substr(0, run.after.size() - 1);
  // No "[" in the text taken as the index means the config printed nothing before it. For example,
  // an `after` of "8\n" gives the index "8".
  EXPECT_EQ(idx.find('['), std::string::npos) << "the section is gone: " << run.after;
  // The switch address is read from the bridge's stored config by index, then the DNS service for
  // that address is deleted.
  EXPECT_EQ(hostCalls(run),
            (Lines{"AUTO_Get_bridge_config_wrapper\t" + idx + "\t4096",
                   "svcsh\t-w\t60\tNetworkService.external_dev.del_dns_service\tip=10.0.3.1"}));
  EXPECT_EQ(
      run.Messages(),
      (Lines{"[netweave]purge dns service: br1", "[AUTO_Get_bridge_config_wrapper] input=" + idx,
             "[AUTO_Get_bridge_config_wrapper] return code=0x0",
             "[netweave][svcsh] parameters: -w 60 "
             "NetworkService.external_dev.del_dns_service ip=10.0.3.1",
             "[netweave][svcsh] output: ", "[netweave]purge dns service done: br1"}));
}

TEST(PurgeDNSService, EachFailureIsLoggedThenReported) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string setup;
    std::string bridge;
    std::string message;  // "%d" stands for the bridge's index
  };
  // This creates br1 and its stored config through netweave. The "no stored config" case instead
  // makes br7 with ip and no stored config.
  const std::string br1 = netweave(kCreateBr1) + kForget;
  const Case cases[] = {
      {"no switch", {}, "", "br5", "virtual switch br5 does not exist!"},
      {"no stored config",
       {},
       "ip link add br7 type bridge;",
       "br7",
       "Failed to get config of br7 (idx: %d)"},
      {"config without an address",
       {"--fail", R"(AUTO_Get_bridge_config_wrapper=print={"ifname":"br1","ip":7})"},
       br1,
       "br1",
       "The config of br1 has no IPv4 address!"},
      {"service shell fails",
       {"--fail", "svcsh.NetworkService.external_dev.del_dns_service=exit=1"},
       br1,
       "br1",
       "Failed to delete dns service: br1"},
  };
  auto runs = nwtest::RunCases(cases, [&](const Case& c) {
    Sandbox box;
    box.options = c.options;
    box.setup = c.setup;
    // The after-script prints the bridge's index, or nothing when the bridge does not exist.
    box.after = "cat /sys/class/net/" + c.bridge + "/ifindex 2>/dev/null";
    return nwtest::NetweaveJob({"-act", "purge_dns", "-bridge", c.bridge}, box);
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const nwtest::SandboxRun& run = runs[i];
    EXPECT_EQ(run.status, 1) << c.name;
    std::string message = c.message;
    // For example, an `after` of "12\n" turns "(idx: %d)" into "(idx: 12)".
    if (auto at = message.find("%d"); at != std::string::npos) {
      message.replace(at, 2, run.after.substr(0, run.after.size() - 1));
    }
    auto lines = run.LogLines();
    // The log must hold at least the opening line, the error-level detail and the info-level
    // failure summary.
    ASSERT_GE(lines.size(), 3u) << c.name << "\n" << run.log;
    EXPECT_EQ(lines.front().msg, "[netweave]purge dns service: " + c.bridge) << c.name;
    // The second-to-last line carries the detail at error level. The last line repeats it at info
    // level after the kFailed prefix.
    EXPECT_EQ(lines[lines.size() - 2].level, "error") << c.name;
    EXPECT_EQ(lines[lines.size() - 2].msg, "[netweave]" + message) << c.name;
    EXPECT_EQ(lines.back().level, "info") << c.name;
    EXPECT_EQ(lines.back().msg, "[netweave]purge_dns failed: " + kFailed + message) << c.name;
    // Only the case that fails in the service shell may call it. Every other failure must stop
    // before any svcsh call.
    if (std::string(c.name) != "service shell fails") {
      EXPECT_EQ(callsOf(run, "svcsh").size(), 0u) << c.name;
    }
  }
}

}  // namespace
