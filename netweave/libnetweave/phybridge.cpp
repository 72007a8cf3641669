/*
 * Builds a physical bridge over an Ethernet or bonding port and answers the
 * interface-configuration queries, all through the halden host calls. CreatePhyBridge checks that
 * the port exists, validates its flags, reads and decodes the port's configuration, and refuses a
 * port that belongs to a bond. For a DHCP port it replaces the stored address with the one from
 * the port's live status, then copies the port's addressing members into a fresh bridge
 * configuration, stores it and brings the bridge up. GetIfaceConf and GetAllIfaceConf decode host
 * texts leniently through queried and print them; the listing reports each bond in place of its
 * member ports. The helpers keep no state between calls.
 */
#include "netweave/libnetweave/phybridge.h"

#include <set>

#include "netweave/drivers/halden/linkcfg.h"
#include "netweave/drivers/halden/log.h"
#include "netweave/drivers/halden/wrapper.h"
#include "netweave/libnetweave/result.h"
#include "netweave/libnetweave/settings.h"

namespace libnetweave {

using halden::Fail;
using halden::NetweaveError;
using halden::Result;

namespace {

// The members a physical bridge takes over from its port.
constexpr const char* kCopied[] = {
    "ip",
    "ip4_type",
    "subnet_mask",
    "default_gateway",
    "iptables_forward",
    "domain_name_server_1",
    "domain_name_server_2",
    "domain_name_server_type",
};

// The configuration of an Ethernet or bonding port, chosen by its name.
Result<std::string> portConf(const std::string& ifname, int idx) {
  // The port's type comes only from its name prefix: "eth3" is read as Ethernet and "bond0" as
  // bonding. The index is passed through to the host call unchanged.
  if (ifname.starts_with("eth")) return halden::GetEthernetConf(idx);
  if (ifname.starts_with("bond")) return halden::GetBondingConf(idx);
  // Any other name, for example "br0", is refused before the host is asked for anything.
  return Fail(NetweaveError{"Not supported interface type!"});
}

// A host text that must be an object to be filled or copied from; `what` names it in the refusal.
Result<json::Object> objectOf(const std::string& text, const std::string& what) {
  // When decoding fails, the refusal quotes the decoder's own message after the name given in
  // `what`.
  auto decoded = json::Decode(text);
  if (!decoded)
    return Fail(NetweaveError{"Invalid " + what + ": " + decoded.error().message + "!"});
  // Text that decodes to a list, a number or another non-object is refused, and the refusal names
  // its kind by KindName.
  if (!decoded->IsObject()) {
    return Fail(NetweaveError{"Invalid " + what + ": a JSON " +
                              std::string(json::KindName(decoded->kind())) + " is not an object!"});
  }
  return std::move(*decoded->AsObject());
}

// A query's view of a host text: decoded over an empty object, so that text the decoder refuses
// reports as {} and "null" as null.
json::Value queried(const std::string& text) {
  json::Value value = json::Object{};
  (void)json::DecodeInto(text, value);
  return value;
}

// Returns null when the member is absent. That way the callers can tell an absent member apart
// from one whose value is null.
const json::Value* member(const json::Object& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &found->second;
}

}  // namespace

halden::Result<void> takeCurrentAddress(json::Object& port, std::string_view status,
                                        const std::string& ifname) {
  // A decode failure leaves no value to search, so it ends in the same "no IPv4 list" refusal as a
  // status without the member.
  auto decoded = json::Decode(status);
  const json::Value* list = decoded ? decoded->Find("IPv4") : nullptr;
  if (!list || !list->IsList()) {
    return halden::Fail(NetweaveError{"Invalid status of interface " + ifname + ": no IPv4 list!"});
  }
  if (list->AsList()->empty())
    return halden::Fail(NetweaveError{"No IPv4 settings for interface " + ifname + "!"});
  // Only the first entry is used; any later addresses on the interface are ignored.
  const json::Value& first = list->AsList()->front();
  if (!first.IsObject()) {
    return halden::Fail(
        NetweaveError{"Invalid status of interface " + ifname + ": an IPv4 entry is no object!"});
  }
  // Absent members become null instead of keeping the port's stored values. For example, a status
  // entry {} turns ip and subnet_mask into null.
  auto valueOf = [](const json::Value* found) { return found ? *found : json::Value(); };
  port["ip"] = valueOf(first.Find("ip"));
  port["subnet_mask"] = valueOf(first.Find("netmask"));
  // The gateway is read from the top level of the status, not from the IPv4 entry.
  port["default_gateway"] = valueOf(decoded->Find("default_gateway"));
  return {};
}

// Returns the bond's name only when bonding_name is a text starting with "bond", so "bond0" gives
// "bond0". A missing member, a non-text value or a name like "eth2" gives "", which callers read
// as "no bond".
std::string bondOf(const json::Value& port) {
  const json::Value* bonding = port.Find("bonding_name");
  if (!bonding || !bonding->IsText() || !bonding->AsText()->starts_with("bond")) return "";
  return *bonding->AsText();
}

// Takes the bridge by value and returns it. Each of the eight members in kCopied is overwritten,
// with null when the port lacks it, while the bridge's other members are kept.
json::Object physicalBridge(json::Object bridge, const json::Object& port,
                            const std::string& ifname) {
  for (const char* name : kCopied) {
    const json::Value* value = member(port, name);
    bridge[name] = value ? *value : json::Value();
  }
  bridge["physical_nic"] = ifname;
  bridge["number_of_physical_nic"] = 1;
  bridge["ip6_type"] = "DISABLED";
  return bridge;
}

Result<void> CreatePhyBridge(const Flags& flags) {
  // The existence check runs on the raw flag before parseSettings. Its index is later passed to
  // the port-configuration read.
  int idx = halden::GetIfIdx(flags.ifname);
  if (idx < 0) return halden::Fail(NetweaveError{"Bridge " + flags.ifname + " does not exist!"});
  auto settings = parseSettings(flags, Takes{.ifname = true, .bridge = true});
  if (!settings) return halden::Fail(settings.error());
  const std::string& ifname = settings->ifname;
  const std::string& bridge = settings->bridge;
  auto portText = portConf(ifname, idx);
  if (!portText) return halden::Fail(portText.error());
  auto port = objectOf(*portText, "interface config of " + ifname);
  if (!port) return halden::Fail(port.error());
  // A bond's member port carries no traffic of its own: the bond it belongs to is what to bridge.
  if (std::string bond = bondOf(json::Value(*port)); !bond.empty()) {
    return halden::Fail(
        invalid("-ifname", ifname,
                "the port is part of the bond " + bond + "; give -ifname " + bond + " instead"));
  }

  const json::Value* type = member(*port, "ip4_type");
  // Only an ip4_type that is exactly the text "DHCP" triggers the status read; a static port keeps
  // its stored address.
  if (type && type->IsText() && *type->AsText() == "DHCP") {
    auto status = halden::GetIfStatus(idx);
    if (!status) return halden::Fail(status.error());
    if (auto done = takeCurrentAddress(*port, *status, ifname); !done) return done;
  }

  // NewBridge yields the new bridge's configuration as text, which must decode to an object before
  // it can be filled.
  auto fresh = halden::NewBridge(bridge);
  if (!fresh) return halden::Fail(fresh.error());
  auto bridgeConf = objectOf(*fresh, "bridge config of " + bridge);
  if (!bridgeConf) return halden::Fail(bridgeConf.error());
  json::Object conf = physicalBridge(std::move(*bridgeConf), *port, ifname);

  // The configuration is stored before the bridge is brought up. If storing fails, the function
  // returns without calling SetBridgeUp.
  if (auto done = halden::SetBridgeConf(bridge, json::Encode(json::Value(std::move(conf))));
      !done) {
    return done;
  }
  if (auto done = halden::SetBridgeUp(bridge); !done) return done;
  halden::Info("successfully created physical bridge: ", bridge);
  return {};
}

Result<void> GetIfaceConf(const Flags& flags) {
  int idx = halden::GetIfIdx(flags.ifname);
  if (idx < 0) return halden::Fail(NetweaveError{"Ifname " + flags.ifname + " does not exist!"});
  auto settings = parseSettings(flags, Takes{.ifname = true});
  if (!settings) return halden::Fail(settings.error());
  const std::string& ifname = settings->ifname;
  auto text = portConf(ifname, idx);
  if (!text) return halden::Fail(text.error());
  // Because queried is used, text that does not decode prints as {} instead of failing the query.
  if (auto done = printResult(queried(*text)); !done) return done;
  halden::Info("successfully get ifname config: ", ifname);
  return {};
}

Result<void> GetAllIfaceConf() {
  auto counted = halden::GetIfCount();
  if (!counted) return halden::Fail(counted.error());
  int count = *counted;
  // A count of zero is refused as well as a negative one.
  if (count <= 0) return halden::Fail(NetweaveError{"The ethernet count less than 0!"});

  json::List result;
  std::set<std::string> bondMap;  // bonds already reported, by name
  for (int n = 0; n < count; ++n) {
    // The ports are assumed to be named eth0 through eth<count-1>, and each index is looked up by
    // that name.
    auto text = halden::GetEthernetConf(halden::GetIfIdx("eth" + std::to_string(n)));
    if (!text) return halden::Fail(text.error());
    json::Value port = queried(*text);

    const std::string bond = bondOf(port);
    if (bond.empty()) {
      result.push_back(std::move(port));
      continue;
    }
    // A bond is read once per member port, but reported at its first port only.
    auto bondText = halden::GetBondingConf(halden::GetIfIdx(bond));
    if (!bondText) return halden::Fail(bondText.error());
    // A bond is placed at the position of its first member. For example, with eth1 and eth2 in
    // bond0, bond0 stands where eth1 would, and eth2 adds nothing. A failed bond read still fails
    // the whole listing, even for a later member.
    if (!bondMap.contains(bond)) result.push_back(queried(*bondText));
    bondMap.insert(bond);
  }
  return printResult(json::Value(std::move(result)));
}

}  // namespace libnetweave
