#include <optional>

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

[[noreturn]] void CannotRead(const std::string& key) {
  cli::FatalStop("Error trying accessing value at key: " + key);
}

// The record at `key`, decoded; absent when the store has no such key (any other failure to
// read it is a fatal stop). A record that does not decode, or that decodes to anything but an
// object (null, a number, an array), is a fatal stop: rewriting it would invent a record in
// place of the one the engine wrote.
std::optional<json::Value> ReadRecord(store::Store& kv, const std::string& key) {
  auto pair = kv.Get(key);
  if (!pair) {
    if (pair.error() == store::ErrKeyNotFound) return std::nullopt;
    CannotRead(key);
  }
  auto record = json::Decode(pair->Value);
  if (!record) cli::FatalStop(record.error().message);
  if (!record->IsObject()) {
    cli::FatalStop("Malformed record at key " + key + ": the record holds " + Describe(*record) +
                   ", not an object");
  }
  return std::move(*record);
}

// The change moves an IPv4 network: a subnet written in IPv6 form, or one whose gateway would
// lie past the IPv4 range, would land in the network's IPv4 settings and the bridge's IPv4
// address, where the engine could not restore the network.
void RequireIPv4(const std::string& subnet) {
  std::optional<Cidr> cidr = ParseCidr(subnet);
  if (!cidr) cli::FatalStop("invalid CIDR address: " + subnet);
  if (!cidr->v4) {
    cli::FatalStop("invalid IPv4 subnet: " + subnet +
                   " is not an IPv4 address with a prefix length of 0 to 32");
  }
  if (!IsIPv4(NextAddress(cidr->network))) {
    cli::FatalStop("invalid IPv4 subnet: " + subnet + " leaves no IPv4 address for the gateway");
  }
}

void WriteRecord(store::Store& kv, const std::string& key, const json::Value& record) {
  if (!kv.Put(key, json::Encode(record), nullptr)) {
    cli::FatalStop("Error trying to put value at key: " + key);
  }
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
  RequireIPv4(newSubnet);
  std::string prefix = pool.substr(pool.find('/') + 1);
  std::string gatewayWithPrefix = gateway + "/" + prefix;

  std::string networkKey = Key({"network", networkId});
  std::optional<json::Value> read = ReadRecord(kv, networkKey);
  if (!read) CannotRead(networkKey);
  json::Value& network = *read;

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

  (*network.AsObject())["ipamV4Config"] = std::move(configText);
  (*network.AsObject())["ipamV4Info"] = json::Encode(info);

  // The bridge record is read before the first write, so that a damaged one stops the change
  // before it has begun. A missing one is reported only after the network record is written.
  std::string bridgeKey = Key({"bridge", networkId});
  std::optional<json::Value> bridge = ReadRecord(kv, bridgeKey);
  WriteRecord(kv, networkKey, network);

  if (!bridge) CannotRead(bridgeKey);
  (*bridge->AsObject())["AddressIPv4"] = gatewayWithPrefix;
  WriteRecord(kv, bridgeKey, *bridge);
}

}  // namespace db
