#include "netmender/db/cidr.h"

#include <algorithm>
#include <vector>

#include "common/net/ipv4.h"

namespace db {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits on ':' keeping empty pieces.
std::vector<std::string_view> SplitColons(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

// Parses hex groups (one to four digits each), the last one possibly a dotted IPv4 address,
// into 16-bit words.
std::optional<std::vector<uint16_t>> ParseGroups(std::string_view text, bool allowV4Tail) {
  std::vector<uint16_t> words;
  if (text.empty()) return words;
  auto parts = SplitColons(text);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (allowV4Tail && i + 1 == parts.size() && part.find('.') != std::string_view::npos) {
      auto v4 = net::ParseIpv4(part);
      if (!v4) return std::nullopt;
      words.push_back(static_cast<uint16_t>(*v4 >> 16));
      words.push_back(static_cast<uint16_t>(*v4));
      continue;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      int h = HexValue(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    words.push_back(static_cast<uint16_t>(value));
  }
  return words;
}

std::optional<IP16> ParseIPv6(std::string_view text) {
  std::vector<uint16_t> words;
  size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    auto all = ParseGroups(text, true);
    if (!all || all->size() != 8) return std::nullopt;
    words = *all;
  } else {
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    auto head = ParseGroups(text.substr(0, gap), false);
    auto tail = ParseGroups(text.substr(gap + 2), true);
    if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
    words = *head;
    words.resize(8 - tail->size(), 0);
    words.insert(words.end(), tail->begin(), tail->end());
  }
  IP16 ip{};
  for (size_t i = 0; i < 8; ++i) {
    ip[2 * i] = static_cast<uint8_t>(words[i] >> 8);
    ip[2 * i + 1] = static_cast<uint8_t>(words[i]);
  }
  return ip;
}

}  // namespace

IP16 MappedIPv4(uint32_t addr) {
  IP16 ip{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (size_t i = 0; i < 4; ++i) ip[12 + i] = static_cast<uint8_t>(addr >> (24 - 8 * i));
  return ip;
}

uint32_t IPv4Of(const IP16& ip) {
  return uint32_t{ip[12]} << 24 | uint32_t{ip[13]} << 16 | uint32_t{ip[14]} << 8 | ip[15];
}

bool IsIPv4(const IP16& ip) {
  for (size_t i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

std::optional<Cidr> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  Cidr cidr;
  int bits = 128;
  if (auto v4 = net::ParseIpv4(addr)) {
    cidr.v4 = true;
    bits = 32;
    cidr.network = MappedIPv4(*v4);
  } else if (auto v6 = ParseIPv6(addr)) {
    cidr.network = *v6;
  } else {
    return std::nullopt;
  }
  auto prefix = net::ParsePrefixLength(text.substr(slash + 1), bits);
  if (!prefix) return std::nullopt;
  cidr.prefix = *prefix;
  int keep = 128 - bits + cidr.prefix;  // leading bits of the 16-byte form that stay
  for (uint8_t& byte : cidr.network) {
    int bitsHere = std::clamp(keep, 0, 8);
    byte &= static_cast<uint8_t>(0xff00 >> bitsHere);
    keep -= 8;
  }
  return cidr;
}

std::string FormatIP(const IP16& ip) {
  if (IsIPv4(ip)) return net::FormatIpv4(IPv4Of(ip));
  uint16_t words[8];
  for (size_t i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // The longest run of at least two zero words is written as "::" (the first such run on a tie).
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    uint16_t w = words[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (w >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace db
