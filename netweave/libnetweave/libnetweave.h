// The virtual-switch manager's operations, one per dispatcher action. Each runs on a started driver
// (halden::Start) and logs its steps. Operations that can fail return halden::MaybeFailure: absent
// on success, otherwise the failure whose message the dispatcher logs as "<action> failed:
// <message>". PurgeNetwork and RestartNetworkService never fail: they log each failed step.
#pragma once

#include <string_view>

#include "netweave/drivers/halden/errors.h"
#include "netweave/libnetweave/settings.h"

namespace libnetweave {

using halden::MaybeFailure;

// Each operation takes the dispatcher's flags and checks the ones it uses (settings.h) right after
// the step that comes first for it (whether the switch or port exists, where it asks that).

// Virtual-switch lifecycle (vswitch.cpp).
MaybeFailure CreateVswitch(const Flags& flags);
MaybeFailure UpdateVswitch(const Flags& flags);
MaybeFailure DeleteVswitch(const Flags& flags);
MaybeFailure ListVswitch(const Flags& flags);  // prints {"result":[...]} on success

// DHCP and DNS service (dhcp.cpp). `action` is "create" or "update".
MaybeFailure SetDHCPd(const Flags& flags, std::string_view action);
MaybeFailure PurgeDNSService(const Flags& flags);

// Physical bridge and interface queries (phybridge.cpp).
MaybeFailure CreatePhyBridge(const Flags& flags);
MaybeFailure GetIfaceConf(const Flags& flags);  // prints {"result":{...}} on success
MaybeFailure GetAllIfaceConf();                 // prints {"result":[...]} on success

// Purge and repair (repair.cpp). RepairNetwork fails only when a value is refused, before any
// step, or when the host library cannot be called; every other failed step is logged and the
// repair goes on.
void PurgeNetwork();
MaybeFailure RepairNetwork(const Flags& flags);

// Network service restart (service.cpp).
void RestartNetworkService();

}  // namespace libnetweave
