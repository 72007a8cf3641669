/*
 * Text helpers for the driver: the qualified name of an operation, built from a root path fixed at
 * build time, conversions between mask forms, a system error reason with its first letter lowered,
 * and the trimming and splitting of command output. The functions are independent of each other
 * and keep no state.
 */
#include "netweave/drivers/halden/util.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/net/ip.h"
#include "common/text/text.h"

#ifndef NW_NETWEAVE_ROOT
#error "NW_NETWEAVE_ROOT (the tool's root path for qualified names) must be defined by the build"
#endif

namespace halden {

std::string funcName(std::string_view operation) {
  // The build fails without NW_NETWEAVE_ROOT, so the root is always present: operation
  // "SetBridgeUp" gives the root followed by "/libnetweave/drivers/halden.SetBridgeUp".
  return std::string(NW_NETWEAVE_ROOT) + "/libnetweave/drivers/halden." + std::string(operation);
}

std::string ToMaskBits(std::string_view mask) {
  auto ip = net::ParseIp(mask);
  // A text that does not parse and an address that is not IPv4 both end up as an empty value, so
  // the single check below covers both cases.
  std::optional<uint32_t> value = ip ? ip->Ipv4() : std::nullopt;
  if (!value) return "0";
  return std::to_string(net::MaskPrefix(*value).value_or(0));
}

std::string Ipv4MaskString(std::string_view mask) {
  if (mask.size() != 8) return "";
  std::string out;
  // Each pair of hex digits is one byte, so the 8 digits give 4 parts: "0a" is 0*16+10 = 10.
  for (size_t i = 0; i < 8; i += 2) {
    int high = text::HexDigitValue(mask[i]);
    int low = text::HexDigitValue(mask[i + 1]);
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
    // The first letter is lowered only when the second character sorts above 'Z'. The '/' in "I/O
    // error" sorts below it, so that text keeps its capital. A one-letter text is lowered.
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
    // The field is pushed before the check, because substr with npos takes the whole remainder. So
    // "" yields one empty field and "a," yields a trailing empty field.
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

}  // namespace halden
