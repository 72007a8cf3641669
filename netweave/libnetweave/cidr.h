// Addresses with a prefix length, as the NAT table and the IP-security rules write them:
// "10.0.3.1/24", and the IPv6 form "fd00::1/64" that a NAT table may hold too. Parsing is strict:
// an IPv4 address is four decimal parts of 0..255 without leading zeros (common/net), an IPv6
// address any of its text forms without a zone; the prefix is decimal without leading zeros, up
// to 32 or 128. Anything else is refused with a text that quotes the input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "common/net/ipv4.h"

namespace libnetweave {

struct Cidr {
  std::array<uint8_t, 16> addr{};  // as written (not reduced to the network); IPv4 in the first 4
  size_t size = 4;                 // 4 for IPv4, 16 for IPv6
  int bits = 0;

  std::string AddressText() const;  // 10.0.3.1, fd00::1
  std::string NetworkText() const;  // 10.0.3.0, fd00::
  // The prefix mask as hexadecimal digits, two per byte: ffffff00 for /24; 32 digits for IPv6.
  std::string MaskHex() const;
  // The same address and prefix as an IPv4 subnet; nothing for IPv6.
  std::optional<net::Ipv4Subnet> Ipv4() const;
};

// "a.b.c.d/n" or "<IPv6>/n"; the failure text is "invalid CIDR address: " and the input.
tl::expected<Cidr, std::string> ParseCidr(std::string_view text);

}  // namespace libnetweave
