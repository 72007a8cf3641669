#include "netweave/libnetweave/vswitch.h"

#include "common/json/json.h"
#include "netweave/drivers/halden/command.h"
#include "netweave/drivers/halden/linkcfg.h"
#include "netweave/drivers/halden/log.h"
#include "netweave/drivers/halden/svcsh.h"
#include "netweave/drivers/halden/util.h"
#include "netweave/drivers/halden/wrapper.h"
#include "netweave/libnetweave/cidr.h"
#include "netweave/libnetweave/ipsec.h"
#include "netweave/libnetweave/result.h"
#include "netweave/libnetweave/subnets.h"
#include "netweave/libnetweave/validate.h"

namespace libnetweave {

using halden::Failure;
using halden::NetweaveError;
using halden::Result;

namespace {

constexpr const char* kAddNatRule = "NetworkService.firewall.nat.AddNATrule";
constexpr const char* kDelNatRule = "NetworkService.firewall.nat.DelNATrule";

NetweaveError doesNotExist(const std::string& bridge) {
  return NetweaveError{"Vswitch " + bridge + " does not exist!"};
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The host's bridge object as a map to fill. Anything but an object is refused: filling an empty
// map instead would store a configuration without every member the host gave.
Result<halden::BridgeConfig> bridgeObject(const std::string& text, const std::string& bridge) {
  auto decoded = json::Decode(text);
  if (!decoded) {
    return halden::Fail(
        NetweaveError{"Invalid bridge config of " + bridge + ": " + decoded.error().message + "!"});
  }
  if (!decoded->IsObject()) {
    return halden::Fail(NetweaveError{"Invalid bridge config of " + bridge + ": a JSON " +
                                      std::string(json::KindName(decoded->kind())) +
                                      " is not an object!"});
  }
  return std::move(*decoded->AsObject());
}

// Stores the switch's static IPv4 settings, brings the bridge up and adds its NAT rule: the
// steps that creating and updating a switch share, in this order, stopping at the first failure.
halden::MaybeFailure applySwitch(halden::BridgeConfig conf, const std::string& bridge,
                                 const std::string& addr, const std::string& mask,
                                 const std::string& gateway, bool display) {
  halden::UpdateBridgeConf(conf, bridge, addr, mask, gateway, display);
  if (auto failed = halden::SetBridgeConf(bridge, json::Encode(json::Value(std::move(conf))))) {
    return failed;
  }
  if (auto failed = halden::SetBridgeUp(bridge)) return failed;
  return halden::SvcshIPTableRule(kAddNatRule, addr, halden::ToMaskBits(mask), bridge);
}

// The NAT rule of `bridge` as the firewall holds it; nothing when it has none.
Result<std::optional<RuleAddress>> natRuleOf(const std::string& bridge) {
  auto rules = halden::SvcshShowIPTableRules();
  if (!rules) return halden::Fail(rules.error());
  auto entry = rules->Data.find(bridge);
  if (entry == rules->Data.end()) return std::optional<RuleAddress>();
  auto old = ruleAddress(entry->second.SourceIP);
  if (!old) return halden::Fail(old.error());
  return std::optional<RuleAddress>(std::move(*old));
}

// Takes the switch's NAT rule out of the firewall and returns the address it named; nothing when
// the bridge has no rule (not a switch of ours: it is left alone).
Result<std::optional<RuleAddress>> dropNatRule(const std::string& bridge) {
  auto old = natRuleOf(bridge);
  if (!old || !*old) return old;
  const RuleAddress& was = **old;
  if (auto failed =
          halden::SvcshIPTableRule(kDelNatRule, was.addr, halden::ToMaskBits(was.mask), bridge)) {
    return halden::Fail(*failed);
  }
  return old;
}

// The switch's values as creating and updating it use them, checked before the host is asked
// anything; the gateway is the second field of the lease range.
Result<std::string> checkedGateway(const std::string& bridge, const std::string& addr,
                                   const std::string& mask, const std::string& dhcprange) {
  for (const Refusal& bad :
       {checkIfName("-bridge", bridge), checkAddress("-addr", addr), checkMask("-mask", mask)}) {
    if (bad) return halden::Fail(*bad);
  }
  auto gateway = gatewayOf(dhcprange);
  if (!gateway) return gateway;
  for (const Refusal& bad :
       {checkAddressList("-dhcprange", dhcprange), checkRange(addr, mask, dhcprange)}) {
    if (bad) return halden::Fail(*bad);
  }
  return gateway;
}

// Refuses a subnet that another interface of the host (a switch, a port) already holds, as the
// kernel reports it; `bridge`'s own addresses are no conflict when it is updated.
MaybeFailure checkSubnetIsFree(const std::string& bridge, const std::string& addr,
                               const std::string& mask) {
  auto taken = hostSubnets();
  if (!taken) return taken.error();
  if (auto bad = checkSubnetFree(bridge, addr, mask, *taken)) return *bad;
  return std::nullopt;
}

}  // namespace

Result<std::string> gatewayOf(std::string_view dhcprange) {
  auto fields = halden::Split(dhcprange, ',');
  if (fields.size() < 2) {
    return halden::Fail(NetweaveError{"Invalid dhcp range \"" + std::string(dhcprange) +
                                      "\": no gateway after a comma!"});
  }
  return std::string(fields[1]);
}

std::vector<std::string> bridgeNames(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : halden::Split(output, '\n')) {
    auto fields = halden::Split(line, ':');
    if (fields.size() >= 3) names.emplace_back(trimSpace(fields[1]));
  }
  return names;
}

Result<RuleAddress> ruleAddress(std::string_view sourceIP) {
  auto cidr = ParseCidr(sourceIP);
  if (!cidr) return halden::Fail(Failure::Plain(cidr.error()));
  return RuleAddress{cidr->AddressText(), halden::Ipv4MaskString(cidr->MaskHex())};
}

MaybeFailure CreateVswitch(const std::string& bridge, const std::string& addr,
                           const std::string& mask, const std::string& dhcprange, bool display) {
  if (halden::GetIfIdx(bridge) >= 0) return NetweaveError{"Vswitch " + bridge + " already exists!"};
  auto gateway = checkedGateway(bridge, addr, mask, dhcprange);
  if (!gateway) return gateway.error();
  if (auto taken = checkSubnetIsFree(bridge, addr, mask)) return taken;
  auto created = halden::NewBridge(bridge);
  if (!created) return created.error();
  auto conf = bridgeObject(*created, bridge);
  if (!conf) return conf.error();
  if (auto failed = applySwitch(std::move(*conf), bridge, addr, mask, *gateway, display)) {
    return failed;
  }
  halden::Info("successfully created vswitch: ", bridge);
  return halden::LogAndGoOn(setIPsecRule(addr, mask), "CreateVswitch setIPsecRule failed: ");
}

MaybeFailure UpdateVswitch(const std::string& bridge, const std::string& addr,
                           const std::string& mask, const std::string& dhcprange, bool display) {
  int idx = halden::GetIfIdx(bridge);
  if (idx < 0) return doesNotExist(bridge);
  auto gateway = checkedGateway(bridge, addr, mask, dhcprange);
  if (!gateway) return gateway.error();
  if (auto taken = checkSubnetIsFree(bridge, addr, mask)) return taken;
  auto stored = halden::GetBridgeConf(idx);
  if (!stored) return stored.error();
  auto conf = bridgeObject(*stored, bridge);
  if (!conf) return conf.error();
  auto old = dropNatRule(bridge);
  if (!old) return old.error();
  if (!*old) return std::nullopt;  // not a switch of ours: leave it alone
  const RuleAddress& was = **old;
  if (auto failed = applySwitch(std::move(*conf), bridge, addr, mask, *gateway, display)) {
    return failed;
  }
  halden::Info("successfully updated vswitch: ", bridge);
  // Without the old rule gone, a new one is not added.
  if (auto failed = deleteIPsecRule(bridge, was.addr, was.mask)) {
    return halden::LogAndGoOn(std::move(failed), "UpdateVswitch deleteIPsecRule failed: ");
  }
  return halden::LogAndGoOn(setIPsecRule(addr, mask), "UpdateVswitch setIPsecRule failed: ");
}

MaybeFailure DeleteVswitch(const std::string& bridge) {
  int idx = halden::GetIfIdx(bridge);
  if (idx < 0) return doesNotExist(bridge);
  if (auto bad = checkIfName("-bridge", bridge)) return *bad;
  auto old = dropNatRule(bridge);
  if (!old) return old.error();
  if (!*old) return std::nullopt;  // not a switch of ours: leave it alone
  const RuleAddress& was = **old;
  if (auto failed = halden::DeleteBridge(idx)) return failed;
  // Applying the configuration after its removal is what takes the device down.
  if (auto failed = halden::SetBridgeUp(bridge)) return failed;
  halden::Info("successfully deleted vswitch: ", bridge);
  return halden::LogAndGoOn(deleteIPsecRule(bridge, was.addr, was.mask),
                            "DeleteVswitch deleteIPsecRule failed: ");
}

MaybeFailure ListVswitch(const std::string& bridge) {
  std::vector<std::string> names;
  if (!bridge.empty()) {
    if (halden::GetIfIdx(bridge) < 0) return doesNotExist(bridge);
    if (auto bad = checkIfName("-bridge", bridge)) return *bad;
    names.push_back(bridge);
  } else {
    auto listed = halden::RunCommand({"/bin/ip", "-o", "link", "show", "type", "bridge"});
    if (!listed.Ok()) return Failure::Plain(listed.failure);
    names = bridgeNames(listed.out);
  }

  json::List configs;
  for (const std::string& name : names) {
    int idx = halden::GetIfIdx(name);
    if (idx < 0) return doesNotExist(name);
    auto stored = halden::GoOnPast(halden::GetBridgeConf(idx), [&](const Failure&) {
      halden::Error("Failed to get config of " + name + "(idx: " + std::to_string(idx) + ")");
    });
    if (!stored) return stored.error();
    if (!*stored) continue;
    auto decoded = json::Decode(**stored);
    if (decoded && decoded->IsObject()) {
      configs.push_back(std::move(*decoded));
    } else {
      configs.emplace_back();  // null: the entry stays, as the host library gave nothing usable
    }
  }

  return printResult(configs.empty() ? json::Value() : json::Value(std::move(configs)));
}

}  // namespace libnetweave
