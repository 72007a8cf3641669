#include "netmender/db/db.h"
#include "netmender/db/record.h"

namespace db {
namespace {

bool TextIs(const json::Value& record, std::string_view name, std::string_view want) {
  const std::string* text = TextMember(record, name);
  return text != nullptr && *text == want;
}

// The network records in key order; any store error, "not found" included, is a failure.
Result<std::vector<store::KVPair>> ListNetworks(store::Store& kv) {
  auto pairs = kv.List(Key({"network"}));
  if (!pairs) return Fail(pairs.error().Text());
  return std::move(*pairs);
}

}  // namespace

// Each record is read on its own: a member a record lacks is absent, whatever earlier
// records of the walk held.

Result<std::string> GetNetworkId(store::Store& kv) {
  auto pairs = ListNetworks(kv);
  if (!pairs) return tl::unexpected(pairs.error());
  for (const store::KVPair& pair : *pairs) {
    auto record = DecodeRecord(pair.Value);
    if (!record) return tl::unexpected(record.error());
    if (TextIs(*record, "name", "bridge")) return IdFromKey(pair.Key);
  }
  return Fail("No network named \"bridge\" found in store");
}

Result<std::vector<std::string>> GetAllNetworkId(store::Store& kv) {
  auto pairs = ListNetworks(kv);
  if (!pairs) return tl::unexpected(pairs.error());
  std::vector<std::string> ids;
  for (const store::KVPair& pair : *pairs) {
    auto record = DecodeRecord(pair.Value);
    if (!record) return tl::unexpected(record.error());
    if (TextIs(*record, "networkType", "bridge") && !TextIs(*record, "name", "bridge")) {
      ids.push_back(IdFromKey(pair.Key));
    }
  }
  return ids;
}

Result<std::vector<std::string>> GetBridgeNames(store::Store& kv) {
  std::vector<std::string> names;
  auto pairs = kv.List(Key({"bridge"}));
  if (!pairs) {
    if (pairs.error() == store::ErrKeyNotFound) return names;
    return Fail(pairs.error().Text());
  }
  for (const store::KVPair& pair : *pairs) {
    auto record = DecodeRecord(pair.Value);
    if (!record) return tl::unexpected(record.error());
    const std::string* name = TextMember(*record, "BridgeName");
    std::string bridge = name ? *name : std::string();
    if (bridge == "docker0" || bridge == "lxcbr0") continue;
    names.push_back(std::move(bridge));
  }
  return names;
}

Result<std::string> GetIpamPool(store::Store& kv, const std::string& networkId) {
  std::string key = Key({"network", networkId});
  auto pair = kv.Get(key);
  if (!pair) return Fail("Error trying accessing value at key: " + key);
  auto record = DecodeRecord(pair->Value);
  if (!record) return tl::unexpected(record.error());
  auto infoText = RequireText(*record, "ipamV4Info", key);
  if (!infoText) return tl::unexpected(infoText.error());
  auto info = DecodeNested(**infoText);
  if (!info) return tl::unexpected(info.error());
  auto first = RequireFirstObject(*info, "ipamV4Info", key);
  if (!first) return tl::unexpected(first.error());
  json::Value firstInfo(std::move(**first));
  auto dataText = RequireText(firstInfo, "IPAMData", key);
  if (!dataText) return tl::unexpected(dataText.error());
  auto data = DecodeNested(**dataText);
  if (!data) return tl::unexpected(data.error());
  if (auto object = RequireObject(*data, "IPAMData", key); !object) {
    return tl::unexpected(object.error());
  }
  auto pool = RequireText(*data, "Pool", key);
  if (!pool) return tl::unexpected(pool.error());
  return **pool;
}

}  // namespace db
