#include "netweave/drivers/halden/util.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/net/ipv4.h"

#ifndef NW_NETWEAVE_ROOT
#error "NW_NETWEAVE_ROOT (the tool's root path for qualified names) must be defined by the build"
#endif

namespace halden {
namespace {

std::optional<std::array<uint8_t, 4>> Ipv4Bytes(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string zeroTerminated(text);
  std::array<uint8_t, 4> v4{};
  if (auto value = net::ParseIpv4(text)) {
    for (size_t i = 0; i < 4; ++i) v4[i] = static_cast<uint8_t>(*value >> (24 - 8 * i));
    return v4;
  }
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, zeroTerminated.c_str(), v6.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) return std::nullopt;
  std::memcpy(v4.data(), v6.data() + 12, 4);
  return v4;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string funcName(std::string_view operation) {
  return std::string(NW_NETWEAVE_ROOT) + "/libnetweave/drivers/halden." + std::string(operation);
}

std::string ToMaskBits(std::string_view mask) {
  auto bytes = Ipv4Bytes(mask);
  if (!bytes) return "0";
  uint32_t value = 0;
  for (uint8_t b : *bytes) value = value << 8 | b;
  return std::to_string(net::MaskPrefix(value).value_or(0));
}

std::string Ipv4MaskString(std::string_view mask) {
  if (mask.size() != 8) return "";
  std::string out;
  for (size_t i = 0; i < 8; i += 2) {
    int high = HexDigit(mask[i]);
    int low = HexDigit(mask[i + 1]);
    if (high < 0 || low < 0) return "";
    if (!out.empty()) out += '.';
    out += std::to_string(high * 16 + low);
  }
  return out;
}

std::string SystemReason(int error) {
  std::string text = std::strerror(error);
  // "No such file" reads "no such file"; an initialism such as "I/O error" keeps its capitals.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string_view TrimTrailingNewlines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  while (true) {
    size_t at = text.find(separator);
    fields.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

}  // namespace halden
