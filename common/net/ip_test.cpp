/*
 * Checks that ParseIp accepts both families and prints each in its shown and group-only forms with
 * the right IPv4 view, and that ParseCidr refuses every malformed prefix, address or separator.
 */
#include "common/net/ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace net {
namespace {

TEST(IpTest, AddressesOfEitherFamilyAndTheirIpv4Form) {
  struct Case {
    std::string text;
    std::string shown;
    std::optional<uint32_t> v4;
    std::string groups;  // GroupsText()
  };
  for (const Case& c :
       {Case{"10.0.3.1", "10.0.3.1", 0x0a000301, "10.0.3.1"},
        Case{"::ffff:255.255.240.0", "::ffff:255.255.240.0", 0xfffff000, "::ffff:ffff:f000"},
        Case{"::10.0.3.1", "::10.0.3.1", std::nullopt, "::a00:301"},
        Case{"::0.0.3.1", "::301", std::nullopt, "::301"},
        Case{"FD00:0:0:0::0001", "fd00::1", std::nullopt, "fd00::1"},
        Case{"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", std::nullopt, "1::2:0:0:3:4"},
        Case{"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", std::nullopt, "1:0:2:3:4:5:6:7"},
        Case{"ffff:ffff::", "ffff:ffff::", std::nullopt, "ffff:ffff::"}}) {
    auto ip = ParseIp(c.text);
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(ip->Text(), c.shown);
    EXPECT_EQ(ip->GroupsText(), c.groups);
    EXPECT_EQ(ip->Ipv4(), c.v4) << c.text;
  }
  // The embedded NUL case is built with an explicit length, since a string literal alone would end
  // before it.
  const std::vector<std::string> bad = {
      "", "10.0.3", "010.0.3.1", "fe80::1%eth0", "1:2:3", std::string("::1\0", 4)};
  for (const std::string& text : bad) {
    EXPECT_FALSE(ParseIp(text)) << text;
  }
}

TEST(IpTest, CidrParsesStrictly) {
  auto cidr = ParseCidr("192.168.7.130/25");
  ASSERT_TRUE(cidr);
  EXPECT_EQ(cidr->addr.Text(), "192.168.7.130");
  EXPECT_EQ(cidr->NetworkText(), "192.168.7.128");
  EXPECT_EQ(cidr->MaskHex(), "ffffff80");
  ASSERT_TRUE(cidr->AsIpv4());
  EXPECT_EQ(cidr->AsIpv4()->WithPrefix(), "192.168.7.130/25");
  auto v6 = ParseCidr("FD00:0:0:0::0001/64");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->addr.Text(), "fd00::1");
  EXPECT_EQ(v6->NetworkText(), "fd00::");
  EXPECT_EQ(v6->MaskHex(), "ffffffffffffffff0000000000000000");
  EXPECT_FALSE(v6->AsIpv4());
  ASSERT_TRUE(ParseCidr("fd00::1/0"));
  // /125 leaves 5 prefix bits in the last byte, mask 0xf8, so 0x01 becomes 0; the four middle zero
  // groups are compressed, the trailing single zero group is not.
  EXPECT_EQ(ParseCidr("2001:db8::7:1/125")->NetworkText(), "2001:db8::7:0");
  // An IPv4-mapped address stays IPv6 here, so its prefix may run to 128 and the mask has 32
  // digits.
  EXPECT_EQ(ParseCidr("::ffff:10.0.3.1/120")->MaskHex(), "ffffffffffffffffffffffffffffff00");
  for (const char* bad :
       {"", "/24", "10.0.3.1/", "10.0.3.1/33", "10.0.3.1/-1", "10.0.3.1/+8", "10.0.3/24",
        "10.0.3.1.5/24", "10.0.3.256/24", "10.0.03.1/24", "10.0.3.1/024", " 10.0.3.1/24",
        "10..3.1/24", "::1/129", "::1/064", "fe80::1%eth0/64", "1:2:3/64", "fd00::1", ":/8"}) {
    EXPECT_FALSE(ParseCidr(bad)) << bad;
  }
}

}  // namespace
}  // namespace net
