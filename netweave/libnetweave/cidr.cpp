/*
 * Parses "address/prefix" texts into a Cidr holding the address bytes in network order, the byte
 * count (4 or 16) and the prefix length, and renders its address, network and mask from those
 * fields. maskByte computes the mask one byte at a time and is shared by NetworkText and MaskHex,
 * so both always agree with bits. Text conversion of the IPv6 form, and of the rendered IPv4 form,
 * goes through inet_pton and inet_ntop.
 */
#include "netweave/libnetweave/cidr.h"

#include <arpa/inet.h>

#include <cstdio>

#include "common/net/ipv4.h"

namespace libnetweave {

namespace {

// The byte `i` of a prefix mask of `bits` bits.
uint8_t maskByte(int bits, size_t i) {
  // For /20: byte 0 has 20 ones and gives 0xff; byte 2 has 4 ones and gives 0xff<<4 cut to 0xf0;
  // byte 3 has -4 and gives 0.
  int ones = bits - static_cast<int>(i) * 8;
  if (ones >= 8) return 0xff;
  if (ones <= 0) return 0;
  return static_cast<uint8_t>(0xff << (8 - ones));
}

std::string addressText(const std::array<uint8_t, 16>& bytes, size_t size) {
  char text[INET6_ADDRSTRLEN];
  // The address family follows size. A conversion failure gives the empty text.
  if (::inet_ntop(size == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text) == nullptr) {
    return "";
  }
  return text;
}

}  // namespace

std::string Cidr::AddressText() const {
  return addressText(addr, size);
}

std::string Cidr::NetworkText() const {
  std::array<uint8_t, 16> network = addr;
  for (size_t i = 0; i < size; ++i) network[i] &= maskByte(bits, i);
  return addressText(network, size);
}

std::string Cidr::MaskHex() const {
  std::string hex;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    // Two lowercase digits per byte, so /24 gives "ffffff00".
    std::snprintf(pair, sizeof pair, "%02x", maskByte(bits, i));
    hex += pair;
  }
  return hex;
}

std::optional<net::Ipv4Subnet> Cidr::Ipv4() const {
  if (size != 4) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | addr[i];
  return net::Ipv4Subnet{value, bits};
}

tl::expected<Cidr, std::string> ParseCidr(std::string_view text) {
  auto refuse = [&] { return tl::unexpected("invalid CIDR address: " + std::string(text)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return refuse();
  std::string_view address = text.substr(0, slash);
  Cidr cidr;
  // Any ':' selects the IPv6 parser; everything else must pass the strict IPv4 parser.
  if (address.find(':') == std::string_view::npos) {
    auto v4 = net::ParseIpv4(address);
    if (!v4) return refuse();
    // The top byte of the parsed value is stored first, matching the packing in Ipv4().
    for (size_t i = 0; i < 4; ++i) cidr.addr[i] = static_cast<uint8_t>(*v4 >> (24 - 8 * i));
  } else {
    std::string zeroTerminated(address);
    // An embedded NUL would cut the C string that inet_pton reads, so such input is refused before
    // the call.
    if (zeroTerminated.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET6, zeroTerminated.c_str(), cidr.addr.data()) != 1) {
      return refuse();
    }
    cidr.size = 16;
  }
  // The prefix limit follows the family: 32 for 4 bytes and 128 for 16.
  auto bits = net::ParsePrefixLength(text.substr(slash + 1), static_cast<int>(cidr.size) * 8);
  if (!bits) return refuse();
  cidr.bits = *bits;
  return cidr;
}

}  // namespace libnetweave
