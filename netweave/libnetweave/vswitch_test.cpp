// The pure steps of the switch lifecycle: gateway, bridge names from `ip -o link`, the old
// address of a NAT rule, and the CIDR parsing under them. The lifecycle itself runs end to end
// in tests/netweave against the stand-in host.
#include "netweave/libnetweave/vswitch.h"

#include <gtest/gtest.h>

#include "netweave/libnetweave/cidr.h"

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
  };
  for (const Case& c : {Case{"10.0.3.1/24", "10.0.3.1", "255.255.255.0", "10.0.3.0"},
                        Case{"172.16.5.9/12", "172.16.5.9", "255.240.0.0", "172.16.0.0"},
                        Case{"10.0.0.1/32", "10.0.0.1", "255.255.255.255", "10.0.0.1"},
                        Case{"10.0.0.1/0", "10.0.0.1", "0.0.0.0", "0.0.0.0"}}) {
    auto got = ruleAddress(c.source);
    ASSERT_TRUE(got) << c.source;
    EXPECT_EQ(got->addr, c.addr);
    EXPECT_EQ(got->mask, c.mask);
    EXPECT_EQ(got->ipsec.Prefix(), "1:" + std::string(c.network) + ":" + c.mask + ":0:");
  }
  // An IPv6 source has no IPv4 mask: the helpers give it the empty text.
  auto v6 = ruleAddress("fd00::1/64");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->addr, "fd00::1");
  EXPECT_EQ(v6->mask, "");
  EXPECT_EQ(v6->ipsec.Prefix(), "1:::::0:");
  auto bad = ruleAddress("10.0.3.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid CIDR address: 10.0.3.1");
}

TEST(CidrTest, ParsesStrictly) {
  auto cidr = ParseCidr("192.168.7.130/25");
  ASSERT_TRUE(cidr);
  EXPECT_EQ(cidr->AddressText(), "192.168.7.130");
  EXPECT_EQ(cidr->NetworkText(), "192.168.7.128");
  EXPECT_EQ(cidr->MaskHex(), "ffffff80");
  auto v6 = ParseCidr("FD00:0:0:0::0001/64");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->AddressText(), "fd00::1");
  EXPECT_EQ(v6->NetworkText(), "fd00::");
  EXPECT_EQ(v6->MaskHex(), "ffffffffffffffff0000000000000000");
  ASSERT_TRUE(ParseCidr("fd00::1/0"));
  EXPECT_EQ(ParseCidr("2001:db8::7:1/125")->NetworkText(), "2001:db8::7:0");
  EXPECT_EQ(ParseCidr("::ffff:10.0.3.1/120")->MaskHex(), "ffffffffffffffffffffffffffffff00");
  for (const char* bad :
       {"", "/24", "10.0.3.1/", "10.0.3.1/33", "10.0.3.1/-1", "10.0.3.1/+8", "10.0.3/24",
        "10.0.3.1.5/24", "10.0.3.256/24", "10.0.03.1/24", "10.0.3.1/024", " 10.0.3.1/24",
        "10..3.1/24", "::1/129", "::1/064", "fe80::1%eth0/64", "1:2:3/64", "fd00::1", ":/8"}) {
    EXPECT_FALSE(ParseCidr(bad)) << bad;
  }
}

}  // namespace
}  // namespace libnetweave
