#include "netweave/libnetweave/cidr.h"

#include <charconv>
#include <cstdio>

namespace libnetweave {

namespace {

// A decimal number without sign or leading zeros, at most `max`.
bool parseDecimal(std::string_view text, int max, int* out) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  *out = value;
  return true;
}

}  // namespace

uint32_t Ipv4Cidr::Mask() const {
  return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
}

std::string Ipv4Cidr::AddressText() const {
  return Ipv4Text(addr);
}

std::string Ipv4Cidr::NetworkText() const {
  return Ipv4Text(addr & Mask());
}

std::string Ipv4Cidr::MaskHex() const {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(Mask()));
  return text;
}

tl::expected<uint32_t, std::string> ParseIpv4(std::string_view text) {
  uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    size_t dot = text.find('.');
    bool last = part == 3;
    if (last != (dot == std::string_view::npos))
      return tl::unexpected(std::string("invalid IPv4 address"));
    int value = 0;
    if (!parseDecimal(text.substr(0, dot), 255, &value))
      return tl::unexpected(std::string("invalid IPv4 address"));
    addr = addr << 8 | static_cast<uint32_t>(value);
    if (!last) text.remove_prefix(dot + 1);
  }
  return addr;
}

std::string Ipv4Text(uint32_t addr) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", addr >> 24, addr >> 16 & 0xff, addr >> 8 & 0xff,
                addr & 0xff);
  return text;
}

tl::expected<Ipv4Cidr, std::string> ParseCidr(std::string_view text) {
  auto refuse = [&] { return tl::unexpected("invalid CIDR address: " + std::string(text)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return refuse();
  auto addr = ParseIpv4(text.substr(0, slash));
  int bits = 0;
  if (!addr || !parseDecimal(text.substr(slash + 1), 32, &bits)) return refuse();
  return Ipv4Cidr{*addr, bits};
}

}  // namespace libnetweave
