// IPv4 addresses with a prefix length ("10.0.3.1/24"), as the NAT table and the IP-security
// rules write them. Parsing is strict: four decimal parts of 0..255 without leading zeros, and
// a prefix of 0..32; anything else is refused with a text that quotes the input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace libnetweave {

struct Ipv4Cidr {
  uint32_t addr = 0;  // host byte order, as written (not reduced to the network)
  int bits = 0;

  uint32_t Mask() const;
  std::string AddressText() const;  // 10.0.3.1
  std::string NetworkText() const;  // 10.0.3.0
  std::string MaskHex() const;      // ffffff00
};

// Dotted IPv4 text to a number, or nothing.
tl::expected<uint32_t, std::string> ParseIpv4(std::string_view text);
std::string Ipv4Text(uint32_t addr);

// "a.b.c.d/n"; the failure text is "invalid CIDR address: " and the input.
tl::expected<Ipv4Cidr, std::string> ParseCidr(std::string_view text);

}  // namespace libnetweave
