/*
 * Builds the records of a Docker-like network store and writes them into a tome page file.
 * DockerNetworks derives each network's id, subnet, gateway and bridge name from fixed seeds and
 * the network's position. NetworkRecord and BridgeRecord turn one network into JSON text, and
 * StoreRecords gathers every record under its key with an index that rises by one per record.
 * Write then puts them into bucket kBucket in one update transaction, prefixing each value with
 * its index unless raw values are asked for. Equal arguments give equal output, since every id
 * comes from MakeId over fixed seeds.
 */
#include "tools/mkstore/layout.h"

#include "common/json/json.h"
#include "common/text/stamped.h"
#include "netmender/store/tomedb/stored_value.h"
#include "netmender/tome/db.h"

namespace mkstore {
namespace {

const char* kRoot = "docker/network/v1.0/";

// Adds a constant, then scrambles with xor-shifts and multiplications, so neighbouring inputs such
// as 4 and 5 give unrelated 64-bit results.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::string prefix(const std::string& subnet) {
  return subnet.substr(subnet.find('/') + 1);
}

json::Value ipamConfig(const Network& n) {
  return json::List{json::Object{{"PreferredPool", n.subnet},
                                 {"SubPool", ""},
                                 {"Gateway", n.gateway},
                                 {"AuxAddresses", nullptr}}};
}

json::Value ipamInfo(const Network& n) {
  json::Value data = json::Object{{"AddressSpace", "LocalDefault"},
                                  {"Gateway", n.gateway + "/" + prefix(n.subnet)},
                                  {"Pool", n.subnet}};
  return json::List{
      json::Object{{"PoolID", "LocalDefault/" + n.subnet}, {"IPAMData", json::Encode(data)}}};
}

// Fifteen hex digits are at most 60 bits, so the parsed value always fits in 64; the id is
// expected to be hex as MakeId makes it.
std::string endpointId(const Network& n) {
  return MakeId(mix(std::stoull(n.id.substr(0, 15), nullptr, 16)));
}

}  // namespace

// Word k comes from mix(seed * 4 + k) and is written lowest nibble first, giving 64 hex digits.
// Seed 1 uses inputs 4 to 7 and seed 2 uses 8 to 11, so distinct seeds below 2^62 never share an
// input.
std::string MakeId(uint64_t seed) {
  static const char* kHex = "0123456789abcdef";
  std::string id;
  for (uint64_t word = 0; word < 4; ++word) {
    uint64_t bits = mix(seed * 4 + word);
    for (unsigned i = 0; i < 16; ++i) id.push_back(kHex[(bits >> (4 * i)) & 0xf]);
  }
  return id;
}

std::vector<Network> DockerNetworks(int userNetworks) {
  std::vector<Network> out;
  out.push_back({MakeId(1), "bridge", "bridge", "172.17.0.0/16", "172.17.0.1", "docker0"});
  out.push_back({MakeId(2), "host", "host", "", "", ""});
  out.push_back({MakeId(3), "none", "null", "", "", ""});
  for (int i = 1; i <= userNetworks; ++i) {
    // 172.18.0.0/16 .. 172.31.0.0/16 first, as the engine hands them out, then 10.x.y.0/24.
    Network n{
        MakeId(100 + static_cast<uint64_t>(i)), "net" + std::to_string(i), "bridge", "", "", ""};
    if (i <= 14) {
      std::string net = "172." + std::to_string(17 + i) + ".0.";
      n.subnet = net + "0/16";
      n.gateway = net + "1";
    } else {
      std::string net = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".";
      n.subnet = net + "0/24";
      n.gateway = net + "1";
    }
    n.bridgeName = "br-" + n.id.substr(0, 12);
    out.push_back(n);
  }
  return out;
}

std::string NetworkKey(const std::string& id) {
  return std::string(kRoot) + "network/" + id + "/";
}
std::string BridgeKey(const std::string& id) {
  return std::string(kRoot) + "bridge/" + id + "/";
}

std::string NetworkRecord(const Network& n) {
  // Only bridge networks get driver options and address-management members. Host and none keep an
  // empty generic object and have no ipamV4 members.
  bool bridge = n.type == "bridge";
  json::Object generic;
  if (bridge) {
    json::Object options{{"com.docker.network.bridge.name", n.bridgeName},
                         {"com.docker.network.driver.mtu", "1500"}};
    if (n.name == "bridge") options["com.docker.network.bridge.default_bridge"] = "true";
    generic["com.docker.network.generic"] = options;
    generic["com.docker.network.enable_ipv6"] = false;
  }
  json::Object record{{"addrSpace", "LocalDefault"},
                      {"attachable", false},
                      {"configFrom", ""},
                      {"configOnly", false},
                      {"created", "2026-11-02T09:14:27.318842113Z"},
                      {"enableIPv6", false},
                      {"generic", generic},
                      {"id", n.id},
                      {"inDelete", false},
                      {"ingress", false},
                      {"internal", false},
                      {"ipamOptions", json::Object{}},
                      {"ipamType", "default"},
                      {"labels", json::Object{}},
                      {"loadBalancerIP", ""},
                      {"name", n.name},
                      {"networkType", n.type},
                      {"persist", true},
                      {"postIPv6", false},
                      {"scope", "local"}};
  if (bridge) {
    // Both members hold encoded JSON text, so a reader decodes the record and then decodes each of
    // these again.
    record["ipamV4Config"] = json::Encode(ipamConfig(n));
    record["ipamV4Info"] = json::Encode(ipamInfo(n));
  }
  return json::Encode(record);
}

