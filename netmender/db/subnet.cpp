#include <optional>

#include "netmender/db/cidr.h"
#include "netmender/db/db.h"
#include "netmender/db/record.h"

namespace db {
namespace {

// The address after `ip`: add one to the last byte, carrying into the bytes before it.
IP16 NextAddress(IP16 ip) {
  for (std::size_t i = ip.size(); i-- > 0;) {
    if (++ip[i] != 0) break;
  }
  return ip;
}

tl::unexpected<Failure> CannotRead(const std::string& key) {
  return Fail("Error trying accessing value at key: " + key);
}

// The record at `key`, decoded; absent when the store has no such key (any other failure to
// read it fails). A record that does not decode, or that decodes to anything but an object
// (null, a number, an array), fails: rewriting it would invent a record in place of the one the
// engine wrote.
Result<std::optional<json::Value>> ReadRecord(store::Store& kv, const std::string& key) {
  auto pair = kv.Get(key);
  if (!pair) {
    if (pair.error() == store::ErrKeyNotFound) return std::nullopt;
    return CannotRead(key);
  }
  auto record = json::Decode(pair->Value);
  if (!record) return Fail(record.error().message);
  if (!record->IsObject()) {
    return Fail("Malformed record at key " + key + ": the record holds " + Describe(*record) +
                ", not an object");
  }
  return std::move(*record);
}

Result<void> WriteRecord(store::Store& kv, const std::string& key, const json::Value& record) {
  if (!kv.Put(key, json::Encode(record), nullptr)) {
    return Fail("Error trying to put value at key: " + key);
  }
  return {};
}

// The change moves an IPv4 network: a subnet written in IPv6 form, or one whose gateway would
// lie past the IPv4 range, would land in the network's IPv4 settings and the bridge's IPv4
// address, where the engine could not restore the network.
Result<void> RequireIPv4(const std::string& subnet) {
  std::optional<Cidr> cidr = ParseCidr(subnet);
  if (!cidr) return Fail("invalid CIDR address: " + subnet);
  if (!cidr->v4) {
    return Fail("invalid IPv4 subnet: " + subnet +
                " is not an IPv4 address with a prefix length of 0 to 32");
  }
  if (!IsIPv4(NextAddress(cidr->network))) {
    return Fail("invalid IPv4 subnet: " + subnet + " leaves no IPv4 address for the gateway");
  }
  return {};
}

// What the change writes, derived from the new subnet before anything is read.
struct NewAddresses {
  std::string subnet;             // as given: "PreferredPool", and "PoolID" after its prefix
  std::string gateway;            // "Gateway" of the settings
  std::string pool;               // "Pool" of the data
  std::string gatewayWithPrefix;  // "Gateway" of the data, the bridge's "AddressIPv4"
};

// The member `name` of the network record, a text holding an array, with its first object
// changed by `change` and the array encoded again.
template <typename Change>
Result<std::string> RewriteFirst(const json::Value& network, std::string_view name,
                                 const std::string& key, Change&& change) {
  auto text = RequireText(network, name, key);
  if (!text) return tl::unexpected(text.error());
  auto list = DecodeNested(**text);
  if (!list) return tl::unexpected(list.error());
  auto first = RequireFirstObject(*list, name, key);
  if (!first) return tl::unexpected(first.error());
  if (auto changed = change(**first); !changed) return tl::unexpected(changed.error());
  return json::Encode(*list);
}

// The network record with its first settings and its first data moved to `to`.
Result<void> MoveNetwork(json::Value& record, const std::string& key, const NewAddresses& to) {
  auto config = RewriteFirst(record, "ipamV4Config", key, [&](json::Object& first) {
    first["Gateway"] = to.gateway;
    first["PreferredPool"] = to.subnet;
    return Result<void>();
  });
  if (!config) return tl::unexpected(config.error());
  auto info = RewriteFirst(record, "ipamV4Info", key, [&](json::Object& first) -> Result<void> {
    first["PoolID"] = "LocalDefault/" + to.subnet;
    json::Value& ipamData = first["IPAMData"];
    if (!ipamData.IsText()) {
      return Fail("Malformed record at key " + key +
                  ": member \"IPAMData\" is missing or not a string");
    }
    auto data = DecodeNested(*ipamData.AsText());
    if (!data) return tl::unexpected(data.error());
    auto members = RequireObject(*data, "IPAMData", key);
    if (!members) return tl::unexpected(members.error());
    (**members)["Pool"] = to.pool;
    (**members)["Gateway"] = to.gatewayWithPrefix;
    ipamData = json::Encode(*data);
    return {};
  });
  if (!info) return tl::unexpected(info.error());
  json::Object& network = *record.AsObject();  // ReadRecord hands out objects only
  network["ipamV4Config"] = std::move(*config);
  network["ipamV4Info"] = std::move(*info);
  return {};
}

}  // namespace

Result<GatewayPool> getGateway(const std::string& subnet) {
  std::optional<Cidr> cidr = ParseCidr(subnet);
  if (!cidr) return Fail("invalid CIDR address: " + subnet);
  return GatewayPool{FormatIP(NextAddress(cidr->network)),
                     FormatIP(cidr->network) + "/" + std::to_string(cidr->prefix)};
}

Result<void> CheckNewSubnet(const std::string& newSubnet) {
  if (auto parsed = getGateway(newSubnet); !parsed) return tl::unexpected(parsed.error());
  return RequireIPv4(newSubnet);
}

Result<void> ChangeSubnet(store::Store& kv, const std::string& networkId,
                          const std::string& newSubnet) {
  auto gatewayPool = getGateway(newSubnet);
  if (!gatewayPool) return tl::unexpected(gatewayPool.error());
  if (auto ipv4 = RequireIPv4(newSubnet); !ipv4) return ipv4;
  auto& [gateway, pool] = *gatewayPool;
  std::string prefix = pool.substr(pool.find('/') + 1);
  NewAddresses to{newSubnet, gateway, pool, gateway + "/" + prefix};

  std::string networkKey = Key({"network", networkId});
  auto network = ReadRecord(kv, networkKey);
  if (!network) return tl::unexpected(network.error());
  if (!*network) return CannotRead(networkKey);
  if (auto moved = MoveNetwork(**network, networkKey, to); !moved) return moved;

  // The bridge record is read before the first write, so that a damaged one stops the change
  // before it has begun. A missing one is reported only after the network record is written.
  std::string bridgeKey = Key({"bridge", networkId});
  auto bridge = ReadRecord(kv, bridgeKey);
  if (!bridge) return tl::unexpected(bridge.error());
  if (auto written = WriteRecord(kv, networkKey, **network); !written) return written;

  if (!*bridge) return CannotRead(bridgeKey);
  (*(*bridge)->AsObject())["AddressIPv4"] = to.gatewayWithPrefix;
  return WriteRecord(kv, bridgeKey, **bridge);
}

}  // namespace db
