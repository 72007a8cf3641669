// Lays out Docker-like network stores through the tome engine, for tests, the demo and the
// benchmarks: network and bridge records as the Docker engine writes them (nested JSON texts
// for the address-management members, "<nil>" texts, flags and numbers), the host and null
// networks, and records of other kinds (endpoints, sandboxes) beside them in the same bucket.
// Every value carries the key-value layer's 8-byte little-endian index in front of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netmender/tome/errors.h"

namespace mkstore {

inline constexpr const char* kBucket = "libnetwork";

struct Network {
  std::string id;  // 64 lower-case hex digits
  std::string name;
  std::string type;        // "bridge", "host", "null"
  std::string subnet;      // "172.18.0.0/16"; empty for host and null networks
  std::string gateway;     // "172.18.0.1"
  std::string bridgeName;  // "br-<12 hex>" or "docker0"; empty: no bridge record
};

// A stored pair: the key and the caller's bytes; `index` goes into the 8-byte prefix.
struct Record {
  std::string key;
  std::string value;
  uint64_t index = 1;
};

// The networks a Docker engine has after `userNetworks` user-defined bridge networks were
// created: "bridge" (docker0, 172.17.0.0/16), "host", "none", then net1, net2, ...
std::vector<Network> DockerNetworks(int userNetworks);

// A deterministic identifier of 64 hex digits for `seed`.
std::string MakeId(uint64_t seed);

std::string NetworkKey(const std::string& id);  // docker/network/v1.0/network/<id>/
std::string BridgeKey(const std::string& id);   // docker/network/v1.0/bridge/<id>/

std::string NetworkRecord(const Network& network);
std::string BridgeRecord(const Network& network);

// Every record the engine keeps for these networks: network, bridge, endpoint-count records,
// and for each bridge network one endpoint with its sandbox.
std::vector<Record> StoreRecords(const std::vector<Network>& networks);

// The stored form of a record (tomedb::EncodeStored), for the salvage tests that lay stores out.
std::string WithIndex(uint64_t index, const std::string& value);

// Opens (creating) the page file at `path` and writes the records into bucket "libnetwork"
// (creating it) in one transaction, each under its own index prefix. With `rawValues` the
// values are stored exactly as given, without a prefix (for damaged records).
tome::Status Write(const std::string& path, const std::vector<Record>& records,
                   bool rawValues = false);

// Creates an empty page file (no bucket), as a freshly started engine would.
tome::Status CreateEmpty(const std::string& path);

}  // namespace mkstore