std::string BridgeRecord(const Network& n) {
  json::Object record{{"AddressIPv4", n.gateway + "/" + prefix(n.subnet)},
                      {"AddressIPv6", nullptr},
                      {"BridgeName", n.bridgeName},
                      {"ContainerIfacePrefix", ""},
                      {"DefaultBindingIP", "0.0.0.0"},
                      {"DefaultBridge", n.name == "bridge"},
                      {"DefaultGatewayIPv4", "<nil>"},
                      {"DefaultGatewayIPv6", "<nil>"},
                      {"EnableICC", true},
                      {"EnableIPMasquerade", true},
                      {"EnableIPv6", false},
                      {"HostIP", "<nil>"},
                      {"ID", n.id},
                      {"Internal", false},
                      {"Mtu", 1500},
                      {"Name", n.name}};
  return json::Encode(record);
}

std::vector<Record> StoreRecords(const std::vector<Network>& networks) {
  std::vector<Record> out;
  // Indexes start at 1 and rise in push order, with six records per network that has a bridge. The
  // default bridge takes 1 to 6, host takes 7 and 8, and none takes 9 and 10.
  uint64_t index = 1;
  for (const Network& n : networks) {
    out.push_back({NetworkKey(n.id), NetworkRecord(n), index++});
    out.push_back({std::string(kRoot) + "endpoint_count/" + n.id + "/",
                   json::Encode(json::Object{{"Count", n.type == "bridge" ? 1 : 0}}), index++});
    // Host and none have no bridge name, so they end after their network and endpoint-count
    // records.
    if (n.bridgeName.empty()) continue;
    out.push_back({BridgeKey(n.id), BridgeRecord(n), index++});
    std::string endpoint = endpointId(n);
    std::string sandbox = MakeId(mix(std::stoull(endpoint.substr(0, 15), nullptr, 16)));
    std::string address = n.gateway.substr(0, n.gateway.rfind('.') + 1) + "2/" + prefix(n.subnet);
    out.push_back({std::string(kRoot) + "endpoint/" + n.id + "/" + endpoint + "/",
                   json::Encode(json::Object{
                       {"id", endpoint},
                       {"name", "app-" + n.name},
                       {"ep_iface", json::Object{{"addr", address}, {"mac", "02:42:ac:11:00:02"}}},
                       {"sandbox", sandbox}}),
                   index++});
    out.push_back(
        {std::string(kRoot) + "bridge-endpoint/" + endpoint + "/",
         json::Encode(json::Object{
             {"id", endpoint}, {"nid", n.id}, {"SrcName", "veth" + endpoint.substr(0, 7)}}),
         index++});
    // A braced list is evaluated left to right, so ContainerID mixes this sandbox record's own
    // index before index++ raises it.
    out.push_back({std::string(kRoot) + "sandbox/" + sandbox + "/",
                   json::Encode(json::Object{
                       {"ID", sandbox},
                       {"ContainerID", MakeId(mix(index))},
                       {"Eps", json::List{json::Object{{"Eid", endpoint}, {"Nid", n.id}}}}}),
                   index++});
  }
  return out;
}

std::string WithIndex(uint64_t index, const std::string& value) {
  return tomedb::EncodeStored(index, value);
}

namespace {

// The engine's notices (an unlock that failed while closing) go to standard error.
tome::Options writeOptions() {
  tome::Options options;
  options.Notice = text::PrintStamped;
  return options;
}

}  // namespace

// With rawValues each value goes in unchanged and r.index is not used. The first failing Put ends
// the transaction function with its status, and Close runs only after the update succeeds.
tome::Status Write(const std::string& path, const std::vector<Record>& records, bool rawValues) {
  auto db = tome::Open(path, 0644, writeOptions());
  if (!db) return tl::unexpected(db.error());
  tome::Status status = (*db)->Update([&](tome::Tx& tx) -> tome::Status {
    auto bucket = tx.CreateBucketIfNotExists(kBucket);
    if (!bucket) return tl::unexpected(bucket.error());
    for (const Record& r : records) {
      auto put = (*bucket)->Put(r.key, rawValues ? r.value : WithIndex(r.index, r.value));
      if (!put) return put;
    }
    return {};
  });
  if (!status) return status;
  return (*db)->Close();
}

// Opening creates the page file, and closing at once leaves it without any bucket.
tome::Status CreateEmpty(const std::string& path) {
  auto db = tome::Open(path, 0644, writeOptions());
  if (!db) return tl::unexpected(db.error());
  return (*db)->Close();
}

}  // namespace mkstore
