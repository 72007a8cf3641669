#include <array>
#include <optional>
#include <vector>

#include "common/net/ipv4.h"
#include "netmender/db/cidr.h"
#include "netmender/db/db.h"
#include "netmender/db/record.h"

namespace db {
namespace {

// The address after `ip`: add one to the last byte, carrying into the bytes before it.
IP16 nextAddress(IP16 ip) {
  for (std::size_t i = ip.size(); i-- > 0;) {
    if (++ip[i] != 0) break;
  }
  return ip;
}

tl::unexpected<Failure> cannotRead(const std::string& key) {
  return fail("Error trying accessing value at key: " + key);
}
tl::unexpected<Failure> cannotRead(const std::string& key, store::Error cause) {
  return fail("Error trying accessing value at key: " + key, std::move(cause));
}

// The record at `key`, decoded; absent when the store has no such key (any other failure to
// read it fails). A record that does not decode, or that decodes to anything but an object
// (null, a number, an array), fails: rewriting it would invent a record in place of the one the
// engine wrote.
Result<std::optional<json::Value>> readRecord(store::Store& kv, const std::string& key) {
  auto pair = kv.Get(key);
  if (!pair) {
    if (pair.error() == store::ErrKeyNotFound) return std::nullopt;
    return cannotRead(key, pair.error());
  }
  auto record = json::Decode(pair->Value);
  if (!record) return fail(record.error().message);
  if (!record->IsObject()) {
    return fail("Malformed record at key " + key + ": the record holds " + describe(*record) +
                ", not an object");
  }
  return std::move(*record);
}

Result<void> writeRecord(store::Store& kv, const std::string& key, const json::Value& record) {
  if (auto put = kv.Put(key, json::Encode(record), nullptr); !put) {
    return fail("Error trying to put value at key: " + key, put.error());
  }
  return {};
}

// Ranges a bridge network cannot hand out addresses from, with what they are kept for.
struct ReservedRange {
  const char* range;
  const char* use;
};
constexpr ReservedRange kReserved[] = {
    {"0.0.0.0/8", "the current network"},
    {"127.0.0.0/8", "loopback"},
    {"169.254.0.0/16", "link-local addresses"},
    {"224.0.0.0/4", "multicast"},
    {"240.0.0.0/4", "future use"},
};

tl::unexpected<Failure> unusable(const std::string& subnet, const std::string& why) {
  return fail("invalid IPv4 subnet: " + subnet + " " + why);
}

// The new subnet, when a bridge network can use it. The change moves an IPv4 network: a subnet
// written in IPv6 form would land in its IPv4 settings. A network needs room for its gateway and
// at least one container, and none of its addresses may lie in a range that the host routes
// elsewhere; otherwise the engine would restore a network that no container can reach.
Result<net::Ipv4Subnet> usableSubnet(const std::string& subnet) {
  if (!ParseCidr(subnet)) return fail("invalid CIDR address: " + subnet);
  std::optional<net::Ipv4Subnet> v4 = net::ParseIpv4Subnet(subnet);
  if (!v4) return unusable(subnet, "is not an IPv4 address with a prefix length of 0 to 32");
  if (v4->bits == 0) {
    return unusable(subnet, "has a prefix length of 0, which takes in every IPv4 address");
  }
  if (v4->bits > 30) {
    return unusable(subnet, "has a prefix length of " + std::to_string(v4->bits) +
                                ", which leaves no room for the gateway and a container");
  }
  for (const ReservedRange& reserved : kReserved) {
    if (v4->Overlaps(*net::ParseIpv4Subnet(reserved.range))) {
      return unusable(subnet, "overlaps " + std::string(reserved.range) +
                                  ", which is reserved for " + reserved.use);
    }
  }
  return *v4;
}

// The IPv4 pools a network record names: "Pool" of the data of each "ipamV4Info" entry. What
// cannot be read is left out: such a record was never an obstacle to a change before, and the
// engine cannot hand out addresses from a pool it cannot read either. Only the members on the
// way to the pools are built; the rest of each text is checked and passed over.
std::vector<std::string> poolsOf(std::string_view record) {
  static constexpr std::array<std::string_view, 1> kInfo{"ipamV4Info"}, kData{"IPAMData"},
      kPool{"Pool"};
  std::array<std::optional<json::Value>, 1> info;
  if (!json::DecodeMembers(record, kInfo, info) || !info[0]) return {};
  const std::string* infoText = info[0]->AsText();
  if (!infoText) return {};
  std::vector<std::optional<json::Value>> entries;
  if (!json::DecodeElementMembers(*infoText, kData, entries)) return {};
  std::vector<std::string> pools;
  for (const std::optional<json::Value>& data : entries) {
    const std::string* dataText = data ? data->AsText() : nullptr;
    if (!dataText) continue;
    std::array<std::optional<json::Value>, 1> pool;
    if (!json::DecodeMembers(*dataText, kPool, pool) || !pool[0]) continue;
    if (const std::string* text = pool[0]->AsText()) pools.push_back(*text);
  }
  return pools;
}

// Refuses a subnet that overlaps the pool of another network in the store: two networks would
// hand out the same addresses. The network's own record (at `ownKey`) is no conflict.
Result<void> refuseTakenPool(store::Store& kv, const std::string& ownKey, const std::string& subnet,
                             const net::Ipv4Subnet& wanted) {
  std::optional<Failure> taken;
  auto walked = kv.ForEach(Key({"network"}), [&](const store::PairView& pair) {
    if (taken || pair.Key == ownKey) return;
    for (const std::string& pool : poolsOf(pair.Value)) {
      std::optional<net::Ipv4Subnet> other = net::ParseIpv4Subnet(pool);
      if (!other || !other->Overlaps(wanted)) continue;
      taken = Failure{"invalid IPv4 subnet: " + subnet + " overlaps the pool " + pool +
                      " of network " + idFromKey(pair.Key)};
      return;
    }
  });
  if (!walked && walked.error() != store::ErrKeyNotFound) return fromStore(walked.error());
  if (taken) return tl::unexpected(*taken);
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
Result<std::string> rewriteFirst(const json::Value& network, std::string_view name,
                                 const std::string& key, Change&& change) {
  auto text = requireText(network, name, key);
  if (!text) return tl::unexpected(text.error());
  auto list = decodeNested(**text);
  if (!list) return tl::unexpected(list.error());
  auto first = requireFirstObject(*list, name, key);
  if (!first) return tl::unexpected(first.error());
  if (auto changed = change(**first); !changed) return tl::unexpected(changed.error());
  return json::Encode(*list);
}

// The network record with its first settings and its first data moved to `to`.
Result<void> moveNetwork(json::Value& record, const std::string& key, const NewAddresses& to) {
  auto config = rewriteFirst(record, "ipamV4Config", key, [&](json::Object& first) {
    first["Gateway"] = to.gateway;
    first["PreferredPool"] = to.subnet;
    return Result<void>();
  });
  if (!config) return tl::unexpected(config.error());
  auto info = rewriteFirst(record, "ipamV4Info", key, [&](json::Object& first) -> Result<void> {
    first["PoolID"] = "LocalDefault/" + to.subnet;
    json::Value& ipamData = first["IPAMData"];
    if (!ipamData.IsText()) {
      return fail("Malformed record at key " + key +
                  ": member \"IPAMData\" is missing or not a string");
    }
    auto data = decodeNested(*ipamData.AsText());
    if (!data) return tl::unexpected(data.error());
    auto members = requireObject(*data, "IPAMData", key);
    if (!members) return tl::unexpected(members.error());
    (**members)["Pool"] = to.pool;
    (**members)["Gateway"] = to.gatewayWithPrefix;
    ipamData = json::Encode(*data);
    return {};
  });
  if (!info) return tl::unexpected(info.error());
  json::Object& network = *record.AsObject();  // readRecord hands out objects only
  network["ipamV4Config"] = std::move(*config);
  network["ipamV4Info"] = std::move(*info);
  return {};
}

}  // namespace

Result<GatewayPool> getGateway(const std::string& subnet) {
  std::optional<Cidr> cidr = ParseCidr(subnet);
  if (!cidr) return fail("invalid CIDR address: " + subnet);
  return GatewayPool{FormatIP(nextAddress(cidr->network)),
                     FormatIP(cidr->network) + "/" + std::to_string(cidr->prefix)};
}

Result<void> CheckNewSubnet(const std::string& newSubnet) {
  if (auto usable = usableSubnet(newSubnet); !usable) return tl::unexpected(usable.error());
  return {};
}

Result<void> ChangeSubnet(store::Store& kv, const std::string& networkId,
                          const std::string& newSubnet) {
  auto usable = usableSubnet(newSubnet);
  if (!usable) return tl::unexpected(usable.error());
  auto gatewayPool = getGateway(newSubnet);
  if (!gatewayPool) return tl::unexpected(gatewayPool.error());
  auto& [gateway, pool] = *gatewayPool;
  std::string prefix = pool.substr(pool.find('/') + 1);
  NewAddresses to{newSubnet, gateway, pool, gateway + "/" + prefix};

  std::string networkKey = Key({"network", networkId});
  auto network = readRecord(kv, networkKey);
  if (!network) return tl::unexpected(network.error());
  if (!*network) return cannotRead(networkKey);
  if (auto moved = moveNetwork(**network, networkKey, to); !moved) return moved;
  if (auto free = refuseTakenPool(kv, networkKey, newSubnet, *usable); !free) return free;

  // The bridge record is read before the first write, so that a damaged one stops the change
  // before it has begun. A missing one is reported only after the network record is written.
  std::string bridgeKey = Key({"bridge", networkId});
  auto bridge = readRecord(kv, bridgeKey);
  if (!bridge) return tl::unexpected(bridge.error());
  if (auto written = writeRecord(kv, networkKey, **network); !written) return written;

  if (!*bridge) return cannotRead(bridgeKey);
  (*(*bridge)->AsObject())["AddressIPv4"] = to.gatewayWithPrefix;
  return writeRecord(kv, bridgeKey, **bridge);
}

}  // namespace db
