// A bucket: a named collection of key/value pairs and child buckets, stored as a B+tree.
// Bucket objects are owned by their transaction and stay valid until it ends; pointers to them
// must not be kept past that. In a write transaction each name yields one object per
// transaction. Keys and values returned are views valid until the transaction ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "netmender/tome/cursor.h"
#include "netmender/tome/errors.h"
#include "netmender/tome/page.h"

namespace tome {

class Tx;
class node;

class Bucket {
 public:
  // Split threshold used when the bucket's nodes are written, as a fraction of a page
  // (clamped to 0.1 .. 1.0). 0.5 by default; raise it for append-only loads.
  double FillPercent = 0.5;

  tome::Tx* Tx() const { return tx_; }
  bool Writable() const;
  pgid Root() const { return header_.root; }
  std::uint64_t Sequence() const { return header_.sequence; }

  // The child bucket stored under `name`, or nullptr when absent (or a plain value).
  [[nodiscard]] tl::expected<tome::Bucket*, Error> Child(std::string_view name);
  // The value stored under `key`; absent when missing or when `key` names a child bucket.
  [[nodiscard]] tl::expected<std::optional<std::string_view>, Error> Get(std::string_view key);
  // A new cursor on this bucket.
  tome::Cursor Cursor() { return tome::Cursor(this); }
  // Calls fn(key, value) for every entry in key order (value absent for child buckets); stops at
  // and returns the first error of fn, or the damage the walk met. ErrTxClosed if the
  // transaction is closed.
  template <class Fn>
  [[nodiscard]] Status ForEach(Fn&& fn);

  // Stores `value` under `key`. The key and the value are copied into the transaction.
  [[nodiscard]] Status Put(std::string_view key, std::string_view value);
  // Removes `key`; a missing key is no error.
  [[nodiscard]] Status Delete(std::string_view key);
  // Creates an empty child bucket; returns it (owned by the transaction).
  [[nodiscard]] tl::expected<tome::Bucket*, Error> CreateBucket(std::string_view name);
  [[nodiscard]] tl::expected<tome::Bucket*, Error> CreateBucketIfNotExists(std::string_view name);
  // Removes a child bucket with everything nested in it.
  [[nodiscard]] Status DeleteBucket(std::string_view name);
  // Increments and returns the bucket's sequence.
  [[nodiscard]] tl::expected<std::uint64_t, Error> NextSequence();
  [[nodiscard]] Status SetSequence(std::uint64_t v);

  // Engine internals below (used by Tx, Cursor, node and tests).
  Bucket(tome::Tx* tx, BucketHeader header);
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  bool isInline() const { return header_.root == 0; }
  const BucketHeader& header() const { return header_; }
  // A page or a node for page id `id` of this bucket (see the cursor's search).
  std::pair<PageRef, tome::node*> pageNode(pgid id);
  tome::node* nodeFor(pgid id, tome::node* parent);
  tome::Bucket* openBucket(std::string_view value);
  // Child without the guard: raises ConsistencyFailure on damage.
  tome::Bucket* openChild(std::string_view name);
  void rebalance();
  [[nodiscard]] tl::expected<void, Error> spill();
  bool inlineable() const;
  std::size_t maxInlineBucketSize() const;
  std::string_view write();
  void free();
  // Visits every page (unmaterialised) or node of the bucket's tree from its root.
  void forEachPageNode(const std::function<void(pgid, const PageRef&, tome::node*, int)>& fn);

 private:
  friend class tome::Cursor;
  friend class tome::node;
  friend class tome::Tx;

  [[nodiscard]] tl::expected<void, Error> checkWritable() const;
  bool txClosed() const;
  void forEachPageNode(pgid id, std::size_t depth, std::unordered_set<pgid>& seen,
                       const std::function<void(pgid, const PageRef&, tome::node*, int)>& fn);
  void checkLivePage(pgid id, const PageRef& p) const;

  BucketHeader header_;
  tome::Tx* tx_;
  const Bucket* parent_ = nullptr;  // the bucket this one was opened from; none for the top level
  std::size_t depth_ = 0;           // how deeply it is nested below the top-level bucket
  std::map<std::string, tome::Bucket*, std::less<>> buckets_;  // write transactions only
  PageRef page_{};                                             // inline buckets only
  tome::node* rootNode_ = nullptr;
  std::unordered_map<pgid, tome::node*> nodes_;  // write transactions only
};

template <class Fn>
Status Bucket::ForEach(Fn&& fn) {
  if (txClosed()) return Fail(ErrTxClosed);
  tome::Cursor c = Cursor();
  for (KeyValue kv = c.First(); kv.key; kv = c.Next()) {
    Status s = fn(*kv.key, kv.value);
    if (!s) return s;
  }
  return c.Err();
}

}  // namespace tome
