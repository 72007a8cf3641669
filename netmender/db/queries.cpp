#include <array>
#include <optional>

#include "netmender/db/db.h"
#include "netmender/db/record.h"

namespace db {
namespace {

using Member = std::optional<json::Value>;

bool textIs(const Member& member, std::string_view want) {
  const std::string* text = member ? member->AsText() : nullptr;
  return text != nullptr && *text == want;
}

// Reads the members `names` of each record under `prefix`, in key order, in place in one read
// of the store, and hands the record's key and those members to `take` until it returns false.
// Nothing else of a record is built, but all of it is checked: a record that does not decode
// sets `failed` (with the decoder's message), and no record after it is read. The walk itself
// always runs to the end, so that a store error found anywhere wins over a record that does
// not decode, as it does when all the records are listed before any is decoded.
template <std::size_t N, typename Take>
store::Result<void> readRecords(store::Store& kv, const std::string& prefix,
                                const std::array<std::string_view, N>& names,
                                std::optional<Failure>& failed, Take&& take) {
  bool more = true;
  return kv.ForEach(prefix, [&](const store::PairView& pair) {
    if (!more || failed) return;
    std::array<Member, N> members;
    if (auto read = json::DecodeMembers(pair.Value, names, members); !read) {
      failed = Failure{read.error().message};
      return;
    }
    more = take(pair.Key, members);
  });
}

}  // namespace

// Each record is read on its own: a member a record lacks is absent, whatever earlier
// records of the walk held.

Result<std::string> GetNetworkId(store::Store& kv) {
  std::optional<Failure> failed;
  std::optional<std::string> id;
  auto walked = readRecords<1>(kv, Key({"network"}), {"name"}, failed,
                               [&](std::string_view key, const std::array<Member, 1>& m) {
                                 if (!textIs(m[0], "bridge")) return true;
                                 id = idFromKey(key);
                                 return false;
                               });
  if (!walked) return fromStore(walked.error());
  if (failed) return tl::unexpected(*failed);
  if (!id) return fail("No network named \"bridge\" found in store");
  return *id;
}

Result<std::vector<std::string>> GetAllNetworkId(store::Store& kv) {
  std::optional<Failure> failed;
  std::vector<std::string> ids;
  auto walked = readRecords<2>(kv, Key({"network"}), {"networkType", "name"}, failed,
                               [&](std::string_view key, const std::array<Member, 2>& m) {
                                 if (textIs(m[0], "bridge") && !textIs(m[1], "bridge")) {
                                   ids.push_back(idFromKey(key));
                                 }
                                 return true;
                               });
  if (!walked) return fromStore(walked.error());
  if (failed) return tl::unexpected(*failed);
  return ids;
}

Result<std::vector<std::string>> GetBridgeNames(store::Store& kv) {
  std::optional<Failure> failed;
  std::vector<std::string> names;
  auto walked = readRecords<1>(kv, Key({"bridge"}), {"BridgeName"}, failed,
                               [&](std::string_view, const std::array<Member, 1>& m) {
                                 const std::string* name = m[0] ? m[0]->AsText() : nullptr;
                                 std::string bridge = name ? *name : std::string();
                                 if (bridge != "docker0" && bridge != "lxcbr0") {
                                   names.push_back(std::move(bridge));
                                 }
                                 return true;
                               });
  if (!walked) {
    if (walked.error() == store::ErrKeyNotFound) return std::vector<std::string>();
    return fromStore(walked.error());
  }
  if (failed) return tl::unexpected(*failed);
  return names;
}

Result<std::string> GetIpamPool(store::Store& kv, const std::string& networkId) {
  std::string key = Key({"network", networkId});
  auto pair = kv.Get(key);
  if (!pair) return fail("Error trying accessing value at key: " + key, pair.error());
  std::array<std::string_view, 1> names{"ipamV4Info"};
  std::array<Member, 1> members;
  if (auto read = json::DecodeMembers(pair->Value, names, members); !read) {
    return fail(read.error().message);
  }
  auto infoText = requireText(members[0] ? &*members[0] : nullptr, "ipamV4Info", key);
  if (!infoText) return tl::unexpected(infoText.error());
  auto info = decodeNested(**infoText);
  if (!info) return tl::unexpected(info.error());
  auto first = requireFirstObject(*info, "ipamV4Info", key);
  if (!first) return tl::unexpected(first.error());
  json::Value firstInfo(std::move(**first));
  auto dataText = requireText(firstInfo, "IPAMData", key);
  if (!dataText) return tl::unexpected(dataText.error());
  auto data = decodeNested(**dataText);
  if (!data) return tl::unexpected(data.error());
  if (auto object = requireObject(*data, "IPAMData", key); !object) {
    return tl::unexpected(object.error());
  }
  auto pool = requireText(*data, "Pool", key);
  if (!pool) return tl::unexpected(pool.error());
  return **pool;
}

}  // namespace db
