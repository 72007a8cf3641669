// The host's service shell `svcsh` (found on PATH): NAT rules of the firewall service and the DNS
// service of a switch. Every run is `svcsh -w 60 <args...>` from an argument vector, empty stdin.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "netweave/drivers/halden/errors.h"

namespace halden {

// One NAT rule as ShowNATrule prints it: {"source_IP": "10.0.3.1/24", "incoming_if": "br1"}.
struct NatRule {
  std::string SourceIP;  // "source_IP": address with prefix length
  std::string Iface;     // "incoming_if"
};

// The NAT rule table, {"data": {"<incoming interface>": NatRule, ...}}. Member names match exactly,
// else ignoring letter case; other members are ignored.
struct NatRules {
  std::map<std::string, NatRule> Data;  // "data"
};

// Decodes ShowNATrule's output. A syntax error or a member of the wrong kind is a plain failure
// carrying the decoder's text; absent members leave their fields empty.
[[nodiscard]] Result<NatRules> decodeNatRules(std::string_view text);

// Runs svcsh with "-w", "60" and `args`. On success logs "[svcsh] parameters: <all args joined by
// spaces>" and "[svcsh] output: <output>" and returns the output less one trailing line feed.
// On a start failure or non-zero exit returns the NetweaveError
// "svcsh failed! parameters: <params> (response: <exit status or start failure>)", logging nothing.
[[nodiscard]] Result<std::string> execsvcsh(const std::vector<std::string>& args);

// svcsh <action> ip=<addr> netmask=<maskbits> incomingif=<bridge> outgoingif=all isvpn=0
[[nodiscard]] Result<void> SvcshIPTableRule(const std::string& action, const std::string& addr,
                                            const std::string& maskbits, const std::string& bridge);

// svcsh NetworkService.firewall.nat.ShowNATrule, decoded; a decoding failure is returned as is.
[[nodiscard]] Result<NatRules> SvcshShowIPTableRules();

// svcsh <action> ip=<addr>
[[nodiscard]] Result<void> SvcshDNS(const std::string& action, const std::string& addr);

}  // namespace halden
