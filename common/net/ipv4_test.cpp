/*
 * Tests the strict dotted parser with round trips and malformed forms, the prefix-length parser
 * and mask conversions in both directions, subnet ranges and formatting, and overlap in both
 * argument orders.
 */
#include "common/net/ipv4.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(Ipv4, ParsesOnlyTheStrictDottedForm) {
  const std::pair<const char*, uint32_t> good[] = {
      {"0.0.0.0", 0},
      {"10.0.3.1", 0x0a000301},
      {"255.255.255.255", 0xffffffff},
      {"192.168.100.200", 0xc0a864c8},
  };
  // Each good text must also be exactly what FormatIpv4 prints, so these cases carry no leading
  // zeros.
  for (const auto& [text, addr] : good) {
    EXPECT_EQ(ParseIpv4(text), addr) << text;
    EXPECT_EQ(FormatIpv4(addr), text);
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.", ".1.2.3.4", "1.2.3.4.5", "1..2.3", "256.0.0.0",
                          "1.2.3.1000", "01.2.3.4", "1.2.3.00", "1.2.3.-4", "+1.2.3.4", " 1.2.3.4",
                          "1.2.3.4 ", "1.2.3.4/8", "0x1.2.3.4", "::ffff:1.2.3.4", "1.2.3.a"}) {
    EXPECT_EQ(ParseIpv4(bad), std::nullopt) << bad;
  }
}

TEST(Ipv4, PrefixLengthsAndMasks) {
  EXPECT_EQ(ParsePrefixLength("0", 32), 0);
  EXPECT_EQ(ParsePrefixLength("32", 32), 32);
  EXPECT_EQ(ParsePrefixLength("128", 128), 128);
  for (const char* bad : {"", "33", "08", "00", "-1", "+1", "1 ", "0128", "a"}) {
    EXPECT_EQ(ParsePrefixLength(bad, 32), std::nullopt) << bad;
  }
  EXPECT_EQ(PrefixMask(0), 0u);
  EXPECT_EQ(PrefixMask(1), 0x80000000u);
  EXPECT_EQ(PrefixMask(24), 0xffffff00u);
  EXPECT_EQ(PrefixMask(32), 0xffffffffu);
  // Every prefix length from 0 to 32 must survive a round trip through its mask.
  for (int bits = 0; bits <= 32; ++bits) EXPECT_EQ(MaskPrefix(PrefixMask(bits)), bits);
  // 0x7fffffff and 1 have no leading one bit, so MaskPrefix counts 0 and compares them against
  // PrefixMask(0), which is 0.
  for (uint32_t bad : {0xff00ff00u, 0x7fffffffu, 0xfffffffdu, 1u}) {
    EXPECT_EQ(MaskPrefix(bad), std::nullopt) << std::hex << bad;
  }
}

TEST(Ipv4, SubnetsKeepTheAddressAndKnowTheirRange) {
  auto s = ParseIpv4Subnet("10.0.3.7/24");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->addr, 0x0a000307u);
  EXPECT_EQ(s->Network(), 0x0a000300u);
  EXPECT_EQ(s->Last(), 0x0a0003ffu);
  EXPECT_EQ(s->Text(), "10.0.3.0/24");
  EXPECT_EQ(s->WithPrefix(), "10.0.3.7/24");
  EXPECT_TRUE(s->Contains(0x0a000300u));
  EXPECT_TRUE(s->Contains(0x0a0003ffu));
  EXPECT_FALSE(s->Contains(0x0a000400u));
  // With /0 the mask is 0, so Last is 0 | ~0, the whole address space.
  EXPECT_EQ(ParseIpv4Subnet("1.2.3.4/0")->Last(), 0xffffffffu);
  EXPECT_EQ(ParseIpv4Subnet("1.2.3.4/32")->Text(), "1.2.3.4/32");
  for (const char* bad : {"10.0.3.0", "10.0.3.0/", "10.0.3.0/33", "10.0.3.0/08", "/24", "10.0.3/24",
                          "10.0.3.0/24/1", "fd00::/8"}) {
    EXPECT_EQ(ParseIpv4Subnet(bad), std::nullopt) << bad;
  }
}

TEST(Ipv4, SubnetsOverlapWhenTheyShareAnAddress) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"10.0.3.0/24", "10.0.3.128/25", true},  // one inside the other, both ways round
      {"10.0.3.128/25", "10.0.3.0/24", true},
      {"10.0.3.1/24", "10.0.3.200/24", true},  // same subnet written with other hosts
      {"10.0.3.0/24", "10.0.4.0/24", false},   // neighbours
      {"10.0.0.0/23", "10.0.1.255/32", true},  // the last address
      {"10.0.0.0/23", "10.0.2.0/32", false},   // the one after
      {"0.0.0.0/0", "203.0.113.9/32", true},
      {"172.17.1.5/16", "172.16.255.0/24", false},
  };
  for (const auto& [a, b, overlap] : cases) {
    EXPECT_EQ(ParseIpv4Subnet(a)->Overlaps(*ParseIpv4Subnet(b)), overlap) << a << " " << b;
  }
}

}  // namespace
}  // namespace net
