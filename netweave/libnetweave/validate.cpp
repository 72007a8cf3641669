/*
 * Implements the value checks. Each check returns nullopt for a fit value, or else a NetweaveError
 * built by invalid from the flag, the quoted value and a reason. checkIfName, checkAddress,
 * checkMask and checkAddressList judge single values. checkRange and checkSubnetFree rebuild the
 * subnet through subnetOf, so they expect an addr and a mask that checkAddress and checkMask have
 * already passed.
 */
#include "netweave/libnetweave/validate.h"

#include <string>

#include "common/net/ipv4.h"
#include "common/text/text.h"
#include "netweave/drivers/halden/util.h"

namespace libnetweave {

using halden::NetweaveError;

namespace {

constexpr size_t kMaxIfName = 15;  // the kernel's limit, without the terminating zero

bool unfitInName(unsigned char c) {
  // Every byte up to 0x20 (tab, newline, NUL) and 0x7f is refused; bytes from 0x80 up, as in UTF-8
  // names, pass.
  return c < 0x20 || c == 0x7f || c == ' ' || c == '/' || c == ':';
}

// The subnet of an address and a mask that checkAddress and checkMask have taken.
net::Ipv4Subnet subnetOf(std::string_view addr, std::string_view mask) {
  // The value_or(0) fallbacks only come into play for text that the earlier checks would have
  // refused.
  return net::Ipv4Subnet{net::ParseIpv4(addr).value_or(0),
                         net::MaskPrefix(net::ParseIpv4(mask).value_or(0)).value_or(0)};
}

}  // namespace

NetweaveError invalid(std::string_view flag, std::string_view value, std::string_view why) {
  return NetweaveError{"Invalid " + std::string(flag) + " " + text::Quote(value) + ": " +
                       std::string(why) + "!"};
}

Refusal checkIfName(std::string_view flag, std::string_view value) {
  if (value.empty() || value.size() > kMaxIfName) {
    return invalid(flag, value, "an interface name has 1 to 15 bytes");
  }
  for (char c : value) {
    // The cast makes bytes of 0x80 and above compare as large values, not negative ones, so
    // "br\xc3\xbc" passes the c < 0x20 test.
    if (unfitInName(static_cast<unsigned char>(c))) {
      return invalid(flag, value,
                     "an interface name holds no \"/\", \":\", white space or control character");
    }
  }
  if (value == "." || value == "..") {
    return invalid(flag, value, "\".\" and \"..\" are no interface names");
  }
  if (value.front() == '-') {
    return invalid(flag, value, "an interface name does not begin with \"-\"");
  }
  return std::nullopt;
}

Refusal checkAddress(std::string_view flag, std::string_view value) {
  if (!net::ParseIpv4(value)) return invalid(flag, value, "not a dotted IPv4 address");
  return std::nullopt;
}

Refusal checkMask(std::string_view flag, std::string_view value) {
  auto mask = net::ParseIpv4(value);
  if (!mask || *mask == 0 || !net::MaskPrefix(*mask)) {
    return invalid(flag, value, "not a dotted contiguous mask of 1 to 32 bits");
  }
  return std::nullopt;
}

Refusal checkAddressList(std::string_view flag, std::string_view value) {
  for (std::string_view field : halden::Split(value, ',')) {
    if (!net::ParseIpv4(field)) {
      return invalid(flag, value, text::Quote(field) + " is not a dotted IPv4 address");
    }
  }
  return std::nullopt;
}

Refusal checkRange(std::string_view addr, std::string_view mask, std::string_view dhcprange) {
  const net::Ipv4Subnet subnet = subnetOf(addr, mask);
  std::vector<uint32_t> range;
  for (std::string_view field : halden::Split(dhcprange, ',')) {
    // Fields are assumed to have passed checkAddressList already; the reason names the first field
    // outside the subnet.
    uint32_t ip = net::ParseIpv4(field).value_or(0);
    if (!subnet.Contains(ip)) {
      return invalid("-dhcprange", dhcprange,
                     text::Quote(field) + " lies outside " + subnet.Text() +
                         ", the subnet of -addr and -mask");
    }
    range.push_back(ip);
  }
  if (range.size() >= 2 && range[0] > range[1]) {
    return invalid("-dhcprange", dhcprange,
                   "the start " + net::FormatIpv4(range[0]) + " comes after the end " +
                       net::FormatIpv4(range[1]));
  }
  return std::nullopt;
}

Refusal checkSubnetFree(std::string_view bridge, std::string_view addr, std::string_view mask,
                        const std::vector<InterfaceSubnet>& taken) {
  const net::Ipv4Subnet subnet = subnetOf(addr, mask);
  for (const InterfaceSubnet& other : taken) {
    // Entries of the bridge itself are skipped, so updating a switch to its own subnet passes; the
    // first overlapping interface found is the one named.
    if (other.ifname == bridge || !subnet.Overlaps(other.subnet)) continue;
    return invalid("-addr", addr,
                   "the subnet " + subnet.Text() + " of -addr and -mask overlaps " +
                       other.subnet.WithPrefix() + " of interface " + other.ifname);
  }
  return std::nullopt;
}

}  // namespace libnetweave
