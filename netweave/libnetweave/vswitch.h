// The virtual-switch lifecycle: a switch is a Linux bridge kept in three places, the host
// library's bridge configuration, a NAT rule of the host firewall (keyed by the bridge name) and
// an IP-security rule line for its subnet. CreateVswitch, UpdateVswitch, DeleteVswitch and
// ListVswitch are declared in libnetweave.h; this header holds what they share with their tests.
// No step is undone when a later one fails; failures of the IP-security steps are only logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netweave/drivers/halden/errors.h"
#include "netweave/libnetweave/ipsec.h"
#include "netweave/libnetweave/libnetweave.h"

namespace libnetweave {

// The bridge names of `ip -o link show type bridge` output, in its order: the second
// ":"-separated field of every line that has three or more, without surrounding white space.
std::vector<std::string> bridgeNames(std::string_view output);

// The old address and dotted mask of a NAT rule's source, "10.0.3.1/24" giving 10.0.3.1 and
// 255.255.255.0 (the address kept as written, not reduced to the network), its prefix length as
// the service shell takes it, and the subnet whose IP-security rule lines belong to it. An IPv6
// source has no IPv4 mask: its mask is the empty text, which counts as a prefix of no bits.
struct RuleAddress {
  std::string addr;
  std::string mask;
  std::string maskBits;
  RuleSubnet ipsec;
};
[[nodiscard]] halden::Result<RuleAddress> ruleAddress(std::string_view sourceIP);

}  // namespace libnetweave
