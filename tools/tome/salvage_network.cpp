/*
 * Reads the recovered "libnetwork" bucket and reports networks whose paired records did not both
 * come back, along with records whose values do not decode. Explain sorts each kept and lost key
 * by its prefix into flags for one network, keyed by the network's id. A second pass turns each
 * network with a missing record into one line through describe and counts the networks that kept
 * only one of the pair. A network record's networkType says whether a bridge record is expected.
 * When the damaged flag is set, an endpoint-count record says a network record is expected.
 */
#include "tools/tome/salvage_network.h"

#include <array>
#include <map>
#include <optional>
#include <string_view>

#include "common/json/json.h"
#include "common/text/text.h"
#include "netmender/store/tomedb/stored_value.h"
#include "tools/tome/records_check.h"

namespace tometool {
namespace {

constexpr std::string_view kNetworkPrefix = "docker/network/v1.0/network/";
constexpr std::string_view kBridgePrefix = "docker/network/v1.0/bridge/";
// Records kept for every network, whatever its type: a network named by one of them has a
// network record (the "none" and "host" networks have no bridge record to tell of it).
constexpr std::string_view kCountPrefix = "docker/network/v1.0/endpoint_count/";

// The network id of a network or bridge record's key, or nothing for another key.
std::optional<std::string> idOf(std::string_view key, std::string_view prefix) {
  // Accepts only the prefix, then an id of at least one byte, then one trailing slash:
  // "docker/network/v1.0/bridge/abc/" gives "abc", while the prefix followed by a lone slash is
  // too short.
  if (key.substr(0, prefix.size()) != prefix || key.size() < prefix.size() + 2 || key.back() != '/')
    return std::nullopt;
  std::string_view id = key.substr(prefix.size(), key.size() - prefix.size() - 1);
  // A remainder that holds another slash belongs to a deeper key and names no network.
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

// Whether a network record names a bridge network, which has a bridge record beside it.
bool isBridgeNetwork(std::string_view value) {
  const auto stored = tomedb::DecodeStored(value);
  if (!stored) return false;
  static constexpr std::array<std::string_view, 1> kNames = {"networkType"};
  std::array<std::optional<json::Value>, 1> got;
  // A value that does not decode, or a record without networkType, counts as not a bridge network,
  // so no bridge record is then expected beside it.
  if (!json::DecodeMembers(stored->value, kNames, got) || !got[0]) return false;
  const std::string* type = got[0]->AsText();
  return type != nullptr && *type == "bridge";
}

struct Network {
  bool networkKept = false, bridgeKept = false, bridgeType = false, named = false;
  bool networkLost = false, bridgeLost = false;
};

std::string describe(const std::string& id, const Network& n) {
  // A network record counts as gone when it was listed lost, or when a kept bridge record or an
  // endpoint-count record shows that the network existed but no network record was kept.
  const bool networkGone = n.networkLost || ((n.bridgeKept || n.named) && !n.networkKept);
  // A bridge record is expected only beside a kept network record of type bridge, so a host or
  // none network never reports one missing.
  const bool bridgeGone = n.bridgeLost || (n.networkKept && n.bridgeType && !n.bridgeKept);
  std::string line = "network " + id + ": ";
  if (networkGone && bridgeGone) return line + "network and bridge records did not come back";
  if (networkGone)
    return line + "network record did not come back" +
           (n.bridgeKept ? "; its bridge record came back without it" : "");
  return line + "bridge record did not come back" +
         (n.networkKept ? "; its network record came back without it" : "");
}

}  // namespace

std::optional<std::string> NetworkStore::DefaultBucket() const {
  return std::string(kNetworkBucket);
}

AdapterReport NetworkStore::Explain(const RecoveredBucket& kept, const std::vector<LostKey>& lost,
                                    bool damaged) const {
  const RecoveredBucket* net = kept.Find(kNetworkBucket);
  if (net == nullptr) return {};
  std::map<std::string, Network> networks;
  std::vector<UndecodableRecord> undecodable;
  for (const auto& [key, copy] : net->kept) {
    if (auto why = UndecodableReason(key, copy.value))
      undecodable.push_back({key, std::move(*why)});
    // Endpoint-count records mark a network only when the caller says the store is damaged;
    // otherwise they add no entry at all.
    if (auto id = idOf(key, kCountPrefix); id && damaged) networks[*id].named = true;
    if (auto id = idOf(key, kNetworkPrefix)) {
      networks[*id].networkKept = true;
      networks[*id].bridgeType = isBridgeNetwork(copy.value);
    } else if (auto bid = idOf(key, kBridgePrefix)) {
      networks[*bid].bridgeKept = true;
    }
  }
  for (const LostKey& l : lost) {
    // Lost keys of other buckets are skipped by comparing bucket pointers, so they never mark a
    // network here.
    if (l.bucket != net) continue;
    if (auto id = idOf(l.key, kNetworkPrefix)) networks[*id].networkLost = true;
    if (auto id = idOf(l.key, kBridgePrefix)) networks[*id].bridgeLost = true;
  }
  AdapterReport out;
  std::size_t alone = 0;
  // The map visits ids in ascending byte order, so the details come out sorted by network id.
  for (const auto& [id, n] : networks) {
    // These repeat describe's tests to skip networks that lost nothing; with both tests false,
    // describe would still report a missing bridge record.
    const bool networkGone = n.networkLost || ((n.bridgeKept || n.named) && !n.networkKept);
    const bool bridgeGone = n.bridgeLost || (n.networkKept && n.bridgeType && !n.bridgeKept);
    if (!networkGone && !bridgeGone) continue;
    // Counts networks that kept only one of the two records. In the test, nobridge (network record
    // only) and nonetwork (bridge record only) count, but gone (both lost) does not, which gives 3
    // details and 2 alone.
    alone += (n.networkKept != n.bridgeKept) ? 1U : 0U;
    out.details.push_back(describe(id, n));
  }
  if (!out.details.empty())
    out.summary.push_back("networks: " + std::to_string(out.details.size()) +
                          " network(s) whose network or bridge record did not come back; " +
                          std::to_string(alone) +
                          " record(s) came back without their partner (create those networks "
                          "again once the engine runs)");
  if (!undecodable.empty()) {
    out.summary.push_back("records: " + std::to_string(undecodable.size()) +
                          " network or bridge record(s) of \"libnetwork\" whose value does not "
                          "decode as the store's JSON; netmender stops on them: remove them or "
                          "create those networks again");
    for (const UndecodableRecord& u : undecodable)
      out.details.push_back("record " + text::QuoteBytes(u.key) +
                            ": its value does not decode: " + u.why);
  }
  return out;
}

}  // namespace tometool
