/*
 * Table tests of the driver's text helpers. Each case pairs an input with its expected text, and
 * the input is streamed into the failure message so that a failing row names itself.
 */
#include "netweave/drivers/halden/util.h"

#include <gtest/gtest.h>

#include "netweave/drivers/halden/errors.h"

namespace halden {
namespace {

// The rows cover contiguous masks, masks with gaps, IPv4-mapped IPv6 forms, and inputs that are
// malformed only slightly: a trailing space, a part "00", a missing fourth part.
TEST(ToMaskBits, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"255.255.255.0", "24"},    {"255.255.255.255", "32"}, {"0.0.0.0", "0"},
      {"255.0.255.0", "0"},       {"255.255.254.0", "23"},   {"128.0.0.0", "1"},
      {"255.255.255.1", "0"},     {"255.255.240.128", "0"},  {"::ffff:255.255.240.0", "20"},
      {"::ffff:ffff:ff00", "24"}, {"ffff:ffff::", "0"},      {"", "0"},
      {"not a mask", "0"},        {"255.255.255", "0"},      {"256.0.0.0", "0"},
      {"255.255.255.0 ", "0"},    {"255.255.255.00", "0"},
  };
  for (const auto& [mask, bits] : cases) EXPECT_EQ(ToMaskBits(mask), bits) << mask;
  EXPECT_EQ(ToMaskBits(std::string_view("255.0.0.0\0junk", 14)), "0");
}

TEST(Ipv4MaskString, Table) {
  // Digits of either case are accepted. A 32-digit mask and a non-hex 'g' give the empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"ffffff00", "255.255.255.0"},
      {"FFFFF000", "255.255.240.0"},
      {"00000000", "0.0.0.0"},
      {"fFfF0a01", "255.255.10.1"},
      {"<nil>", ""},
      {"ffffffffffffffffffffffff00000000", ""},
      {"", ""},
      {"ffffff0g", ""},
  };
  for (const auto& [mask, dotted] : cases) EXPECT_EQ(Ipv4MaskString(mask), dotted) << mask;
}

TEST(TrimTrailingNewlines, OnlyTrailingLineFeeds) {
  EXPECT_EQ(TrimTrailingNewlines("1\n\n"), "1");
  // Only trailing '\n' characters are removed. An inner line feed and a '\r' before the last '\n'
  // stay.
  EXPECT_EQ(TrimTrailingNewlines("a\nb\r\n"), "a\nb\r");
  EXPECT_EQ(TrimTrailingNewlines("\n"), "");
}

TEST(Split, KeepsEmptyFields) {
  using Fields = std::vector<std::string_view>;
  EXPECT_EQ(Split("10.0.3.2,10.0.3.254", ','), (Fields{"10.0.3.2", "10.0.3.254"}));
  EXPECT_EQ(Split("", ','), (Fields{""}));
  EXPECT_EQ(Split("a,", ','), (Fields{"a", ""}));
  // Leading separators produce leading empty fields, one for each separator.
  EXPECT_EQ(Split(",,b", ','), (Fields{"", "", "b"}));
}

}  // namespace
}  // namespace halden
