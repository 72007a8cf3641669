// Maintenance of the host's network setup: PurgeNetwork drops the NAT rules of the container
// engines' default bridges, RepairNetwork brings one switch back (bridge, IPv4 mode, NAT rule, one
// DHCP daemon). Both are declared in libnetweave.h; neither fails: each failed step is logged at
// error level and the next step runs. This header holds the steps they share with their tests.
#pragma once

#include <string>
#include <string_view>

#include "netweave/drivers/halden/command.h"
#include "netweave/libnetweave/libnetweave.h"

namespace libnetweave {

// The host commands of a repair. The switch name always reaches them as an operand, never as an
// option, whatever it begins with ("--" ends brctl's options, "-e" marks grep's pattern);
// iniquery takes its section by position and offers no such marker.
halden::Argv bridgeCheckCommand(const std::string& bridge);   // brctl showmacs -- <bridge>
halden::Argv natMentionCommand(const std::string& bridge);    // grep -q -e <bridge> nm_nat.conf
halden::Argv daemonFilterCommand(const std::string& bridge);  // grep [d]hcpd_<bridge>
halden::Argv iniqueryCommand(const std::string& bridge, const std::string& key,
                             const std::string& file);

// Whether the filtered process list names exactly one DHCP daemon: one non-empty line once
// trailing line feeds are cut.
bool oneDaemon(std::string_view filtered);

}  // namespace libnetweave
