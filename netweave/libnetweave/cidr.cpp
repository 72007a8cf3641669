#include "netweave/libnetweave/cidr.h"

#include <arpa/inet.h>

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

// The byte `i` of a prefix mask of `bits` bits.
uint8_t maskByte(int bits, size_t i) {
  int ones = bits - static_cast<int>(i) * 8;
  if (ones >= 8) return 0xff;
  if (ones <= 0) return 0;
  return static_cast<uint8_t>(0xff << (8 - ones));
}

std::string addressText(const std::array<uint8_t, 16>& bytes, size_t size) {
  char text[INET6_ADDRSTRLEN];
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
    std::snprintf(pair, sizeof pair, "%02x", maskByte(bits, i));
    hex += pair;
  }
  return hex;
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

tl::expected<Cidr, std::string> ParseCidr(std::string_view text) {
  auto refuse = [&] { return tl::unexpected("invalid CIDR address: " + std::string(text)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return refuse();
  std::string_view address = text.substr(0, slash);
  Cidr cidr;
  if (address.find(':') == std::string_view::npos) {
    auto v4 = ParseIpv4(address);
    if (!v4) return refuse();
    for (size_t i = 0; i < 4; ++i) cidr.addr[i] = static_cast<uint8_t>(*v4 >> (24 - 8 * i));
  } else {
    std::string zeroTerminated(address);
    if (zeroTerminated.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET6, zeroTerminated.c_str(), cidr.addr.data()) != 1) {
      return refuse();
    }
    cidr.size = 16;
  }
  if (!parseDecimal(text.substr(slash + 1), static_cast<int>(cidr.size) * 8, &cidr.bits)) {
    return refuse();
  }
  return cidr;
}

}  // namespace libnetweave
