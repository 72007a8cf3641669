// Bridges laid over a physical port (Ethernet or bonding), and the interface queries that print
// the ports' configurations. CreatePhyBridge, GetIfaceConf and GetAllIfaceConf are declared in
// libnetweave.h; this header holds the steps they share with their tests. Every read and check of
// CreatePhyBridge comes before the bridge is stored, so a refused request changes nothing.
#pragma once

#include <string>
#include <string_view>

#include "common/json/json.h"
#include "netweave/drivers/halden/errors.h"
#include "netweave/libnetweave/libnetweave.h"

namespace libnetweave {

// Puts the address a DHCP port holds now into its configuration `port`: "ip" and "subnet_mask"
// from the first entry of the status's "IPv4" list, "default_gateway" from the status itself.
// An empty list fails with "No IPv4 settings for interface <ifname>!"; a status that is no object,
// has no "IPv4" list, or whose first entry is no object is refused as well, before `port` changes.
[[nodiscard]] halden::Result<void> takeCurrentAddress(json::Object& port, std::string_view status,
                                                      const std::string& ifname);

// The bond that a port's configuration says the port belongs to: its "bonding_name" when that is
// a text beginning with "bond"; empty otherwise.
std::string bondOf(const json::Value& port);

// The host's new-bridge object `bridge` with the port's addressing copied in (a member the port
// lacks as null) and the port named as its one physical NIC.
json::Object physicalBridge(json::Object bridge, const json::Object& port,
                            const std::string& ifname);

}  // namespace libnetweave
