// The pure steps of the switch lifecycle: bridge names from `ip -o link` and the old address of a
// NAT rule. The lifecycle itself runs end to end
// in tests/netweave against the stand-in host.
#include "netweave/libnetweave/vswitch.h"

#include <gtest/gtest.h>

namespace libnetweave {
namespace {

TEST(VswitchTest, BridgeNamesFromIpOutput) {
  const std::string output =
      "4: br1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP mode DEFAULT "
      "group default qlen 1000\\    link/ether 02:42:ac:11:00:02 brd ff:ff:ff:ff:ff:ff\n"
      "9: docker0: <NO-CARRIER> mtu 1500\n"
      "garbage line\n"
      "only: two\n"
      "\n";
  EXPECT_EQ(bridgeNames(output), (std::vector<std::string>{"br1", "docker0"}));
  EXPECT_TRUE(bridgeNames("").empty());
}

TEST(VswitchTest, RuleAddressKeepsTheHostPart) {
  struct Case {
    const char* source;
    const char* addr;
    const char* mask;
    const char* network;
    const char* bits;
  };
  for (const Case& c : {Case{"10.0.3.1/24", "10.0.3.1", "255.255.255.0", "10.0.3.0", "24"},
                        Case{"172.16.5.9/12", "172.16.5.9", "255.240.0.0", "172.16.0.0", "12"},
                        Case{"10.0.0.1/32", "10.0.0.1", "255.255.255.255", "10.0.0.1", "32"},
                        Case{"10.0.0.1/0", "10.0.0.1", "0.0.0.0", "0.0.0.0", "0"}}) {
    auto got = ruleAddress(c.source);
    ASSERT_TRUE(got) << c.source;
    EXPECT_EQ(got->addr, c.addr);
    EXPECT_EQ(got->mask, c.mask);
    EXPECT_EQ(got->maskBits, c.bits);
    EXPECT_EQ(got->ipsec.Prefix(), "1:" + std::string(c.network) + ":" + c.mask + ":0:");
  }
  // An IPv6 source has no IPv4 mask: the helpers give it the empty text.
  auto v6 = ruleAddress("fd00::1/64");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->addr, "fd00::1");
  EXPECT_EQ(v6->mask, "");
  EXPECT_EQ(v6->maskBits, "0");
  EXPECT_EQ(v6->ipsec.Prefix(), "1:::::0:");
  auto bad = ruleAddress("10.0.3.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid CIDR address: 10.0.3.1");
}

}  // namespace
}  // namespace libnetweave
