#include "netmender/cli/fatal.h"
#include "netmender/db/db.h"
#include "netmender/db/record.h"

namespace db {
namespace {

bool TextIs(const json::Value& record, std::string_view name, std::string_view want) {
  const std::string* text = TextMember(record, name);
  return text != nullptr && *text == want;
}

// The network records in key order; any store error, "not found" included, is a fatal stop.
std::vector<store::KVPair> ListNetworks(store::Store& kv) {
  auto pairs = kv.List(Key({"network"}));
  if (!pairs) cli::FatalStop(pairs.error().Text());
  return std::move(*pairs);
}

}  // namespace

// Each record is read on its own: a member a record lacks is absent, whatever earlier
// records of the walk held.

std::string GetNetworkId(store::Store& kv) {
  for (const store::KVPair& pair : ListNetworks(kv)) {
    if (TextIs(DecodeRecord(pair.Value), "name", "bridge")) return IdFromKey(pair.Key);
  }
  cli::FatalStop("No network named \"bridge\" found in store");
}

std::vector<std::string> GetAllNetworkId(store::Store& kv) {
  std::vector<std::string> ids;
  for (const store::KVPair& pair : ListNetworks(kv)) {
    json::Value record = DecodeRecord(pair.Value);
    if (TextIs(record, "networkType", "bridge") && !TextIs(record, "name", "bridge")) {
      ids.push_back(IdFromKey(pair.Key));
    }
  }
  return ids;
}

std::vector<std::string> GetBridgeNames(store::Store& kv) {
  std::vector<std::string> names;
  auto pairs = kv.List(Key({"bridge"}));
  if (!pairs) {
    if (pairs.error() == store::ErrKeyNotFound) return names;
    cli::FatalStop(pairs.error().Text());
  }
  for (const store::KVPair& pair : *pairs) {
    json::Value record = DecodeRecord(pair.Value);
    const std::string* name = TextMember(record, "BridgeName");
    std::string bridge = name ? *name : std::string();
    if (bridge == "docker0" || bridge == "lxcbr0") continue;
    names.push_back(std::move(bridge));
  }
  return names;
}

std::string GetIpamPool(store::Store& kv, const std::string& networkId) {
  std::string key = Key({"network", networkId});
  auto pair = kv.Get(key);
  if (!pair) cli::FatalStop("Error trying accessing value at key: " + key);
  json::Value record = DecodeRecord(pair->Value);
  json::Value info = DecodeNested(RequireText(record, "ipamV4Info", key));
  json::Value first(std::move(RequireFirstObject(info, "ipamV4Info", key)));
  json::Value data = DecodeNested(RequireText(first, "IPAMData", key));
  RequireObject(data, "IPAMData", key);
  return RequireText(data, "Pool", key);
}

}  // namespace db
