/*
 * Builds a test store with history and reads it back. BuildHistoryStore writes the store through
 * mkstore, then runs one update transaction per commit, each calling Change. Read records the
 * bucket's contents before the first commit and after every one. Must turns any failed step into a
 * runtime_error that names the step.
 */
#include "tools/tome/history_store.h"

#include <stdexcept>

#include "netmender/tome/db.h"
#include "tools/mkstore/layout.h"

namespace tometool::testing {
namespace {

void Must(const tome::Status& s, const char* what) {
  if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().message());
}

State Read(tome::DB& db) {
  State state;
  Must(db.View([&](tome::Tx& tx) -> tome::Status {
    auto net = tx.Bucket(mkstore::kBucket);
    if (!net) return tl::unexpected(net.error());
    // A missing bucket reads as an empty state, not an error; nested buckets, which have no value,
    // are left out.
    if (*net == nullptr) return {};
    tome::Cursor c = (*net)->Cursor();
    for (tome::KeyValue kv = c.First(); kv.key; kv = c.Next())
      if (kv.value) state.emplace(std::string(*kv.key), std::string(*kv.value));
    return c.Err();
  }),
       "read");
  return state;
}

// One commit: every fourth network record (shifted by the round) gets a new subnet in its
// value, one record goes and a new one comes.
tome::Status Change(tome::Tx& tx, int round) {
  auto found = tx.Bucket(mkstore::kBucket);
  if (!found) return tl::unexpected(found.error());
  tome::Bucket* net = *found;
  if (net == nullptr) return tome::Fail("no bucket " + std::string(mkstore::kBucket));
  // Keys are gathered first, so the puts and the delete below happen after the cursor walk has
  // ended.
  std::vector<std::string> keys;
  tome::Cursor c = net->Cursor();
  for (tome::KeyValue kv = c.First(); kv.key; kv = c.Next())
    if (kv.value) keys.emplace_back(*kv.key);
  if (auto s = c.Err(); !s) return s;
  // Round r rewrites the keys at r % 4, r % 4 + 4, and so on; round 1 touches indexes 1, 5 and 9,
  // each value carrying index 100 + r.
  for (std::size_t i = static_cast<std::size_t>(round) % 4; i < keys.size(); i += 4) {
    const std::string value =
        mkstore::WithIndex(static_cast<std::uint64_t>(100 + round),
                           "{\"round\":" + std::to_string(round) + ",\"key\":" + std::to_string(i) +
                               ",\"subnet\":\"10." + std::to_string(round) + ".0.0/16\"}");
    if (auto s = net->Put(keys[i], value); !s) return s;
  }
  // Deletes the key at round * 7 modulo the key count; in round 2 that is index 14 when at least
  // 15 keys are present.
  if (auto s = net->Delete(keys[static_cast<std::size_t>(round) * 7 % keys.size()]); !s) return s;
  return net->Put("docker/network/v1.0/added/" + std::to_string(round) + "/",
                  mkstore::WithIndex(7, "{\"added\":" + std::to_string(round) + "}"));
}

}  // namespace

HistoryStore BuildHistoryStore(const std::string& path, int networks, int commits) {
  HistoryStore h{path, {}, 0};
  Must(mkstore::Write(path, mkstore::StoreRecords(mkstore::DockerNetworks(networks))), "mkstore");
  auto db = tome::Open(path, 0644);
  if (!db) throw std::runtime_error("open: " + db.error().message());
  h.states.push_back(Read(**db));
  std::uint64_t txid = 0;
  for (int round = 0; round < commits; ++round) {
    Must((*db)->Update([&](tome::Tx& tx) {
      txid = tx.ID();
      return Change(tx, round);
    }),
         "change");
    h.states.push_back(Read(**db));
  }
  Must((*db)->Close(), "close");
  // Takes the newest meta page from the parity of the last transaction id: a last txid of 5 gives
  // page 1.
  h.newestMeta = txid % 2;
  return h;
}

State ReadState(const std::string& path) {
  auto db = tome::Open(path, 0644);
  if (!db) throw std::runtime_error("open: " + db.error().message());
  return Read(**db);
}

}  // namespace tometool::testing
