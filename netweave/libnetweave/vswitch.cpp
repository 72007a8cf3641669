#include "netweave/libnetweave/vswitch.h"

#include "common/json/json.h"
#include "common/net/ip.h"
#include "netweave/drivers/halden/command.h"
#include "netweave/drivers/halden/linkcfg.h"
#include "netweave/drivers/halden/log.h"
#include "netweave/drivers/halden/svcsh.h"
#include "netweave/drivers/halden/util.h"
#include "netweave/drivers/halden/wrapper.h"
#include "netweave/libnetweave/ipsec.h"
#include "netweave/libnetweave/result.h"
#include "netweave/libnetweave/settings.h"
#include "netweave/libnetweave/subnets.h"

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
halden::Result<void> applySwitch(halden::BridgeConfig conf, const Settings& settings) {
  const std::string& bridge = settings.bridge;
  halden::UpdateBridgeConf(conf, bridge, settings.Addr(), settings.Mask(),
                           net::FormatIpv4(settings.range->end), settings.display);
  if (auto done = halden::SetBridgeConf(bridge, json::Encode(json::Value(std::move(conf))));
      !done) {
    return done;
  }
  if (auto done = halden::SetBridgeUp(bridge); !done) return done;
  return halden::SvcshIPTableRule(kAddNatRule, settings.Addr(), settings.MaskBits(), bridge);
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
  if (auto done = halden::SvcshIPTableRule(kDelNatRule, was.addr, was.maskBits, bridge); !done) {
    return halden::Fail(done.error());
  }
  return old;
}

// What creating and updating a switch take: the gateway is the second field of the lease range.
constexpr Takes kSwitchTakes{.bridge = true, .subnet = true, .range = RangeUse::Gateway};

// The switch's settings, checked before the host is asked anything; then a subnet that another
// interface of the host (a switch, a port) already holds, as the kernel reports it, is refused
// (the switch's own addresses are no conflict when it is updated).
Result<Settings> switchSettings(const Flags& flags) {
  auto settings = parseSettings(flags, kSwitchTakes);
  if (!settings) return halden::Fail(settings.error());
  auto taken = hostSubnets();
  if (!taken) return halden::Fail(taken.error());
  if (auto apart = checkSubnetFree(*settings, *taken); !apart) return halden::Fail(apart.error());
  return std::move(*settings);
}

// The checked -bridge of an action that takes no other flag.
Result<std::string> checkedBridge(const Flags& flags) {
  auto settings = parseSettings(flags, Takes{.bridge = true});
  if (!settings) return halden::Fail(settings.error());
  return settings->bridge;
}

}  // namespace

std::vector<std::string> bridgeNames(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : halden::Split(output, '\n')) {
    auto fields = halden::Split(line, ':');
    if (fields.size() >= 3) names.emplace_back(trimSpace(fields[1]));
  }
  return names;
}

Result<RuleAddress> ruleAddress(std::string_view sourceIP) {
  auto cidr = net::ParseCidr(sourceIP);
  if (!cidr) return halden::Fail(Failure::Plain("invalid CIDR address: " + std::string(sourceIP)));
  RuleAddress rule;
  rule.addr = cidr->addr.Text();
  rule.mask = halden::Ipv4MaskString(cidr->MaskHex());
  rule.maskBits = halden::ToMaskBits(rule.mask);
  net::Cidr network = *cidr;
  if (!cidr->AsIpv4()) network.bits = 0;  // as its empty mask says
  rule.ipsec = RuleSubnet{network.NetworkText(), rule.mask};
  return rule;
}

Result<void> CreateVswitch(const Flags& flags) {
  const std::string& bridge = flags.bridge;
  if (halden::GetIfIdx(bridge) >= 0)
    return halden::Fail(NetweaveError{"Vswitch " + bridge + " already exists!"});
  auto settings = switchSettings(flags);
  if (!settings) return halden::Fail(settings.error());
  auto created = halden::NewBridge(bridge);
  if (!created) return halden::Fail(created.error());
  auto conf = bridgeObject(*created, bridge);
  if (!conf) return halden::Fail(conf.error());
  if (auto done = applySwitch(std::move(*conf), *settings); !done) return done;
  halden::Info("successfully created vswitch: ", bridge);
  return halden::LogAndGoOn(setIPsecRule(settings->subnet), "CreateVswitch setIPsecRule failed: ");
}

Result<void> UpdateVswitch(const Flags& flags) {
  const std::string& bridge = flags.bridge;
  int idx = halden::GetIfIdx(bridge);
  if (idx < 0) return halden::Fail(doesNotExist(bridge));
  auto settings = switchSettings(flags);
  if (!settings) return halden::Fail(settings.error());
  auto stored = halden::GetBridgeConf(idx);
  if (!stored) return halden::Fail(stored.error());
  auto conf = bridgeObject(*stored, bridge);
  if (!conf) return halden::Fail(conf.error());
  auto old = dropNatRule(bridge);
  if (!old) return halden::Fail(old.error());
  if (!*old) return {};  // not a switch of ours: leave it alone
  const RuleAddress& was = **old;
  if (auto done = applySwitch(std::move(*conf), *settings); !done) return done;
  halden::Info("successfully updated vswitch: ", bridge);
  // Without the old rule gone, a new one is not added.
  if (auto done = deleteIPsecRule(bridge, was.ipsec); !done) {
    return halden::LogAndGoOn(std::move(done), "UpdateVswitch deleteIPsecRule failed: ");
  }
  return halden::LogAndGoOn(setIPsecRule(settings->subnet), "UpdateVswitch setIPsecRule failed: ");
}

Result<void> DeleteVswitch(const Flags& flags) {
  int idx = halden::GetIfIdx(flags.bridge);
  if (idx < 0) return halden::Fail(doesNotExist(flags.bridge));
  auto bridge = checkedBridge(flags);
  if (!bridge) return halden::Fail(bridge.error());
  auto old = dropNatRule(*bridge);
  if (!old) return halden::Fail(old.error());
  if (!*old) return {};  // not a switch of ours: leave it alone
  const RuleAddress& was = **old;
  if (auto done = halden::DeleteBridge(idx); !done) return done;
  // Applying the configuration after its removal is what takes the device down.
  if (auto done = halden::SetBridgeUp(*bridge); !done) return done;
  halden::Info("successfully deleted vswitch: ", *bridge);
  return halden::LogAndGoOn(deleteIPsecRule(*bridge, was.ipsec),
                            "DeleteVswitch deleteIPsecRule failed: ");
}

Result<void> ListVswitch(const Flags& flags) {
  std::vector<std::string> names;
  if (!flags.bridge.empty()) {
    if (halden::GetIfIdx(flags.bridge) < 0) return halden::Fail(doesNotExist(flags.bridge));
    auto bridge = checkedBridge(flags);
    if (!bridge) return halden::Fail(bridge.error());
    names.push_back(*bridge);
  } else {
    auto listed = halden::RunCommand({"/bin/ip", "-o", "link", "show", "type", "bridge"});
    if (!listed.Ok()) return halden::Fail(Failure::Plain(listed.failure));
    names = bridgeNames(listed.out);
  }

  json::List configs;
  for (const std::string& name : names) {
    int idx = halden::GetIfIdx(name);
    if (idx < 0) return halden::Fail(doesNotExist(name));
    auto stored = halden::GoOnPast(halden::GetBridgeConf(idx), [&](const Failure&) {
      halden::Error("Failed to get config of " + name + "(idx: " + std::to_string(idx) + ")");
    });
    if (!stored) return halden::Fail(stored.error());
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
