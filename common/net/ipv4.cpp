/*
 * Parses and formats dotted IPv4 addresses and prefix lengths under one strict decimal rule,
 * converts between the 32-bit value and its bytes, and derives masks, networks and overlap for
 * subnets. ParseIpv4 and ParseIpv4Subnet both rely on ParsePrefixLength for every number they
 * read.
 */
#include "common/net/ipv4.h"

namespace net {

std::optional<int> ParsePrefixLength(std::string_view text, int max) {
  // At most three digits keeps value below 1000, so the sum cannot overflow; a longer text such as
  // 0128 is refused here.
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<uint32_t> ParseIpv4(std::string_view text) {
  uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    size_t dot = text.find('.');
    bool last = part == 3;
    // Parts 0 to 2 must end at a dot and part 3 must find none, which refuses both 1.2.3 and
    // 1.2.3.4.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    // A part is a number of 0 to 255 written like a prefix length.
    std::optional<int> value = ParsePrefixLength(text.substr(0, dot), 255);
    if (!value) return std::nullopt;
    addr = addr << 8 | static_cast<uint32_t>(*value);
    if (!last) text.remove_prefix(dot + 1);
  }
  return addr;
}

std::string FormatIpv4(uint32_t addr) {
  std::string text;
  for (uint8_t byte : Ipv4Bytes(addr)) {
    if (!text.empty()) text += '.';
    text += std::to_string(byte);
  }
  return text;
}

std::array<uint8_t, 4> Ipv4Bytes(uint32_t addr) {
  return {static_cast<uint8_t>(addr >> 24), static_cast<uint8_t>(addr >> 16),
          static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)};
}

uint32_t Ipv4FromBytes(const uint8_t* bytes) {
  uint32_t addr = 0;
  for (size_t i = 0; i < 4; ++i) addr = addr << 8 | bytes[i];
  return addr;
}

uint32_t PrefixMask(int bits) {
  if (bits <= 0) return 0;
  // Handled apart because shifting a 32-bit value by 32 is undefined; 24 gives ~0 << 8 =
  // 0xffffff00.
  if (bits >= 32) return 0xffffffff;
  return ~uint32_t{0} << (32 - bits);
}

std::optional<int> MaskPrefix(uint32_t mask) {
  int bits = 0;
  while (bits < 32 && (mask & (uint32_t{0x80000000} >> bits))) ++bits;
  // Counting leading ones and rebuilding the mask catches stray ones further down: 0xfffffffd
  // counts 30, PrefixMask(30) is 0xfffffffc, so it is refused.
  if (mask != PrefixMask(bits)) return std::nullopt;
  return bits;
}

bool Ipv4Subnet::Overlaps(const Ipv4Subnet& other) const {
  // Two prefix ranges are either nested or disjoint, so checking whether either holds the other's
  // network address is enough.
  return Contains(other.Network()) || other.Contains(Network());
}

std::string Ipv4Subnet::Text() const {
  return FormatIpv4(Network()) + "/" + std::to_string(bits);
}

std::string Ipv4Subnet::WithPrefix() const {
  return FormatIpv4(addr) + "/" + std::to_string(bits);
}

std::optional<Ipv4Subnet> ParseIpv4Subnet(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<uint32_t> addr = ParseIpv4(text.substr(0, slash));
  std::optional<int> bits = ParsePrefixLength(text.substr(slash + 1), 32);
  if (!addr || !bits) return std::nullopt;
  return Ipv4Subnet{*addr, *bits};
}

}  // namespace net
