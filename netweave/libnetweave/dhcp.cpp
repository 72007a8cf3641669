#include "netweave/libnetweave/dhcp.h"

#include <vector>

#include "common/json/json.h"
#include "netweave/drivers/halden/log.h"
#include "netweave/drivers/halden/svcsh.h"
#include "netweave/drivers/halden/util.h"
#include "netweave/drivers/halden/wrapper.h"

namespace libnetweave {

using halden::NetweaveError;

namespace {

constexpr const char* kAddDnsService = "NetworkService.external_dev.add_dns_service";
constexpr const char* kDelDnsService = "NetworkService.external_dev.del_dns_service";

// The host's DHCP servers by interface name. An unreadable or undecodable list counts as none:
// "create" then leaves the last word to the host, "update" finds nothing to update. Only the end
// of the run is passed on.
halden::Result<json::Object> dhcpServers() {
  auto text = halden::GoOnPast(halden::GetDHCPdConf());
  if (!text) return halden::Fail(text.error());
  if (!*text) return json::Object{};
  auto decoded = json::Decode(**text);
  if (!decoded || !decoded->IsObject()) return json::Object{};
  return std::move(*decoded->AsObject());
}

// The server's current settings with its status set to "disable"; members the record does not
// know are dropped, members of the wrong kind keep the field empty.
std::string disabled(const json::Value& current) {
  halden::DHCPConf old;
  (void)halden::DecodeDHCPConf(json::Encode(current), old);
  old.DHCPStatus = "disable";
  return halden::EncodeDHCPConf(old);
}

}  // namespace

halden::DHCPConf dhcpSettings(const Settings& settings) {
  const std::vector<uint32_t>& dns = settings.dnsServers;
  std::string secondary = dns.size() > 1 && dns[1] != 0 ? net::FormatIpv4(dns[1]) : "";
  return halden::NewDHCPdConf(settings.bridge, net::FormatIpv4(settings.range->start),
                              net::FormatIpv4(settings.range->end), settings.Mask(),
                              net::FormatIpv4(dns.front()), secondary, settings.Addr());
}

Result<void> SetDHCPd(const Flags& flags, std::string_view action) {
  auto settings = parseSettings(flags, kDhcpTakes);
  if (!settings) return halden::Fail(settings.error());
  const std::string& bridge = settings->bridge;
  const std::string encoded = halden::EncodeDHCPConf(dhcpSettings(*settings));

  int idx = halden::GetIfIdx(bridge);
  if (idx < 0) return halden::Fail(NetweaveError{"Vswitch " + bridge + " does not exist!"});
  auto listed = dhcpServers();
  if (!listed) return halden::Fail(listed.error());
  const json::Object& servers = *listed;
  if (action != "create" && action != "update")
    return halden::Fail(NetweaveError{"Not supported operation!"});

  auto current = servers.find(bridge);
  if (action == "create") {
    if (current != servers.end()) {
      return halden::Fail(NetweaveError{"The DHCP service for " + bridge + " already exists!"});
    }
    if (auto done = halden::CreateDHCPServer(idx, encoded); !done) return done;
  } else {
    if (current == servers.end()) {
      return halden::Fail(NetweaveError{"The DHCP service for " + bridge + " does not exist!"});
    }
    // The old settings go first, disabled, so that the host stops the running server.
    if (auto done = halden::UpdateDHCPServer(idx, disabled(current->second)); !done) return done;
    if (auto done = halden::UpdateDHCPServer(idx, encoded); !done) return done;
  }

  for (uint32_t server : settings->dnsServers) {
    if (server != settings->subnet.addr) continue;
    if (auto done = halden::SvcshDNS(kAddDnsService, settings->Addr()); !done) return done;
  }
  halden::Info("successfully ", action, "d DHCP service for ", bridge);
  return {};
}

Result<void> PurgeDNSService(const Flags& flags) {
  // Each failure is logged here as well as by the dispatcher.
  auto fail = [](const std::string& message) -> Result<void> {
    halden::Error(message);
    return halden::Fail(NetweaveError{message});
  };

  halden::Info("purge dns service: ", flags.bridge);
  int idx = halden::GetIfIdx(flags.bridge);
  if (idx < 0) return fail("virtual switch " + flags.bridge + " does not exist!");
  auto settings = parseSettings(flags, Takes{.bridge = true});
  if (!settings) return fail(settings.error().text);
  const std::string& bridge = settings->bridge;
  auto stored = halden::GoOnPast(halden::GetBridgeConf(idx));
  if (!stored) return halden::Fail(stored.error());
  if (!*stored) {
    return fail("Failed to get config of " + bridge + " (idx: " + std::to_string(idx) + ")");
  }
  auto conf = json::Decode(**stored);
  const json::Value* ip = conf ? conf->Find("ip") : nullptr;
  if (!ip || !ip->IsText()) return fail("The config of " + bridge + " has no IPv4 address!");
  if (!halden::SvcshDNS(kDelDnsService, *ip->AsText())) {
    return fail("Failed to delete dns service: " + bridge);
  }
  halden::Info("purge dns service done: ", bridge);
  return {};
}

}  // namespace libnetweave
