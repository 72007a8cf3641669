// The DHCP service of a switch and the DNS service on its address. SetDHCPd and PurgeDNSService are
// declared in libnetweave.h; this header holds the step they share with their tests. Settings are
// checked before the host is asked anything, so a refused request changes nothing; once the host
// has taken a setting, a later failure undoes nothing.
#pragma once

#include "netweave/drivers/halden/errors.h"
#include "netweave/drivers/halden/linkcfg.h"
#include "netweave/libnetweave/libnetweave.h"
#include "netweave/libnetweave/settings.h"

namespace libnetweave {

// What a DHCP service takes: the range end is the second field of the lease range.
inline constexpr Takes kDhcpTakes{
    .bridge = true, .subnet = true, .range = RangeUse::RangeEnd, .dnsServers = true};

// The settings of an enabled server for the switch of `settings`: its lease range, the first two
// DNS servers (a second one of 0.0.0.0 counts as none), the switch's address as the clients'
// router.
halden::DHCPConf dhcpSettings(const Settings& settings);

}  // namespace libnetweave
