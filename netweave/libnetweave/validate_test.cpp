// What the value checks take and refuse at their edges; the messages of each refusal are checked
// end to end, through the real binary.
#include "netweave/libnetweave/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace libnetweave {
namespace {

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
  for (const char* addr : {"0.0.0.0", "10.0.3.1", "255.255.255.255"}) {
    EXPECT_FALSE(checkAddress("-addr", addr)) << addr;
  }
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
  for (const char* list : {"", ",", "8.8.8.8,", ",8.8.8.8", "8.8.8.8, 1.1.1.1", "a,b"}) {
    EXPECT_TRUE(checkAddressList("-dnsservers", list)) << list;
  }
}

TEST(ValueChecks, TheRefusalNamesTheFlagAndQuotesTheValue) {
  auto refused = checkAddressList("-dhcprange", "10.0.3.2,b\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text,
            "Invalid -dhcprange \"10.0.3.2,b\\n\": \"b\\n\" is not a dotted IPv4 address!");
}

}  // namespace
}  // namespace libnetweave
