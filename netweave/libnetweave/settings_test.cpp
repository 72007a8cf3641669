// What the settings check takes and refuses at its edges, and in which order; the messages of
// each refusal are also checked end to end, through the real binary.
#include "netweave/libnetweave/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace libnetweave {
namespace {

// A switch needs the gateway as the second -dhcprange field and does not check -dnsservers.
const Takes kSwitch{.bridge = true, .subnet = true, .range = RangeUse::Gateway};
// A DHCP service needs a range end and also checks -dnsservers.
const Takes kDhcp{.bridge = true, .subnet = true, .range = RangeUse::RangeEnd, .dnsServers = true};

// A switch's flags that pass every check, for a case to change one of.
Flags switchFlags() {
  return Flags{.bridge = "br1",
               .addr = "10.0.3.1",
               .mask = "255.255.255.0",
               .dhcprange = "10.0.3.2,10.0.3.254",
               .dnsservers = "10.0.3.1"};
}

// The refusal's text, or "" when `flags` pass.
std::string refusal(const Flags& flags, const Takes& takes) {
  // Comparing with "" tells a pass from a refusal, and a failed expectation prints the refusal's
  // text.
  auto settings = parseSettings(flags, takes);
  return settings ? "" : settings.error().text;
}

TEST(ValueChecks, InterfaceNames) {
  // Passing names include a 15-byte name, UTF-8 bytes, a dash that is not first, and "." or ","
  // inside a name; each is tried as -bridge and as -ifname.
  for (std::string name : {"br1", "a", "abcdefghijklmno", "eth0.100", "br-x", "x-", "br_1",
                           "br\xc3\xbc", "br.", "br,1"}) {
    EXPECT_EQ(refusal(Flags{.bridge = name}, Takes{.bridge = true}), "") << name;
    EXPECT_EQ(refusal(Flags{.ifname = name}, Takes{.ifname = true}), "") << name;
  }
  // The empty and the 16-byte name, a leading dash, the dot names and each forbidden byte are
  // refused; std::string keeps the embedded zero of "a\0b", which a const char* would cut off.
  for (const std::string& name :
       std::vector<std::string>{"", "abcdefghijklmnop", "-x", "-", ".", "..", "a/b", "a:b", "a b",
                                "a\tb", "a\nb", std::string("a\0b", 3), "a\x7f", "\x1b"}) {
    EXPECT_TRUE(
        refusal(Flags{.bridge = name}, Takes{.bridge = true}).starts_with("Invalid -bridge"))
        << name;
    EXPECT_TRUE(
        refusal(Flags{.ifname = name}, Takes{.ifname = true}).starts_with("Invalid -ifname"))
        << name;
  }
}

TEST(ValueChecks, AddressesMasksAndLists) {
  auto withAddr = [](const char* addr) {
    Flags f = switchFlags();
    f.addr = addr;
    f.dhcprange = "0.0.0.0,255.255.255.255";
    f.mask = "128.0.0.0";
    return f;
  };
  for (const char* addr : {"0.0.0.1", "10.0.3.1", "127.255.255.255"}) {
    EXPECT_EQ(refusal(withAddr(addr), Takes{.subnet = true}), "") << addr;
  }
  // Missing or extra octets, a leading zero, an octet above 255, a leading space, a prefix suffix
  // and IPv6 forms are refused.
  for (const char* addr : {"", "10.0.3", "10.0.3.1.5", "010.0.3.1", "10.0.3.256", " 10.0.3.1",
                           "10.0.3.1/24", "fd00::1", "::ffff:10.0.3.1"}) {
    EXPECT_TRUE(refusal(withAddr(addr), Takes{.subnet = true}).starts_with("Invalid -addr"))
        << addr;
  }
  auto withMask = [](const char* mask) {
    Flags f = switchFlags();
    f.mask = mask;
    return f;
  };
  for (const char* mask : {"128.0.0.0", "255.255.255.0", "255.255.255.254", "255.255.255.255"}) {
    auto settings = parseSettings(withMask(mask), Takes{.subnet = true});
    ASSERT_TRUE(settings) << mask;
    EXPECT_EQ(settings->Mask(), mask);  // written back as it was given
  }
  for (const char* mask : {"0.0.0.0", "255.0.255.0", "255.255.255.253", "24", "",
                           "ffff:ffff::", "::ffff:255.255.255.0", "255.255.255.0 "}) {
    EXPECT_TRUE(refusal(withMask(mask), Takes{.subnet = true}).starts_with("Invalid -mask"))
        << mask;
  }
  // 0.0.0.0 stays a DNS server's "none", and more than two servers are taken.
  const Takes dnsOnly{.dnsServers = true};
  for (const char* list : {"10.0.3.1", "8.8.8.8,0.0.0.0", "1.1.1.1,2.2.2.2,3.3.3.3"}) {
    EXPECT_EQ(refusal(Flags{.dnsservers = list}, dnsOnly), "") << list;
  }
  // An empty value, an empty field at either end, a space after the comma and non-addresses are
  // each refused.
  for (const char* list : {"", ",", "8.8.8.8,", ",8.8.8.8", "8.8.8.8, 1.1.1.1", "a,b"}) {
    EXPECT_TRUE(refusal(Flags{.dnsservers = list}, dnsOnly).starts_with("Invalid -dnsservers"))
        << list;
  }
}

TEST(ValueChecks, TheRefusalNamesTheFlagAndQuotesTheValue) {
  Flags f = switchFlags();
  // The line feed is escaped as \n in both quotes, and the bad second field is quoted apart from
  // the whole value.
  f.dhcprange = "10.0.3.2,b\n";
  EXPECT_EQ(refusal(f, kSwitch),
            "Invalid -dhcprange \"10.0.3.2,b\\n\": \"b\\n\" is not a dotted IPv4 address!");
}

TEST(ValueChecks, TheSecondRangeFieldIsRequiredByTheActionsThatUseIt) {
  // Neither value has a comma, and each use names what it misses: gateway for a switch, range end
  // for DHCP.
  for (const char* range : {"", "10.0.3.2"}) {
    Flags f = switchFlags();
    f.dhcprange = range;
    EXPECT_EQ(refusal(f, kSwitch),
              "Invalid dhcp range \"" + std::string(range) + "\": no gateway after a comma!");
    EXPECT_EQ(refusal(f, kDhcp),
              "Invalid dhcp range \"" + std::string(range) + "\": no range end after a comma!");
  }
  // A repair takes a single address and leaves the range to the actions it runs.
  Flags f = switchFlags();
  f.dhcprange = "10.0.3.100";
  auto settings =
      parseSettings(f, Takes{.bridge = true, .subnet = true, .range = RangeUse::Addresses});
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->range);
  // Addresses still needs one parsable field: an empty value is refused as an empty address, not
  // for a missing comma.
  f.dhcprange = "";
  EXPECT_EQ(refusal(f, Takes{.subnet = true, .range = RangeUse::Addresses}),
            "Invalid -dhcprange \"\": \"\" is not a dotted IPv4 address!");
}

