// The records of the Docker engine's network store whose value netmender cannot read. The store
// keeps them in the top-level bucket "libnetwork", network records under
// docker/network/v1.0/network/<id>/ and bridge records under docker/network/v1.0/bridge/<id>/,
// each value an 8-byte index and then one JSON object. netmender's queries decode every such
// record they list and stop on the first that does not decode, with the decoder's message and
// no key: these functions name the keys, for `tome check` and for salvage's report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tome {
class Tx;
}

namespace tometool {

inline constexpr std::string_view kNetworkBucket = "libnetwork";

struct UndecodableRecord {
  std::string key;
  std::string why;  // the decoder's message, or why the stored value is no record at all
};

// Why netmender cannot read the record stored under `key` with the stored bytes `stored` (the
// index included): nullopt when it can, or when `key` is no network or bridge record.
std::optional<std::string> UndecodableReason(std::string_view key, std::string_view stored);

// Every network and bridge record in bucket "libnetwork" of the state `tx` reads that netmender
// cannot read, in key order. nullopt when the file holds no such bucket. A walk that meets a
// damaged page ends there; `damage` then says so (the whole-file check names that page too).
std::optional<std::vector<UndecodableRecord>> UndecodableNetworkRecords(tome::Tx& tx,
                                                                        std::string* damage);

// The network id of a network or bridge record's key: its last element.
std::string NetworkIdOfKey(std::string_view key);

}  // namespace tometool
