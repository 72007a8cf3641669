// What the value checks take and refuse at their edges; the messages of each refusal are checked
// end to end, through the real binary.
#include "netweave/libnetweave/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace libnetweave {
namespace {

// A passing name makes the check return nothing, so EXPECT_FALSE means the name is accepted.
// "abcdefghijklmno" is exactly 15 bytes, and dots, commas, dashes after the first byte and UTF-8
// bytes are all allowed.
TEST(ValueChecks, InterfaceNames) {
  for (std::string name : {"br1", "a", "abcdefghijklmno", "eth0.100", "br-x", "x-", "br_1",
                           "br\xc3\xbc", "br.", "br,1"}) {
    EXPECT_FALSE(checkIfName("-bridge", name)) << name;
  }
  for (const std::string& name :
       std::vector<std::string>{"", "abcdefghijklmnop", "-x", "-", ".", "..", "a/b", "a:b", "a b",
                                "a\tb", "a\nb", std::string("a\0b", 3), "a\x7f", "\x1b"}) {
    EXPECT_TRUE(checkIfName("-bridge", name)) << name;
  }
}

TEST(ValueChecks, AddressesMasksAndLists) {
  // The lowest and highest addresses both pass.
  for (const char* addr : {"0.0.0.0", "10.0.3.1", "255.255.255.255"}) {
    EXPECT_FALSE(checkAddress("-addr", addr)) << addr;
  }
  // A leading zero, a surrounding space, a prefix suffix and IPv6 forms, including the IPv4-mapped
  // one, are all refused.
  for (const char* addr : {"", "10.0.3", "10.0.3.1.5", "010.0.3.1", "10.0.3.256", " 10.0.3.1",
                           "10.0.3.1/24", "fd00::1", "::ffff:10.0.3.1"}) {
    EXPECT_TRUE(checkAddress("-addr", addr)) << addr;
  }
  for (const char* mask : {"128.0.0.0", "255.255.255.0", "255.255.255.254", "255.255.255.255"}) {
    EXPECT_FALSE(checkMask("-mask", mask)) << mask;
  }
  for (const char* mask : {"0.0.0.0", "255.0.255.0", "255.255.255.253", "24", "",
                           "ffff:ffff::", "::ffff:255.255.255.0", "255.255.255.0 "}) {
    EXPECT_TRUE(checkMask("-mask", mask)) << mask;
  }
  // 0.0.0.0 stays a DNS server's "none", and more than two servers are taken.
  for (const char* list : {"10.0.3.1", "8.8.8.8,0.0.0.0", "1.1.1.1,2.2.2.2,3.3.3.3"}) {
    EXPECT_FALSE(checkAddressList("-dnsservers", list)) << list;
  }
  // Each of these has a field that does not parse, whether empty, padded with a space or not an
  // address at all.
  for (const char* list : {"", ",", "8.8.8.8,", ",8.8.8.8", "8.8.8.8, 1.1.1.1", "a,b"}) {
    EXPECT_TRUE(checkAddressList("-dnsservers", list)) << list;
  }
}

TEST(ValueChecks, TheRefusalNamesTheFlagAndQuotesTheValue) {
  // The newline in the value shows up as \n in the message, both in the quoted whole value and in
  // the quoted field.
  auto refused = checkAddressList("-dhcprange", "10.0.3.2,b\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text,
            "Invalid -dhcprange \"10.0.3.2,b\\n\": \"b\\n\" is not a dotted IPv4 address!");
}

TEST(SettingChecks, TheLeaseRangeLiesInTheSwitchSubnetInOrder) {
  for (const char* range : {"10.0.3.2,10.0.3.254", "10.0.3.0,10.0.3.255", "10.0.3.9,10.0.3.9",
                            "10.0.3.100", "10.0.3.2,10.0.3.254,10.0.3.7"}) {
    EXPECT_FALSE(checkRange("10.0.3.1", "255.255.255.0", range)) << range;
  }
  EXPECT_FALSE(checkRange("172.17.200.1", "255.255.0.0", "172.17.0.10,172.17.255.1"));
  const std::pair<const char*, const char*> refused[] = {
      {"10.0.4.2,10.0.4.254",
       "\"10.0.4.2\" lies outside 10.0.3.0/24, the subnet of -addr and -mask"},
      {"10.0.3.2,10.0.4.1", "\"10.0.4.1\" lies outside 10.0.3.0/24, the subnet of -addr and -mask"},
      {"10.0.2.255,10.0.3.9",
       "\"10.0.2.255\" lies outside 10.0.3.0/24, the subnet of -addr and -mask"},
      {"10.0.3.254,10.0.3.2", "the start 10.0.3.254 comes after the end 10.0.3.2"},
      {"10.0.3.10,10.0.3.9", "the start 10.0.3.10 comes after the end 10.0.3.9"},
  };
  for (const auto& [range, why] : refused) {
    auto refusal = checkRange("10.0.3.1", "255.255.255.0", range);
    ASSERT_TRUE(refusal) << range;
    EXPECT_EQ(refusal->text, "Invalid -dhcprange \"" + std::string(range) + "\": " + why + "!");
  }
}

TEST(SettingChecks, ASwitchSubnetOverlapsNoOtherInterface) {
  // The "\\" in each line is a backslash followed by the continuation fields, as the one-line
  // output of ip shows them; only the first four words of each line matter.
  const std::vector<InterfaceSubnet> taken = interfaceSubnets(
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
      "3: eth1    inet 172.17.1.5/16 brd 172.17.255.255 scope global eth1\\       valid_lft\n"
      "7: br1    inet 10.0.3.1/24 brd 10.0.3.255 scope global br1\\       valid_lft forever\n");
  // The last pair repeats br1's own subnet and passes only because checkSubnetFree is given "br1"
  // as the bridge being updated.
  for (const auto& [addr, mask] : std::vector<std::pair<const char*, const char*>>{
           {"10.0.4.1", "255.255.255.0"},     // the next subnet
           {"10.0.2.1", "255.255.255.0"},     // the one before
           {"172.16.0.1", "255.255.0.0"},     // beside eth1's
           {"10.0.3.1", "255.255.255.0"}}) {  // br1's own, updating br1
    EXPECT_FALSE(checkSubnetFree("br1", addr, mask, taken)) << addr << "/" << mask;
  }
  const std::tuple<const char*, const char*, const char*, const char*> refused[] = {
      {"br2", "10.0.3.9", "255.255.255.0",
       "10.0.3.0/24 of -addr and -mask overlaps 10.0.3.1/24 of interface br1"},
      {"br2", "10.0.3.129", "255.255.255.128",
       "10.0.3.128/25 of -addr and -mask overlaps 10.0.3.1/24 of interface br1"},
      {"br2", "10.0.0.1", "255.255.0.0",
       "10.0.0.0/16 of -addr and -mask overlaps 10.0.3.1/24 of interface br1"},
      {"br5", "172.17.9.1", "255.255.255.0",
       "172.17.9.0/24 of -addr and -mask overlaps 172.17.1.5/16 of interface eth1"},
      {"br5", "127.1.0.1", "255.255.0.0",
       "127.1.0.0/16 of -addr and -mask overlaps 127.0.0.1/8 of interface lo"},
  };
  for (const auto& [bridge, addr, mask, why] : refused) {
    auto refusal = checkSubnetFree(bridge, addr, mask, taken);
    ASSERT_TRUE(refusal) << addr;
    EXPECT_EQ(refusal->text,
              "Invalid -addr \"" + std::string(addr) + "\": the subnet " + why + "!");
  }
}

TEST(SettingChecks, InterfaceSubnetsAreReadFromTheKernelsList) {
  auto found = interfaceSubnets(
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever\n"
      "4: eth0    inet 192.168.10.23/24 brd 192.168.10.255 scope global dynamic eth0\\ x\n"
      "4: eth0    inet 192.168.11.5/24 scope global secondary eth0:1\n"
      "9: tun0    inet 10.8.0.1 peer 10.8.0.2/32 scope global tun0\n"
      "garbage\n"
      "5: br9    inet6 fd00::1/64 scope global\n"
      "6: br7:    inet 300.1.1.1/24 scope global br7\n"
      "\n");
  // Each entry is flattened to "name address/prefix" so that the whole list can be compared in
  // order at once.
  std::vector<std::string> seen;
  for (const InterfaceSubnet& s : found) {
    seen.push_back(s.ifname + " " + s.subnet.WithPrefix());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"lo 127.0.0.1/8", "eth0 192.168.10.23/24",
                                            "eth0 192.168.11.5/24", "tun0 10.8.0.1/32"}));
}

}  // namespace
}  // namespace libnetweave
