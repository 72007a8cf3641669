#include "netmender/cli/fatal.h"
#include "netmender/db/cidr.h"
#include "netmender/db/db.h"
#include "netmender/db/record.h"

namespace db {
namespace {

// The address after `ip`: add one to the last byte, carrying into the bytes before it.
IP16 NextAddress(IP16 ip) {
  for (int i = 15; i >= 0; --i) {
    if (++ip[i] != 0) break;
  }
  return ip;
}

json::Value ReadRecord(store::Store& kv, const std::string& key) {
  auto pair = kv.Get(key);
  if (!pair) cli::FatalStop("Error trying accessing value at key: " + key);
  return DecodeRecord(pair->Value);
}

void WriteRecord(store::Store& kv, const std::string& key, const json::Value& record) {
  if (!kv.Put(key, json::Encode(record), nullptr)) {
    cli::FatalStop("Error trying to put value at key: " + key);
  }
}

// Makes sure a record that read as JSON null can take members.
json::Object& Members(json::Value& record) {
  if (!record.IsObject()) record = json::Object{};
  return *record.AsObject();
}

}  // namespace

GatewayPool getGateway(const std::string& subnet) {
  std::optional<Cidr> cidr = ParseCidr(subnet);
  if (!cidr) cli::FatalStop("invalid CIDR address: " + subnet);
  return GatewayPool{FormatIP(NextAddress(cidr->network)),
                     FormatIP(cidr->network) + "/" + std::to_string(cidr->prefix)};
}

void ChangeSubnet(store::Store& kv, const std::string& networkId, const std::string& newSubnet) {
  auto [gateway, pool] = getGateway(newSubnet);
  std::string prefix = pool.substr(pool.find('/') + 1);
  std::string gatewayWithPrefix = gateway + "/" + prefix;

  std::string networkKey = Key({"network", networkId});
  json::Value network = ReadRecord(kv, networkKey);

  json::Value config = DecodeNested(RequireText(network, "ipamV4Config", networkKey));
  json::Object& firstConfig = RequireFirstObject(config, "ipamV4Config", networkKey);
  firstConfig["Gateway"] = gateway;
  firstConfig["PreferredPool"] = newSubnet;
  std::string configText = json::Encode(config);

  json::Value info = DecodeNested(RequireText(network, "ipamV4Info", networkKey));
  json::Object& firstInfo = RequireFirstObject(info, "ipamV4Info", networkKey);
  firstInfo["PoolID"] = "LocalDefault/" + newSubnet;
  json::Value& ipamData = firstInfo["IPAMData"];
  if (!ipamData.IsText()) {
    cli::FatalStop("Malformed record at key " + networkKey +
                   ": member \"IPAMData\" is missing or not a string");
  }
  json::Value data = DecodeNested(*ipamData.AsText());
  json::Object& dataMembers = RequireObject(data, "IPAMData", networkKey);
  dataMembers["Pool"] = pool;
  dataMembers["Gateway"] = gatewayWithPrefix;
  ipamData = json::Encode(data);

  Members(network)["ipamV4Config"] = std::move(configText);
  Members(network)["ipamV4Info"] = json::Encode(info);
  WriteRecord(kv, networkKey, network);

  std::string bridgeKey = Key({"bridge", networkId});
  json::Value bridge = ReadRecord(kv, bridgeKey);
  Members(bridge)["AddressIPv4"] = gatewayWithPrefix;
  WriteRecord(kv, bridgeKey, bridge);
}

}  // namespace db
