// The virtual-switch manager's operations, one per dispatcher action. Each runs on a started driver
// (halden::Start) and logs its steps. Operations that can fail return halden::Result<void>: true
// on success, otherwise the failure whose message the dispatcher logs as "<action> failed:
// <message>". PurgeNetwork and RestartNetworkService never fail: they log each failed step.
#pragma once

#include <string_view>

#include "netweave/drivers/halden/errors.h"
#include "netweave/libnetweave/settings.h"

namespace libnetweave {

using halden::Result;

// Each operation takes the dispatcher's flags and checks the ones it uses (settings.h) right after
// the step that comes first for it (whether the switch or port exists, where it asks that).

// Virtual-switch lifecycle (vswitch.cpp).
[[nodiscard]] Result<void> CreateVswitch(const Flags& flags);
[[nodiscard]] Result<void> UpdateVswitch(const Flags& flags);
[[nodiscard]] Result<void> DeleteVswitch(const Flags& flags);
[[nodiscard]] Result<void> ListVswitch(const Flags& flags);  // prints {"result":[...]} on success

// DHCP and DNS service (dhcp.cpp). `action` is "create" or "update".
[[nodiscard]] Result<void> SetDHCPd(const Flags& flags, std::string_view action);
[[nodiscard]] Result<void> PurgeDNSService(const Flags& flags);

// Physical bridge and interface queries (phybridge.cpp).
[[nodiscard]] Result<void> CreatePhyBridge(const Flags& flags);
[[nodiscard]] Result<void> GetIfaceConf(const Flags& flags);  // prints {"result":{...}} on success
[[nodiscard]] Result<void> GetAllIfaceConf();                 // prints {"result":[...]} on success

// Purge and repair (repair.cpp). RepairNetwork fails only when a value is refused, before any
// step, or when the host library cannot be called; every other failed step is logged and the
// repair goes on.
void PurgeNetwork();
[[nodiscard]] Result<void> RepairNetwork(const Flags& flags);

// Network service restart (service.cpp).
void RestartNetworkService();

}  // namespace libnetweave
