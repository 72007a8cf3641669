// The checks that the actions make on their command-line values before they ask the host for
// anything, so that a value the host cannot use is refused while nothing has changed. Each check
// names the flag and the value in its NetweaveError ("Invalid -mask \"255.0.255.0\": ...").
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "netweave/drivers/halden/errors.h"
#include "netweave/libnetweave/subnets.h"

namespace libnetweave {

// Absent when the value is fit; else the NetweaveError that refuses it.
using Refusal = std::optional<halden::NetweaveError>;

// The refusal of `value` given to `flag`, and why: Invalid <flag> "<value>": <why>!
halden::NetweaveError invalid(std::string_view flag, std::string_view value, std::string_view why);

// An interface name the kernel and the host's commands can take: 1 to 15 bytes, no "/", ":", white
// space or control character, not "." or "..", and no "-" in front (it would read as an option).
Refusal checkIfName(std::string_view flag, std::string_view value);

// A dotted IPv4 address: four decimal numbers of 0 to 255 without leading zeros.
Refusal checkAddress(std::string_view flag, std::string_view value);

// A dotted subnet mask of 1 to 32 contiguous leading one bits (0.0.0.0 is refused: a NAT rule
// for it would cover every source).
Refusal checkMask(std::string_view flag, std::string_view value);

// A comma-separated list whose every field is a dotted IPv4 address (a lease range, DNS servers);
// how many fields an action needs is the action's own check.
Refusal checkAddressList(std::string_view flag, std::string_view value);

// The checks below judge values that have passed the ones above, against each other and against
// the host: settings that are each well-formed but together would make a network that cannot work.

// Every address of the lease range `dhcprange` lies in the subnet of `addr` and `mask`, and its
// start does not come after its end: a DHCP server would otherwise hand out (and name as the
// gateway) addresses of another network.
Refusal checkRange(std::string_view addr, std::string_view mask, std::string_view dhcprange);

// The subnet of `addr` and `mask` shares no address with the subnet of any interface in `taken`
// other than `bridge` itself (the switch being updated): two interfaces would route the same
// addresses.
Refusal checkSubnetFree(std::string_view bridge, std::string_view addr, std::string_view mask,
                        const std::vector<InterfaceSubnet>& taken);

}  // namespace libnetweave
