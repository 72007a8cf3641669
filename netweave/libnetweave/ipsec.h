// The host's IP-security rules file, /etc/config/ipsec.conf: one line "1:<network>:<mask>:0:<unix
// time>" per virtual switch's subnet. The file belongs to the host; only lines that begin with a
// subnet's prefix "1:<network>:<mask>:0:" are ever added or removed, and it is never created here.
// Runs that change the file take turns: each holds an exclusive lock on ipsec.conf.lock beside it
// from before it reads the rules until they are written, so no run's line is lost to another's
// rewrite. Readers need no lock: the file is only ever appended to or replaced whole.
#pragma once

#include <functional>
#include <string>

#include "common/net/ipv4.h"
#include "netweave/drivers/halden/errors.h"

namespace libnetweave {

// Where the rules live and what runs after a rule is added. The defaults are the host's; tests
// point them elsewhere.
struct IPsecRulesFile {
  std::string dir = "/etc/config";  // also where the rewrite's temporary file is made
  std::string name = "ipsec.conf";
  std::function<void()> restart;  // empty: RestartNetworkService

  std::string Path() const { return dir + "/" + name; }
  std::string LockPath() const { return Path() + ".lock"; }
};

// A subnet as its rule lines name it: they begin "1:<network>:<mask>:0:".
struct RuleSubnet {
  std::string network;  // the address with the mask applied, dotted
  std::string mask;     // dotted

  std::string Prefix() const { return "1:" + network + ":" + mask + ":0:"; }
};
RuleSubnet ruleSubnetOf(const net::Ipv4Subnet& subnet);

// True when a line of `subnet` exists. A missing file or a read failure answers false.
bool checkIPsecRule(const RuleSubnet& subnet, const IPsecRulesFile& file = {});

// Appends the line of `subnet` (10.0.3.1/24 gives "1:10.0.3.0:255.255.255.0:0:<now>") under the
// lock, then restarts the network service (with the lock released, before the file is closed). A
// subnet that already has a line fails with the plain text "set duplicate rule - addr: <address>,
// mask: <mask>"; file failures carry the system's text.
[[nodiscard]] halden::Result<void> setIPsecRule(const net::Ipv4Subnet& subnet,
                                                const IPsecRulesFile& file = {});

// Rewrites the file without any line of `subnet`: other lines keep their order, lose a trailing
// carriage return, and all end in "\n"; a line of 64 KiB or more fails the rewrite. The new file is
// made beside the old one (ipsec-<n>.conf, owner-only permission), synced and renamed over it, so
// the rules file is always either the old or the complete new one; on failure the temporary file
// is removed. The whole rewrite holds the lock. `bridge` is not used. The network service is not
// restarted.
[[nodiscard]] halden::Result<void> deleteIPsecRule(const std::string& bridge,
                                                   const RuleSubnet& subnet,
                                                   const IPsecRulesFile& file = {});

}  // namespace libnetweave
