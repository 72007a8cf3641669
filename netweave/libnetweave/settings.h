// An action's command-line values, turned once into checked settings before the host is asked
// anything, so that a value the host cannot use is refused while nothing has changed. Every action
// checks its flags in one order: -ifname, -bridge, -addr, -mask, -dhcprange (its fields, then each
// address), -dnsservers, and last the lease range against the subnet; the first refusal wins. A
// refusal is a NetweaveError that names the flag and quotes the value ("Invalid -mask
// \"255.0.255.0\": ..."). The steps after the check take the settings, never the texts again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "common/net/ipv4.h"
#include "netweave/drivers/halden/errors.h"
#include "netweave/libnetweave/subnets.h"

namespace libnetweave {

// The values of the dispatcher's flags as given; a flag that is not given is empty (false).
struct Flags {
  std::string bridge{};
  std::string addr{};
  std::string mask{};
  std::string dhcprange{};
  std::string dnsservers{};
  std::string ifname{};
  bool display = false;
};

// What an action takes of -dhcprange. A switch names its gateway and a DHCP server its range end
// with the second field, and both refuse a range without one; a repair passes the range on to
// those actions, which judge its fields for themselves, so it takes a single address as well.
enum class RangeUse { None, Addresses, Gateway, RangeEnd };

// The flags an action takes; the others are not looked at.
struct Takes {
  bool ifname = false;
  bool bridge = false;
  bool subnet = false;  // -addr and -mask
  RangeUse range = RangeUse::None;
  bool dnsServers = false;
};

// First and last address of a lease range. The second is a switch's gateway.
struct LeaseRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

// The checked settings. Addresses are dotted IPv4 texts without leading zeros, so writing one back
// gives the very text that was given.
struct Settings {
  std::string ifname;      // an interface name the kernel and the host's commands can take
  std::string bridge;      // likewise
  net::Ipv4Subnet subnet;  // -addr with the prefix length of -mask (1 to 32 contiguous bits)
  std::optional<LeaseRange> range;   // always there for RangeUse::Gateway and RangeUse::RangeEnd
  std::vector<uint32_t> dnsServers;  // every field of -dnsservers, in order
  bool display = false;

  std::string Addr() const { return net::FormatIpv4(subnet.addr); }
  std::string Mask() const { return net::FormatIpv4(subnet.Mask()); }
  std::string MaskBits() const { return std::to_string(subnet.bits); }
};

// The settings of `flags` for an action that takes `takes`, or the first refusal:
// - an interface name has 1 to 15 bytes, no "/", ":", white space or control character, is not
//   "." or "..", and does not begin with "-" (it would read as an option);
// - an address is four decimal numbers of 0 to 255 without leading zeros;
// - a mask has 1 to 32 contiguous leading one bits (0.0.0.0 would make a NAT rule cover every
//   source);
// - -dhcprange and -dnsservers are comma-separated addresses; a gateway or a range end is the
//   second field of -dhcprange and must be there;
// - every address of the lease range lies in the subnet of -addr and -mask, and its start does not
//   come after its end: a DHCP server would otherwise hand out (and name as the gateway)
//   addresses of another network.
[[nodiscard]] tl::expected<Settings, halden::NetweaveError> parseSettings(const Flags& flags,
                                                                          const Takes& takes);

// The refusal of `value` given to `flag`, and why: Invalid <flag> "<value>": <why>!
halden::NetweaveError invalid(std::string_view flag, std::string_view value, std::string_view why);

// The subnet of `settings` shares no address with the subnet of any interface in `taken` other
// than the switch itself (when it is updated): two interfaces would route the same addresses.
[[nodiscard]] halden::Result<void> checkSubnetFree(const Settings& settings,
                                                   const std::vector<InterfaceSubnet>& taken);

}  // namespace libnetweave
