/*
 * Finds the network and bridge records in bucket "libnetwork" whose stored value netmender cannot
 * decode. UndecodableReason judges one key and its stored bytes. It skips keys under neither
 * prefix, splits off the 8-byte index, and decodes the rest as JSON. UndecodableNetworkRecords
 * walks the bucket once per prefix with a cursor and collects each failing key with its reason.
 * NetworkIdOfKey takes a key's last path element.
 */
#include "tools/tome/records_check.h"

#include "common/json/json.h"
#include "netmender/store/tomedb/stored_value.h"
#include "netmender/tome/bucket.h"
#include "netmender/tome/tx.h"

namespace tometool {
namespace {

constexpr std::string_view kPrefixes[] = {"docker/network/v1.0/network/",
                                          "docker/network/v1.0/bridge/"};

}  // namespace

std::optional<std::string> UndecodableReason(std::string_view key, std::string_view stored) {
  bool record = false;
  // The flag is set by any matching prefix; a key under neither prefix is no record and is never
  // decoded.
  for (std::string_view prefix : kPrefixes) record = record || key.starts_with(prefix);
  if (!record) return std::nullopt;
  const auto split = tomedb::DecodeStored(stored);
  if (!split) {
    return "the stored value has " + std::to_string(stored.size()) +
           " bytes, fewer than its 8-byte index";
  }
  // Read as the queries read a record: into an empty map, which only an object (or null) fills.
  json::Value into;
  if (auto read = json::DecodeInto(split->value, into); !read) return read.error().message;
  return std::nullopt;
}

std::optional<std::vector<UndecodableRecord>> UndecodableNetworkRecords(tome::Tx& tx,
                                                                        std::string* damage) {
  auto bucket = tx.Bucket(kNetworkBucket);
  if (!bucket) {
    if (damage) *damage = bucket.error().message();
    return std::nullopt;
  }
  // A null bucket with no error means the file holds no such bucket, so nullopt is returned and
  // `damage` is left as it was.
  if (*bucket == nullptr) return std::nullopt;
  std::vector<UndecodableRecord> out;
  for (std::string_view prefix : kPrefixes) {
    tome::Cursor c = (*bucket)->Cursor();
    // Seek lands on the first key at or after the prefix, and the loop stops at the first key
    // outside it, so each prefix's range is read once, in key order.
    for (tome::KeyValue kv = c.Seek(prefix); kv.key && kv.key->starts_with(prefix); kv = c.Next()) {
      if (!kv.value) continue;  // a child bucket is no record
      if (auto why = UndecodableReason(*kv.key, *kv.value))
        out.push_back(UndecodableRecord{std::string(*kv.key), std::move(*why)});
    }
    // A cursor error ends the whole walk, not just this prefix; the records found before it are
    // still returned.
    if (tome::Status s = c.Err(); !s) {
      if (damage) *damage = s.error().message();
      break;
    }
  }
  return out;
}

// Trailing slashes are dropped first, so "docker/network/v1.0/network/abc/" gives "abc"; a key
// with no slash is returned whole.
std::string NetworkIdOfKey(std::string_view key) {
  while (key.ends_with('/')) key.remove_suffix(1);
  const std::size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

}  // namespace tometool
