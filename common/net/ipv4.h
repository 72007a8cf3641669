// IPv4 addresses, masks and subnets as both tools read them: an address is four decimal numbers
// of 0 to 255 separated by ".", a subnet an address, "/" and a prefix length of 0 to 32. Numbers
// have no sign, no leading zero (a lone "0" is fine) and no white space around them; nothing else
// is accepted. Each tool words its own refusals: these functions only answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// A prefix length: decimal, at most three digits, no leading zero, no more than `max`.
std::optional<int> ParsePrefixLength(std::string_view text, int max);

// A dotted IPv4 address, most significant byte first ("10.0.3.1" gives 0x0a000301).
std::optional<uint32_t> ParseIpv4(std::string_view text);
std::string FormatIpv4(uint32_t addr);

// The four bytes of an address, most significant first, and back.
std::array<uint8_t, 4> Ipv4Bytes(uint32_t addr);
uint32_t Ipv4FromBytes(const uint8_t* bytes);

// The mask of a prefix length of 0 to 32: 24 gives 0xffffff00, 0 gives 0.
uint32_t PrefixMask(int bits);
// The prefix length of a mask whose one bits all lead; absent for one that is not contiguous.
std::optional<int> MaskPrefix(uint32_t mask);

// An address with a prefix length, the address kept as written (host bits and all).
struct Ipv4Subnet {
  uint32_t addr = 0;
  int bits = 0;

  uint32_t Mask() const { return PrefixMask(bits); }
  uint32_t Network() const { return addr & Mask(); }
  uint32_t Last() const { return Network() | ~Mask(); }  // the broadcast address
  bool Contains(uint32_t ip) const { return (ip & Mask()) == Network(); }
  // Whether the two subnets share an address: one of them then holds the other.
  bool Overlaps(const Ipv4Subnet& other) const;
  // The network address and the prefix length: "10.0.3.0/24" for 10.0.3.1/24.
  std::string Text() const;
  // The address as written and the prefix length: "10.0.3.1/24".
  std::string WithPrefix() const;
};

// "a.b.c.d/n".
std::optional<Ipv4Subnet> ParseIpv4Subnet(std::string_view text);

}  // namespace net
