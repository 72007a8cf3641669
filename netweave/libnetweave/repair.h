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

// The host commands of a repair. The switch name reaches them as an operand only: a checked name
// never begins with "-", and grep's patterns are marked with "-e" besides.
halden::Argv bridgeCheckCommand(const std::string& bridge);  // brctl showmacs <bridge>
halden::Argv natMentionCommand(const std::string& bridge);   // grep -q -e <bridge> nm_nat.conf
// grep for the switch's own daemon: "dhcpd_<bridge>" as a whole name, followed by a character that
// no interface name holds ("/", ":", white space, a control character) or by the end of the line,
// so that br1's filter never matches dhcpd_br10 (or dhcpd_br1.pid, "." being a name character).
halden::Argv daemonFilterCommand(const std::string& bridge);
halden::Argv iniqueryCommand(const std::string& bridge, const std::string& key,
                             const std::string& file);

// Whether the filtered process list names exactly one DHCP daemon: one non-empty line once
// trailing line feeds are cut.
bool oneDaemon(std::string_view filtered);

}  // namespace libnetweave
