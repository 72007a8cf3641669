#include "netweave/libnetweave/repair.h"

#include "netweave/drivers/halden/log.h"
#include "netweave/drivers/halden/svcsh.h"
#include "netweave/drivers/halden/util.h"
#include "netweave/libnetweave/settings.h"
#include "netweave/libnetweave/vswitch.h"

namespace libnetweave {

using halden::Result;

namespace {

constexpr const char* kAddNatRule = "NetworkService.firewall.nat.AddNATrule";
constexpr const char* kDelNatRule = "NetworkService.firewall.nat.DelNATrule";
constexpr const char* kNmConf = "/etc/config/nm.conf";
constexpr const char* kNatConf = "/etc/config/nm_nat.conf";
constexpr const char* kDhcpdConf = "/etc/config/nm_dhcpd.conf";

// The container engines' default bridges, whose NAT rules a purge removes.
constexpr const char* kEngineBridges[] = {"docker0", "lxcbr0", "lxdbr0"};

// What a repair takes. Its lease range goes on to the actions it runs, which judge its fields
// for themselves (creating a switch needs a gateway in it, a DHCP service a range end).
constexpr Takes kRepairTakes{
    .bridge = true, .subnet = true, .range = RangeUse::Addresses, .dnsServers = true};

// Step 1 of the repair: the bridge itself, then either its IPv4 mode or its NAT rule. Creating
// and updating the switch are the actions of the same names, run with the repair's flags.
Result<void> repairSwitch(const Flags& flags, const Settings& settings) {
  const std::string& bridge = settings.bridge;
  Flags shown = flags;
  shown.display = true;
  if (!halden::RunCommand(bridgeCheckCommand(bridge)).Ok()) {
    halden::Info("RepairNetwork CreateVswitch");
    return halden::LogAndGoOn(CreateVswitch(shown), "create virtual switch failed: ");
  }
  auto mode = halden::RunCommand(iniqueryCommand(bridge, "ip4_type", kNmConf));
  if (mode.Ok() && halden::TrimTrailingNewlines(mode.out) == "DISABLED") {
    halden::Info("RepairNetwork UpdateVswitch");
    return halden::LogAndGoOn(UpdateVswitch(shown), "update virtual switch failed: ");
  }
  if (!halden::RunCommand(natMentionCommand(bridge)).Ok()) {
    halden::Info("RepairNetwork add route rule");
    return halden::LogAndGoOn(
        halden::SvcshIPTableRule(kAddNatRule, settings.Addr(), settings.MaskBits(), bridge),
        "add nat rules failed: ");
  }
  return {};
}

// The DHCP daemons of the switch as `ps | grep` lists them; what could be listed when a step fails.
std::string daemonLines(const std::string& bridge) {
  halden::PipeResult piped = halden::RunPipe({"ps"}, daemonFilterCommand(bridge));
  if (piped.pipeFailure) {
    halden::Error("RepairNetwork ps pipe failed: " + *piped.pipeFailure);
    return {};
  }
  if (piped.firstFailure) halden::Error("RepairNetwork ps command failed: " + *piped.firstFailure);
  if (!piped.second.Ok()) halden::Error("RepairNetwork grep command: " + piped.second.failure);
  return piped.second.out;
}

// Sets the switch's DHCP service up again: updated when the host has one stored, else created.
Result<void> repairDHCPd(const Flags& flags) {
  auto stored = halden::RunCommand(iniqueryCommand(flags.bridge, "ifname", kDhcpdConf));
  if (!stored.Ok()) halden::Error("RepairNetwork iniquery failed: " + stored.failure);
  if (!halden::TrimTrailingNewlines(stored.out).empty()) {
    return halden::LogAndGoOn(SetDHCPd(flags, "update"),
                              "RepairNetwork SetDHCPd (update) failed: ");
  }
  return halden::LogAndGoOn(SetDHCPd(flags, "create"), "RepairNetwork SetDHCPd (create) failed: ");
}

// `text` as a basic regular expression that matches exactly it.
std::string literalPattern(std::string_view text) {
  std::string pattern;
  for (char c : text) {
    if (std::string_view(".[]*^$\\").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace

halden::Argv bridgeCheckCommand(const std::string& bridge) {
  return {"brctl", "showmacs", bridge};
}

halden::Argv natMentionCommand(const std::string& bridge) {
  return {"grep", "-q", "-e", bridge, kNatConf};
}

halden::Argv daemonFilterCommand(const std::string& bridge) {
  // "[d]" keeps grep's own command line out of its matches; the name's characters are literal.
  std::string daemon = "[d]hcpd_" + literalPattern(bridge);
  return {"grep", "-e", daemon + "[/:[:space:][:cntrl:]]", "-e", daemon + "$"};
}

halden::Argv iniqueryCommand(const std::string& bridge, const std::string& key,
                             const std::string& file) {
  return {"/sbin/iniquery", bridge, key, "-f", file};
}

bool oneDaemon(std::string_view filtered) {
  std::string_view lines = halden::TrimTrailingNewlines(filtered);
  return !lines.empty() && lines.find('\n') == std::string_view::npos;
}

void PurgeNetwork() {
  halden::Info("purge docker/lxcbr0 nat rules");
  auto rules = halden::SvcshShowIPTableRules();
  if (!rules) return;
  for (const char* bridge : kEngineBridges) {
    auto entry = rules->Data.find(bridge);
    if (entry == rules->Data.end()) {
      halden::Error("PurgeNetwork: bridge not exists: ", bridge);
      continue;
    }
    auto rule = ruleAddress(entry->second.SourceIP);
    if (!rule) {
      halden::Error("PurgeNetwork: wrong cidr: ", bridge);
      continue;
    }
    // A rule the firewall refuses to remove is left as it is; the purge goes on.
    (void)halden::SvcshIPTableRule(kDelNatRule, rule->addr, rule->maskBits, bridge);
  }
  halden::Info("purge docker/lxcbr0 nat rules done");
}

Result<void> RepairNetwork(const Flags& flags) {
  // A value the repair could not use is refused before any step, like any other action's.
  auto settings = parseSettings(flags, kRepairTakes);
  if (!settings) return halden::Fail(settings.error());
  const std::string& bridge = settings->bridge;
  halden::Info("repair network service: ", bridge);
  if (auto done = repairSwitch(flags, *settings); !done) return done;
  if (!oneDaemon(daemonLines(bridge))) {
    if (auto done = repairDHCPd(flags); !done) return done;
  }
  halden::Info("repair network service done: ", bridge);
  return {};
}

}  // namespace libnetweave
