// The Docker engine's network store: opening it, the keys of its records, the four read-only
// queries and the subnet change. The queries and the change take an open Store owned by the
// caller; a store error or a malformed record is returned as a Failure, whose text is exactly
// what the run stops with (the command layer makes it the fatal stop, status 2).
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "netmender/store/store.h"

namespace db {

// Why a query or the change could not complete: the text the run stops with.
struct Failure {
  std::string text;
  // The store's error behind `text` when a store call failed. The run stops with `text` alone,
  // whose words are fixed; the cause stays with the failure for whoever handles it.
  std::optional<store::Error> cause = std::nullopt;
};

template <typename T>
using Result = tl::expected<T, Failure>;

// Opens dataDir + "/local-kv.db" (creating the directory and the file if missing) and holds its
// lock until Close. A failure is printed on standard output and returned.
[[nodiscard]] store::Result<std::unique_ptr<store::Store>> NewStore(const std::string& dataDir);

// "docker/network/v1.0/" followed by the elements joined with "/", ending in "/".
std::string Key(std::initializer_list<std::string_view> elements);

// The id of the first network (in key order) named "bridge".
[[nodiscard]] Result<std::string> GetNetworkId(store::Store& kv);
// The ids of the bridge-type networks not named "bridge", in key order.
[[nodiscard]] Result<std::vector<std::string>> GetAllNetworkId(store::Store& kv);
// The bridge device names other than docker0 and lxcbr0, in key order (may be empty).
[[nodiscard]] Result<std::vector<std::string>> GetBridgeNames(store::Store& kv);
// The IPv4 pool of one network, such as 172.18.0.0/16.
[[nodiscard]] Result<std::string> GetIpamPool(store::Store& kv, const std::string& networkId);

// Moves a bridge network to `newSubnet`, rewriting its network record, then its bridge record.
// A subnet the network cannot use (not IPv4, a prefix length of 0, 31 or 32, a reserved range)
// stops the change before the store is read; one that overlaps the pool of another network in
// the store, or a record that is not a JSON object, stops it before anything is written.
[[nodiscard]] Result<void> ChangeSubnet(store::Store& kv, const std::string& networkId,
                                        const std::string& newSubnet);

// Refuses, as ChangeSubnet does before it reads the store, a new subnet that does not parse or
// that no bridge network can use; for callers that must refuse it before they read the store
// themselves.
[[nodiscard]] Result<void> CheckNewSubnet(const std::string& newSubnet);

struct GatewayPool {
  std::string gateway;  // the address after the network address, without prefix length
  std::string pool;     // the network address, "/", the prefix length
};
// Fails with "invalid CIDR address: <subnet>" when the subnet does not parse.
[[nodiscard]] Result<GatewayPool> getGateway(const std::string& subnet);

}  // namespace db
