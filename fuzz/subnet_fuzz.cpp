// Runs the subnet change of netmender on arbitrary bytes taken as its network store: the full
// consistency check first (a store with any finding is left alone, as netmender leaves it), then,
// through the key-value layer and its page-file backend, the two write transactions of the
// change: the network record rewritten with the new address configuration, then the bridge
// record. Any input may end in a store error or a ConsistencyFailure; none may crash, trip a
// sanitizer or hang. And a store that passed the check must pass it again afterwards, whatever
// the writes did: a damaged store may be refused, never made worse.
//
// The record edits are done here rather than by db::ChangeSubnet, which ends the process on a
// malformed record; they change the same members the same way.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "netmender/store/store.h"
#include "netmender/store/tomedb/tomedb.h"
#include "netmender/tome/db.h"

namespace {

constexpr std::string_view kNetworkPrefix = "docker/network/v1.0/network/";
constexpr std::string_view kBridgePrefix = "docker/network/v1.0/bridge/";
const std::string kNewSubnet = "10.99.0.0/16";
const std::string kGateway = "10.99.0.1";

// This process's store directory; the file in it exists only while one input runs.
const std::string& StorePath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/subnet-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return dir + "/local-kv.db";
  }();
  return path;
}

// The engine's full check on the file as it stands; an unreadable file counts as a finding.
std::vector<std::string> Check(const std::string& path) {
  tome::Options opts;
  opts.ReadOnly = true;
  opts.Timeout = std::chrono::seconds(1);
  try {
    auto db = tome::Open(path, 0600, opts);
    if (!db) return {"open: " + db.error().message()};
    std::vector<std::string> findings = (*db)->Check();
    (void)(*db)->Close();
    return findings;
  } catch (const tome::ConsistencyFailure& e) {
    return {std::string("consistency failure: ") + e.what()};
  }
}

// The id of the network to move: the first one named "bridge" (as netmender's own lookup picks
// it), else the first network listed.
std::string PickNetwork(store::Store& kv) {
  auto pairs = kv.List(std::string(kNetworkPrefix));
  if (!pairs || pairs->empty()) return {};
  std::string first;
  for (const store::KVPair& p : *pairs) {
    std::string_view rest = std::string_view(p.Key).substr(kNetworkPrefix.size());
    std::string id(rest.substr(0, rest.find('/')));
    if (first.empty()) first = id;
    auto v = json::Decode(p.Value);
    if (!v) continue;
    const json::Value* name = v->Find("name");
    if (name && name->AsText() && *name->AsText() == "bridge") return id;
  }
  return first;
}

// The member `name` of `record`, decoded from the JSON text it holds.
json::Value* Nested(json::Object& record, const char* name, json::Value& out) {
  auto it = record.find(name);
  if (it == record.end() || !it->second.IsText()) return nullptr;
  auto v = json::Decode(*it->second.AsText());
  if (!v) return nullptr;
  out = std::move(*v);
  return &out;
}

json::Object* FirstObject(json::Value& list) {
  json::List* l = list.AsList();
  if (!l || l->empty()) return nullptr;
  return (*l)[0].AsObject();
}

// The network record with the new subnet; false when the record has not the expected shape
// (where netmender stops before writing).
bool EditNetwork(json::Value& network) {
  json::Object* record = network.AsObject();
  if (!record) return false;
  json::Value config, info, data;
  if (!Nested(*record, "ipamV4Config", config) || !Nested(*record, "ipamV4Info", info))
    return false;
  json::Object* firstConfig = FirstObject(config);
  json::Object* firstInfo = FirstObject(info);
  if (!firstConfig || !firstInfo || !Nested(*firstInfo, "IPAMData", data) || !data.IsObject())
    return false;
  (*firstConfig)["Gateway"] = kGateway;
  (*firstConfig)["PreferredPool"] = kNewSubnet;
  (*firstInfo)["PoolID"] = "LocalDefault/" + kNewSubnet;
  (*data.AsObject())["Pool"] = kNewSubnet;
  (*data.AsObject())["Gateway"] = kGateway + "/16";
  (*firstInfo)["IPAMData"] = json::Encode(data);
  (*record)["ipamV4Config"] = json::Encode(config);
  (*record)["ipamV4Info"] = json::Encode(info);
  return true;
}

// The change itself, through the key-value layer: two write transactions, each one Put.
void ChangeSubnet(store::Store& kv) {
  std::string id = PickNetwork(kv);
  if (id.empty()) return;
  std::string networkKey = std::string(kNetworkPrefix) + id + "/";
  auto network = kv.Get(networkKey);
  if (!network) return;
  auto record = json::Decode(network->Value);
  if (!record || !EditNetwork(*record)) return;
  if (!kv.Put(networkKey, json::Encode(*record), nullptr)) return;

  std::string bridgeKey = std::string(kBridgePrefix) + id + "/";
  auto bridge = kv.Get(bridgeKey);
  if (!bridge) return;
  auto bridgeRecord = json::Decode(bridge->Value);
  if (!bridgeRecord || !bridgeRecord->IsObject()) return;
  (*bridgeRecord->AsObject())["AddressIPv4"] = kGateway + "/16";
  (void)kv.Put(bridgeKey, json::Encode(*bridgeRecord), nullptr);
}

void RunOne(const std::string& path) {
  if (!Check(path).empty()) return;  // netmender refuses to write into this store

  store::AddStore(tomedb::kBackendName, tomedb::New);
  store::Config config;
  config.Bucket = "libnetwork";
  config.ConnectionTimeout = std::chrono::seconds(1);
  config.PersistConnection = true;
  try {
    auto kv = store::NewStore(tomedb::kBackendName, {path}, &config);
    if (kv) {
      ChangeSubnet(**kv);
      (*kv)->Close();
    }
  } catch (const tome::ConsistencyFailure&) {
    // netmender's clean stop on a damaged page
  }

  std::vector<std::string> after = Check(path);
  if (!after.empty()) {
    std::fprintf(stderr, "subnet_fuzz: the store passed the check, but not after the change: %s\n",
                 after.front().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty file would be initialised as a new store: not the repair path.
  if (size == 0) return 0;
  const std::string& path = StorePath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return 0;
  }
  RunOne(path);
  ::unlink(path.c_str());
  return 0;
}
