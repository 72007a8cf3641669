// The virtual-switch manager's operations, one per dispatcher action. Each runs on a started driver
// (halden::Start) and logs its steps. Operations that can fail return halden::MaybeFailure: absent
// on success, otherwise the failure whose message the dispatcher logs as "<action> failed:
// <message>". PurgeNetwork and RestartNetworkService never fail: they log each failed step.
#pragma once

#include <string>

#include "netweave/drivers/halden/errors.h"

namespace libnetweave {

using halden::MaybeFailure;

// Virtual-switch lifecycle (vswitch.cpp).
MaybeFailure CreateVswitch(const std::string& bridge, const std::string& addr,
                           const std::string& mask, const std::string& dhcprange, bool display);
MaybeFailure UpdateVswitch(const std::string& bridge, const std::string& addr,
                           const std::string& mask, const std::string& dhcprange, bool display);
MaybeFailure DeleteVswitch(const std::string& bridge);
MaybeFailure ListVswitch(const std::string& bridge);  // prints {"result":[...]} on success

// DHCP and DNS service (dhcp.cpp). `action` is "create" or "update".
MaybeFailure SetDHCPd(const std::string& bridge, const std::string& addr, const std::string& mask,
                      const std::string& dhcprange, const std::string& dnsservers,
                      const std::string& action);
MaybeFailure PurgeDNSService(const std::string& bridge);

// Physical bridge and interface queries (phybridge.cpp).
MaybeFailure CreatePhyBridge(const std::string& ifname, const std::string& bridge);
MaybeFailure GetIfaceConf(const std::string& ifname);  // prints {"result":{...}} on success
MaybeFailure GetAllIfaceConf();                        // prints {"result":[...]} on success

// Purge and repair (repair.cpp). RepairNetwork fails only when a value is refused, before any
// step, or when the host library cannot be called; every other failed step is logged and the
// repair goes on.
void PurgeNetwork();
MaybeFailure RepairNetwork(const std::string& bridge, const std::string& addr,
                           const std::string& mask, const std::string& dhcpRange,
                           const std::string& dns);

// Network service restart (service.cpp).
void RestartNetworkService();

}  // namespace libnetweave
