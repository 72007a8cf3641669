// The IPv4 subnets that the host's interfaces hold, as the kernel reports them through
// `/bin/ip -o -4 addr show`: the switches' bridges, the ports and whatever else has an address.
// Reading them changes nothing and makes no call to the host library or the service shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/net/ipv4.h"
#include "netweave/drivers/halden/errors.h"

namespace libnetweave {

struct InterfaceSubnet {
  std::string ifname;
  net::Ipv4Subnet subnet;  // the interface's address with its prefix length
};

// The entries of `ip -o -4 addr show` output, in its order: the interface name (second field,
// without a trailing ":") and the address after "inet" (an address without a prefix length counts
// as /32). Lines that do not read so are skipped.
std::vector<InterfaceSubnet> interfaceSubnets(std::string_view output);

// Runs the command and reads its output; a command that cannot run or fails is a plain failure.
[[nodiscard]] halden::Result<std::vector<InterfaceSubnet>> hostSubnets();

}  // namespace libnetweave
