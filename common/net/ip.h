// IP addresses of either family and addresses with a prefix length, for texts that may hold IPv6
// as well (a NAT table, a mask given in IPv4-mapped form). An IPv4 address is read by the strict
// rules of ipv4.h; an IPv6 address in any of its text forms, without a zone. Each tool words its
// own refusals: these functions only answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/ipv4.h"

namespace net {

struct IpAddress {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4
  size_t size = 4;                  // 4 for IPv4, 16 for IPv6

  // 10.0.3.1, fd00::1: IPv6 as hex groups in lower case without leading zeros, the longest run
  // of two or more zero groups (the first of equal runs) written "::"; an IPv4-mapped address
  // ends in its dotted IPv4 form (::ffff:10.0.3.1), and so does one whose first 96 bits are
  // zero and whose next group is not (::10.0.3.1).
  std::string Text() const;
  // The same text with IPv6 in hex groups only: ::a00:301 where Text() writes ::10.0.3.1.
  std::string GroupsText() const;
  // The IPv4 form: an IPv4 address itself, or the last 4 bytes of an IPv4-mapped IPv6 address
  // (::ffff:a.b.c.d); nothing for every other IPv6 address.
  std::optional<uint32_t> Ipv4() const;
};

// A dotted IPv4 address or an IPv6 address; nothing for anything else.
std::optional<IpAddress> ParseIp(std::string_view text);

// An address with a prefix length of 0 to 32 (IPv4) or 128 (IPv6), the address kept as written.
struct Cidr {
  IpAddress addr;
  int bits = 0;

  // The address with the prefix applied: 10.0.3.0 for 10.0.3.1/24, fd00:: for fd00::1/64.
  std::string NetworkText() const;
  // The prefix mask as hexadecimal digits, two per byte: ffffff00 for /24; 32 digits for IPv6.
  std::string MaskHex() const;
  // The same address and prefix as an IPv4 subnet; nothing for IPv6.
  std::optional<Ipv4Subnet> AsIpv4() const;
};

// "<address>/<prefix length>", the prefix decimal without leading zeros.
std::optional<Cidr> ParseCidr(std::string_view text);

}  // namespace net
