/*
 * Converts parsed address/prefix text into the 16-byte Cidr form with host bits cleared, and
 * formats 16-byte addresses back, using common/net for both parsing and printing.
 */
#include "netmender/db/cidr.h"

#include <algorithm>

#include "common/net/ip.h"
#include "common/net/ipv4.h"

namespace db {
namespace {

// An IPv4 address in its 16-byte form.
IP16 mappedIpv4(uint32_t addr) {
  IP16 ip{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const auto v4 = net::Ipv4Bytes(addr);
  std::copy(v4.begin(), v4.end(), ip.begin() + 12);
  return ip;
}

}  // namespace

std::optional<Cidr> ParseCidr(std::string_view text) {
  std::optional<net::Cidr> parsed = net::ParseCidr(text);
  if (!parsed) return std::nullopt;
  Cidr cidr;
  cidr.v4 = parsed->addr.size == 4;
  cidr.network = cidr.v4 ? mappedIpv4(*parsed->addr.Ipv4()) : parsed->addr.bytes;
  cidr.prefix = parsed->bits;
  // IPv4 occupies the last 32 bits, so a /24 keeps 96 + 24 = 120 bits: bytes 0 to 14 stay whole
  // and byte 15 is cleared.
  int keep = (cidr.v4 ? 96 : 0) + cidr.prefix;  // leading bits of the 16-byte form that stay
  for (uint8_t& byte : cidr.network) {
    int bitsHere = std::clamp(keep, 0, 8);
    // Shifting 0xff00 right by n leaves the top n bits of the low byte set: n = 3 gives 0xe0.
    byte &= static_cast<uint8_t>(0xff00 >> bitsHere);
    keep -= 8;
  }
  return cidr;
}

std::string FormatIP(const IP16& ip) {
  const net::IpAddress address{ip, 16};
  if (auto v4 = address.Ipv4()) return net::FormatIpv4(*v4);
  return address.GroupsText();
}

}  // namespace db