TEST(ValueChecks, TheFirstRefusalInFlagOrderWins) {
  // Every flag bad: the refusals come in the order -ifname, -bridge, -addr, -mask, -dhcprange,
  // -dnsservers, and last the range against the subnet.
  Flags f{.bridge = "-b",
          .addr = "a",
          .mask = "m",
          .dhcprange = "r",
          .dnsservers = "d",
          .ifname = "-i"};
  const Takes all{.ifname = true,
                  .bridge = true,
                  .subnet = true,
                  .range = RangeUse::RangeEnd,
                  .dnsServers = true};
  const std::vector<std::pair<std::function<void(Flags&)>, std::string>> order = {
      {[](Flags& g) { g.ifname = "eth0"; }, "Invalid -ifname"},
      {[](Flags& g) { g.bridge = "br1"; }, "Invalid -bridge"},
      {[](Flags& g) { g.addr = "10.0.3.1"; }, "Invalid -addr"},
      {[](Flags& g) { g.mask = "255.255.255.0"; }, "Invalid -mask"},
      {[](Flags& g) { g.dhcprange = "x,y"; }, "Invalid dhcp range"},
      {[](Flags& g) { g.dhcprange = "10.0.4.2,10.0.3.1"; }, "Invalid -dhcprange \"x,y\""},
      {[](Flags& g) { g.dnsservers = "10.0.3.1"; }, "Invalid -dnsservers"},
      {[](Flags&) {}, "Invalid -dhcprange \"10.0.4.2,10.0.3.1\": \"10.0.4.2\" lies outside"},
  };
  // The refusal is checked before the mend, so the first entry sees every flag bad and the last
  // sees only the range wrong.
  for (const auto& [mend, expected] : order) {
    EXPECT_TRUE(refusal(f, all).starts_with(expected)) << refusal(f, all) << "\n" << expected;
    mend(f);
  }
}

