/*
 * Holds an IPv4 or IPv6 address as bytes with a size of 4 or 16, parses it from text and prints it
 * back. ParseIp sends text without a colon to the strict IPv4 parser and the rest to inet_pton.
 * Text picks a dotted tail for IPv4-mapped and zero-prefixed addresses and otherwise uses the
 * hex-group printer. Cidr pairs an address with a prefix length bounded by its family, and derives
 * the network text and the mask digits through maskByte.
 */
#include "common/net/ip.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace net {
namespace {

// The byte `i` of a prefix mask of `bits` bits.
uint8_t maskByte(int bits, size_t i) {
  // ones is how many of this byte's bits the prefix covers: for /25, byte 3 gets 1, so 0xff << 7
  // truncated to a byte is 0x80.
  int ones = bits - static_cast<int>(i) * 8;
  if (ones >= 8) return 0xff;
  if (ones <= 0) return 0;
  return static_cast<uint8_t>(0xff << (8 - ones));
}

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr uint8_t kZeroPrefix[12] = {};

// The eight groups of an IPv6 address, the longest run of two or more zero groups (the first of
// equal runs) written "::".
std::string ipv6Groups(const std::array<uint8_t, 16>& bytes) {
  constexpr int groups = 8;
  uint16_t words[groups];
  for (size_t i = 0; i < 8; ++i) {
    words[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  int bestStart = -1;
  // Starting at 1 means a lone zero group never becomes the best run, so only runs of two or more
  // are compressed; the strict > keeps the first of equal runs.
  int bestLength = 1;
  for (int i = 0; i < groups;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < groups && words[end] == 0) ++end;
    if (end - i > bestLength) bestStart = i, bestLength = end - i;
    i = end;
  }
  std::string out;
  char group[8];
  for (int i = 0; i < groups; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run; the next group then follows the "::" without another colon
      // because out already ends in ':'.
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(group, sizeof group, "%x", static_cast<unsigned>(words[i]));
    out += group;
  }
  return out;
}

}  // namespace

std::string IpAddress::Text() const {
  if (size == 4) return FormatIpv4(Ipv4FromBytes(bytes.data()));
  if (auto v4 = Ipv4()) return "::ffff:" + FormatIpv4(*v4);
  if (std::memcmp(bytes.data(), kZeroPrefix, sizeof kZeroPrefix) == 0 &&
      (bytes[12] != 0 || bytes[13] != 0)) {
    return "::" + FormatIpv4(Ipv4FromBytes(bytes.data() + 12));
  }
  return GroupsText();
}

std::string IpAddress::GroupsText() const {
  if (size == 4) return FormatIpv4(Ipv4FromBytes(bytes.data()));
  return ipv6Groups(bytes);
}

std::optional<uint32_t> IpAddress::Ipv4() const {
  if (size == 4) return Ipv4FromBytes(bytes.data());
  if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) return std::nullopt;
  return Ipv4FromBytes(bytes.data() + 12);
}

std::optional<IpAddress> ParseIp(std::string_view text) {
  IpAddress ip;
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseIpv4(text);
    if (!v4) return std::nullopt;
    const auto v4Bytes = Ipv4Bytes(*v4);
    std::memcpy(ip.bytes.data(), v4Bytes.data(), v4Bytes.size());
    return ip;
  }
  // inet_pton needs a NUL-terminated string, so a text with an embedded NUL is refused rather than
  // read only up to that NUL.
  std::string zeroTerminated(text);
  if (zeroTerminated.find('\0') != std::string::npos ||
      ::inet_pton(AF_INET6, zeroTerminated.c_str(), ip.bytes.data()) != 1) {
    return std::nullopt;
  }
  ip.size = 16;
  return ip;
}

std::string Cidr::NetworkText() const {
  IpAddress network = addr;
  for (size_t i = 0; i < addr.size; ++i) network.bytes[i] &= maskByte(bits, i);
  return network.Text();
}

std::string Cidr::MaskHex() const {
  std::string hex;
  char pair[3];
  for (size_t i = 0; i < addr.size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", maskByte(bits, i));
    hex += pair;
  }
  return hex;
}

std::optional<Ipv4Subnet> Cidr::AsIpv4() const {
  if (addr.size != 4) return std::nullopt;
  return Ipv4Subnet{Ipv4FromBytes(addr.bytes.data()), bits};
}

std::optional<Cidr> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseIp(text.substr(0, slash));
  if (!addr) return std::nullopt;
  auto bits = ParsePrefixLength(text.substr(slash + 1), static_cast<int>(addr->size) * 8);
  if (!bits) return std::nullopt;
  return Cidr{*addr, *bits};
}

}  // namespace net
