// The Docker engine's network store: opening it, the keys of its records, the four read-only
// queries and the subnet change. The queries and the change take an open Store owned by the
// caller; a store error or a malformed record ends the process as a fatal stop (status 2).
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netmender/store/store.h"

namespace db {

// Opens dataDir + "/local-kv.db" (creating the directory and the file if missing) and holds its
// lock until Close. A failure is printed on standard output and returned.
store::Result<std::unique_ptr<store::Store>> NewStore(const std::string& dataDir);

// "docker/network/v1.0/" followed by the elements joined with "/", ending in "/".
std::string Key(std::initializer_list<std::string_view> elements);

// The id of the first network (in key order) named "bridge".
std::string GetNetworkId(store::Store& kv);
// The ids of the bridge-type networks not named "bridge", in key order.
std::vector<std::string> GetAllNetworkId(store::Store& kv);
// The bridge device names other than docker0 and lxcbr0, in key order (may be empty).
std::vector<std::string> GetBridgeNames(store::Store& kv);
// The IPv4 pool of one network, such as 172.18.0.0/16.
std::string GetIpamPool(store::Store& kv, const std::string& networkId);

// Moves a bridge network to `newSubnet`, rewriting its network record, then its bridge record.
// A subnet that cannot be an IPv4 network stops the change before the store is read; a record
// that is not a JSON object stops it before anything is written.
void ChangeSubnet(store::Store& kv, const std::string& networkId, const std::string& newSubnet);

struct GatewayPool {
  std::string gateway;  // the address after the network address, without prefix length
  std::string pool;     // the network address, "/", the prefix length
};
// Fatal stop with "invalid CIDR address: <subnet>" when the subnet does not parse.
GatewayPool getGateway(const std::string& subnet);

}  // namespace db
