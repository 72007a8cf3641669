// The pure steps of the DHCP service, the physical bridge and the repair: the settings sent for a
// switch, the port address taken from a DHCP port's status, the members a physical bridge takes
// over, and how the repair counts DHCP daemons. The host side runs end to end in tests/netweave.
#include <gtest/gtest.h>

#include <string>

#include "common/json/json.h"
#include "netweave/libnetweave/dhcp.h"
#include "netweave/libnetweave/phybridge.h"
#include "netweave/libnetweave/repair.h"

namespace libnetweave {
namespace {

// The refusal cases below expect Message() to return this prefix followed by the text the code
// gave its NetweaveError.
const std::string kFailed = "Cannot configure network by netweave: ";

// The range flag has three fields, and only the first two are expected as start and end. The
// flag's address comes back as the last field, and "enable" and "43200" are expected as fixed
// values whatever the flags say.
TEST(DhcpSettings, TakesTheRangeAndTheFirstTwoDnsServers) {
  struct Case {
    const char* dns;
    const char* primary;
    const char* secondary;
  };
  for (const Case& c : {Case{"10.0.3.1", "10.0.3.1", ""}, Case{"10.0.3.1,0.0.0.0", "10.0.3.1", ""},
                        Case{"8.8.8.8,1.1.1.1,10.0.3.1", "8.8.8.8", "1.1.1.1"}}) {
    // kDhcpTakes selects which flags parseSettings checks; the bridge and address flags are among
    // the ones it uses here.
    auto settings = parseSettings(Flags{.bridge = "br1",
                                        .addr = "10.0.3.1",
                                        .mask = "255.255.255.0",
                                        .dhcprange = "10.0.3.2,10.0.3.254,10.0.3.9",
                                        .dnsservers = c.dns},
                                  kDhcpTakes);
    ASSERT_TRUE(settings) << c.dns;
    // The order of the fields follows the order in which halden::DHCPConf is built.
    halden::DHCPConf expected{"br1",   "10.0.3.2", "10.0.3.254", "255.255.255.0", "enable",
                              "43200", c.primary,  c.secondary,  "10.0.3.1"};
    EXPECT_EQ(dhcpSettings(*settings), expected) << c.dns;
  }
}

TEST(TakeCurrentAddress, CopiesTheFirstAddressAndTheGateway) {
  json::Object port = {{"ip", ""}, {"ip4_type", "DHCP"}, {"mtu", 1500}};
  auto taken = takeCurrentAddress(
      port,
      R"({"IPv4":[{"ip":"192.168.10.23","netmask":"255.255.255.0"},{"ip":"10.1.1.1"}],)"
      R"("default_gateway":"192.168.10.1"})",
      "eth0");
  ASSERT_TRUE(taken) << taken.error().Message();
  json::Object expected = {{"ip", "192.168.10.23"},
                           {"ip4_type", "DHCP"},
                           {"mtu", 1500},
                           {"subnet_mask", "255.255.255.0"},
                           {"default_gateway", "192.168.10.1"}};
  EXPECT_EQ(json::Value(port), json::Value(expected));

  // Members the status leaves out become null rather than keeping the port's stored values.
  json::Object bare = {{"ip", "1.2.3.4"}, {"subnet_mask", "255.0.0.0"}};
  // An empty entry with no gateway still passes the checks, so all three members are written as
  // null.
  ASSERT_TRUE(takeCurrentAddress(bare, R"({"IPv4":[{}]})", "eth0"));
  EXPECT_EQ(json::Value(bare),
            json::Value(json::Object{
                {"ip", nullptr}, {"subnet_mask", nullptr}, {"default_gateway", nullptr}}));
}

// Each refusal must leave the port exactly as it was, which shows that nothing is written before
// every check has passed.
TEST(TakeCurrentAddress, RefusesAStatusWithoutAnAddressAndLeavesThePort) {
  struct Case {
    const char* status;
    std::string message;
  };
  const std::string noList = "Invalid status of interface eth0: no IPv4 list!";
  // Only an empty list has a message of its own. A missing, null or object IPv4 member, a
  // non-object top level and text that does not decode all get the same "no IPv4 list" refusal.
  const Case cases[] = {
      {R"({"IPv4":[]})", "No IPv4 settings for interface eth0!"},
      {R"({"ifname":"eth0"})", noList},
      {R"({"IPv4":null})", noList},
      {R"({"IPv4":{"ip":"1.2.3.4"}})", noList},
      {R"([1])", noList},
      {"not json", noList},
      {R"({"IPv4":["1.2.3.4"]})", "Invalid status of interface eth0: an IPv4 entry is no object!"},
  };
  for (const Case& c : cases) {
    json::Object port = {{"ip", "1.2.3.4"}};
    auto failed = takeCurrentAddress(port, c.status, "eth0");
    ASSERT_FALSE(failed) << c.status;
    EXPECT_EQ(failed.error().Message(), kFailed + c.message) << c.status;
    EXPECT_EQ(json::Value(port), json::Value(json::Object{{"ip", "1.2.3.4"}})) << c.status;
  }
}

// The stale ip is overwritten and ip6_type is forced to DISABLED. Members the port lacks
// (iptables_forward, domain_name_server_2) become null, and port members outside the copied set
// (mac, bonding_name) do not reach the bridge. The bridge's own ifname and mtu survive.
TEST(PhysicalBridge, CopiesEightMembersNullWhenAbsentAndNamesThePort) {
  json::Object bridge = {{"ifname", "br9"}, {"mtu", 1500}, {"ip", "stale"}, {"ip6_type", "AUTO"}};
  json::Object port = {{"ip", "172.17.1.5"},
                       {"ip4_type", "STATIC"},
                       {"subnet_mask", "255.255.0.0"},
                       {"default_gateway", "172.17.0.1"},
                       {"domain_name_server_1", "9.9.9.9"},
                       {"domain_name_server_type", "MANUAL"},
                       {"mac", "not copied"},
                       {"bonding_name", "not copied"}};
  json::Object expected = {{"ifname", "br9"},
                           {"mtu", 1500},
                           {"ip", "172.17.1.5"},
                           {"ip4_type", "STATIC"},
                           {"subnet_mask", "255.255.0.0"},
                           {"default_gateway", "172.17.0.1"},
                           {"iptables_forward", nullptr},
                           {"domain_name_server_1", "9.9.9.9"},
                           {"domain_name_server_2", nullptr},
                           {"domain_name_server_type", "MANUAL"},
                           {"physical_nic", "eth1"},
                           {"number_of_physical_nic", 1},
                           {"ip6_type", "DISABLED"}};
  EXPECT_EQ(json::Value(physicalBridge(bridge, port, "eth1")), json::Value(expected));
}

// Expected to be true only when a single line remains once trailing line feeds are dropped. Text
// that is empty or only line feeds gives false, and so do two daemon lines. A leading line feed
// also gives false, because it adds an empty line in front of the daemon's line.
TEST(OneDaemon, CountsNonEmptyLinesAfterTrailingLineFeeds) {
  struct Case {
    const char* filtered;
    bool one;
  };
  for (const Case& c :
       {Case{"", false}, Case{"\n", false}, Case{"  42 root dnsmasq dhcpd_br1\n", true},
        Case{"  42 root dnsmasq dhcpd_br1\n\n\n", true}, Case{"  42 root dnsmasq dhcpd_br1", true},
        Case{"  42 dnsmasq dhcpd_br1\n  43 dnsmasq dhcpd_br1\n", false},
        Case{"\n  42 dnsmasq dhcpd_br1\n", false}}) {
    EXPECT_EQ(oneDaemon(c.filtered), c.one) << '"' << c.filtered << '"';
  }
}

}  // namespace
}  // namespace libnetweave
