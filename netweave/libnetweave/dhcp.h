// The DHCP service of a switch and the DNS service on its address. SetDHCPd and PurgeDNSService are
// declared in libnetweave.h; this header holds the step they share with their tests. Settings are
// checked before the host is asked anything, so a refused request changes nothing; once the host
// has taken a setting, a later failure undoes nothing.
#pragma once

#include <string>
#include <string_view>

#include "netweave/drivers/halden/errors.h"
#include "netweave/drivers/halden/linkcfg.h"
#include "netweave/libnetweave/libnetweave.h"

namespace libnetweave {

// The settings of an enabled server for `bridge`: the range from "start,end", the first two DNS
// servers of the comma-separated `dnsservers` (a second one of "0.0.0.0" counts as none), `addr`
// as the clients' router. A range without an end after a comma is refused: the host would be
// handed an empty range end.
halden::Result<halden::DHCPConf> dhcpSettings(const std::string& bridge, const std::string& addr,
                                              const std::string& mask, const std::string& dhcprange,
                                              const std::string& dnsservers);

}  // namespace libnetweave
