// The host network library's operations as the actions use them, and the records that travel
// through them. Each operation goes through one shim call (cdriver_linkcfg.h): texts are passed as
// zero-terminated copies, a result buffer is copied up to its first zero byte (never past its 4096
// bytes) and released on every path. Operations that read a buffer judge only its text: an empty
// text fails, a filled one succeeds whatever the host's code. The others judge only the code: 0 is
// success, anything else fails with "<funcName> failed: [<code as signed hex>]", e.g. [-0x100e].
// Every failure is a NetweaveError. Needs a started driver (Start); one flow of control.
#pragma once

#include <string>
#include <string_view>

#include "common/json/json.h"
#include "netweave/drivers/halden/errors.h"

namespace halden {

// The host's JSON object of a new bridge named `bridge` (never stored by the host by itself).
// Fails with "... failed: Empty bridge config!".
[[nodiscard]] Result<std::string> NewBridge(std::string_view bridge);

// The stored configuration of the bridge with interface index `idx`.
// Fails with "... failed: The bridge config not exists!".
[[nodiscard]] Result<std::string> GetBridgeConf(int idx);

// Stores `json` as the configuration of `bridge`; the host is told the text's length in bytes.
[[nodiscard]] Result<void> SetBridgeConf(std::string_view bridge, std::string_view json);

// Applies the stored configuration of `bridge` (creating, changing or removing the device).
[[nodiscard]] Result<void> SetBridgeUp(std::string_view bridge);

// Removes the stored configuration of the bridge with interface index `idx`.
[[nodiscard]] Result<void> DeleteBridge(int idx);

// The host's DHCP server list: an object with one member per served interface, each holding the
// DHCPConf members. The shim retries while the host is busy; if it stays busy the text is empty
// and this fails with "... failed: Empty DHCPd config!".
[[nodiscard]] Result<std::string> GetDHCPdConf();

// Adds or changes the DHCP server of the interface with index `idx`; `json` is an encoded DHCPConf.
[[nodiscard]] Result<void> CreateDHCPServer(int idx, std::string_view json);
[[nodiscard]] Result<void> UpdateDHCPServer(int idx, std::string_view json);

// Interface objects of an Ethernet port, a bonding port, and the live status of any interface.
// Each fails with "... failed: Empty interface config!".
[[nodiscard]] Result<std::string> GetEthernetConf(int idx);
[[nodiscard]] Result<std::string> GetBondingConf(int idx);
[[nodiscard]] Result<std::string> GetIfStatus(int idx);

// The host's interface count, passed through unjudged (0 and negative results included); fails
// only with the end of the run when the library cannot be called.
[[nodiscard]] Result<int> GetIfCount();

// One bridge or interface as the host reports and accepts it. Held as a generic object so that
// members the tool never names pass through unchanged; encoding sorts members by name.
using BridgeConfig = json::Object;

// Fills the static IPv4 members of a virtual switch into `conf` and returns it: "ip4_type"
// "STATIC", "ip" addr, "subnet_mask" mask, "default_gateway" gateway, "ip6_type" "DISABLED",
// "iptables_forward" "1", and with `display` the "display_name" "Container Network (<bridge>)".
// Every other member, an existing "display_name" without `display` included, is left as it was.
BridgeConfig& UpdateBridgeConf(BridgeConfig& conf, std::string_view bridge, std::string_view addr,
                               std::string_view mask, std::string_view gateway, bool display);

// The configuration of one DHCP server. Encoded with its nine members in declaration order (not
// sorted), every member present.
struct DHCPConf {
  std::string IfName;        // "ifname"
  std::string IPStart;       // "dhcp_ip_range_s"
  std::string IPEnd;         // "dhcp_ip_range_e"
  std::string DHCPMask;      // "dhcp_mask"
  std::string DHCPStatus;    // "dhcp_status": "enable" or "disable"
  std::string MaxLeaseTime;  // "max_lease_time"
  std::string DNSFst;        // "DNS_primary"
  std::string DNSSnd;        // "DNS_secondary", may be empty
  std::string Routers;       // "option_routers"

  bool operator==(const DHCPConf&) const = default;
};

// The nine members in declaration order, every one present ("" for an empty field).
std::string EncodeDHCPConf(const DHCPConf& conf);

// Reads the members of the JSON object `text` into `conf`, as a record is read: a member matches
// a field by its exact name, else by a name that differs only in letter case; unknown members are
// ignored and missing ones leave their field as it was. A member that is not a text leaves its
// field as it was and is reported while the others still apply; `null` reads nothing and succeeds.
// Failures are the decoder's plain texts.
[[nodiscard]] Result<void> DecodeDHCPConf(std::string_view text, DHCPConf& conf);

// An enabled server with the lease time of 43200 seconds.
DHCPConf NewDHCPdConf(std::string_view bridge, std::string_view ipstart, std::string_view ipend,
                      std::string_view mask, std::string_view dnsfst, std::string_view dnssnd,
                      std::string_view addr);

}  // namespace halden