TEST(SettingChecks, TheLeaseRangeLiesInTheSwitchSubnetInOrder) {
  auto withRange = [](const char* addr, const char* mask, const char* range) {
    Flags f = switchFlags();
    f.addr = addr;
    f.mask = mask;
    f.dhcprange = range;
    return f;
  };
  const Takes anyRange{.subnet = true, .range = RangeUse::Addresses};
  // The network and broadcast addresses, an equal start and end, a single address and a third
  // field all pass, since Addresses tests only containment and order.
  for (const char* range : {"10.0.3.2,10.0.3.254", "10.0.3.0,10.0.3.255", "10.0.3.9,10.0.3.9",
                            "10.0.3.100", "10.0.3.2,10.0.3.254,10.0.3.7"}) {
    EXPECT_EQ(refusal(withRange("10.0.3.1", "255.255.255.0", range), anyRange), "") << range;
  }
  auto wide =
      parseSettings(withRange("172.17.200.1", "255.255.0.0", "172.17.0.10,172.17.255.1"), kSwitch);
  ASSERT_TRUE(wide);
  EXPECT_EQ(net::FormatIpv4(wide->range->start), "172.17.0.10");
  EXPECT_EQ(net::FormatIpv4(wide->range->end), "172.17.255.1");
  // A third field is judged but is no part of the range: the gateway is the second.
  auto three = parseSettings(withRange("10.0.3.1", "255.255.255.0", "10.0.3.2,10.0.3.254,10.0.3.7"),
                             kSwitch);
  ASSERT_TRUE(three);
  // The end is the second field, not the last.
  EXPECT_EQ(net::FormatIpv4(three->range->end), "10.0.3.254");
  // The first field outside the subnet is named, at whatever position it stands; the order test
  // applies only once every field lies inside.
  const std::pair<const char*, const char*> refused[] = {
      {"10.0.4.2,10.0.4.254",
       "\"10.0.4.2\" lies outside 10.0.3.0/24, the subnet of -addr and -mask"},
      {"10.0.3.2,10.0.4.1", "\"10.0.4.1\" lies outside 10.0.3.0/24, the subnet of -addr and -mask"},
      {"10.0.2.255,10.0.3.9",
       "\"10.0.2.255\" lies outside 10.0.3.0/24, the subnet of -addr and -mask"},
      {"10.0.3.2,10.0.3.254,10.0.4.7",
       "\"10.0.4.7\" lies outside 10.0.3.0/24, the subnet of -addr and -mask"},
      {"10.0.3.254,10.0.3.2", "the start 10.0.3.254 comes after the end 10.0.3.2"},
      {"10.0.3.10,10.0.3.9", "the start 10.0.3.10 comes after the end 10.0.3.9"},
  };
  for (const auto& [range, why] : refused) {
    EXPECT_EQ(refusal(withRange("10.0.3.1", "255.255.255.0", range), anyRange),
              "Invalid -dhcprange \"" + std::string(range) + "\": " + why + "!");
  }
}

TEST(SettingChecks, ASwitchSubnetOverlapsNoOtherInterface) {
  const std::vector<InterfaceSubnet> taken = interfaceSubnets(
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
      "3: eth1    inet 172.17.1.5/16 brd 172.17.255.255 scope global eth1\\       valid_lft\n"
      "7: br1    inet 10.0.3.1/24 brd 10.0.3.255 scope global br1\\       valid_lft forever\n");
  auto settings = [](const char* bridge, const char* addr, const char* mask) {
    // value() throws if these valid flags are ever refused, which ends the test.
    return parseSettings(Flags{.bridge = bridge, .addr = addr, .mask = mask},
                         Takes{.bridge = true, .subnet = true})
        .value();
  };
  // Neighbouring subnets pass, and br1 may keep its own subnet because its own entry is skipped.
  for (const auto& [addr, mask] : std::vector<std::pair<const char*, const char*>>{
           {"10.0.4.1", "255.255.255.0"},     // the next subnet
           {"10.0.2.1", "255.255.255.0"},     // the one before
           {"172.16.0.1", "255.255.0.0"},     // beside eth1's
           {"10.0.3.1", "255.255.255.0"}}) {  // br1's own, updating br1
    EXPECT_TRUE(checkSubnetFree(settings("br1", addr, mask), taken)) << addr << "/" << mask;
  }
  // A subnet inside br1's, a wider one holding it, and subnets inside eth1's /16 and lo's /8 are
  // refused; the other interface is shown with its address, not its network.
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
    auto refusal = checkSubnetFree(settings(bridge, addr, mask), taken);
    ASSERT_FALSE(refusal) << addr;
    // Message() puts "Cannot configure network by netweave: " before the refusal's text.
    EXPECT_EQ(refusal.error().Message(), "Cannot configure network by netweave: Invalid -addr \"" +
                                             std::string(addr) + "\": the subnet " + why + "!");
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
  std::vector<std::string> seen;
  for (const InterfaceSubnet& s : found) {
    seen.push_back(s.ifname + " " + s.subnet.WithPrefix());
  }
  // Entries keep the input's order, and eth0's second address gives a second entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"lo 127.0.0.1/8", "eth0 192.168.10.23/24",
                                            "eth0 192.168.11.5/24", "tun0 10.8.0.1/32"}));
}

}  // namespace
}  // namespace libnetweave
