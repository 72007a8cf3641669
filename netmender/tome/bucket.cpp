#include "netmender/tome/bucket.h"

#include <algorithm>
#include <cstring>

#include "common/text/text.h"
#include "netmender/tome/db.h"
#include "netmender/tome/node.h"
#include "netmender/tome/page_decode.h"
#include "netmender/tome/tx.h"

namespace tome {
Bucket::Bucket(tome::Tx* tx, BucketHeader header) : header_(header), tx_(tx) {}

bool Bucket::Writable() const {
  return tx_->Writable();
}

bool Bucket::txClosed() const {
  return tx_->closed();
}

tl::expected<void, Error> Bucket::checkWritable() const {
  if (tx_->closed()) return Fail(ErrTxClosed);
  if (!tx_->Writable()) return Fail(ErrTxNotWritable);
  return {};
}

std::pair<PageRef, node*> Bucket::pageNode(pgid id) {
  if (header_.root == 0) {
    if (id != 0) {
      Raise("inline bucket non-zero page access(2): %llu != 0", ull(id));
    }
    if (rootNode_ != nullptr) return {PageRef{}, rootNode_};
    if (!page_) Raise("assertion failed: inline bucket without a page");
    return {page_, nullptr};
  }
  if (!nodes_.empty()) {
    auto it = nodes_.find(id);
    if (it != nodes_.end()) return {PageRef{}, it->second};
  }
  return {tx_->page(id), nullptr};
}

node* Bucket::nodeFor(pgid id, node* parent) {
  if (!tx_->Writable()) Raise("assertion failed: nodes map expected");
  auto it = nodes_.find(id);
  if (it != nodes_.end()) {
    // A node hangs below the one node whose entries name its page; a page named from a second
    // place in the tree (a damaged file) would be rewritten for one parent and left freed but
    // still named in the other.
    if (parent != nullptr && it->second->parent != parent) {
      Raise("page %llu: multiple references", ull(id));
    }
    return it->second;
  }

  PageRef p = page_ ? page_ : tx_->page(id);
  if (!page_) checkLivePage(id, p);
  node* n = tx_->newNode();
  n->bucket = this;
  n->parent = parent;
  if (parent == nullptr) {
    rootNode_ = n;
  } else {
    parent->children.push_back(n);
  }
  n->read(p);
  n->pgid = id;
  // An empty leaf below the root has no key of its own; rebalance drops it at commit.
  if (parent != nullptr && n->inodes.empty()) n->unbalanced = true;
  nodes_[id] = n;
  return n;
}

// A page about to become a node of this transaction's tree: it will be rewritten at commit and
// its old page freed, so it must be a tree page in its own place that is neither listed free
// nor already taken by this transaction for a new page. Anything else comes from a damaged file
// (a free list naming a page in use, a page reached from two places), and writing would destroy
// a page that is still in use.
void Bucket::checkLivePage(pgid id, const PageRef& p) const {
  if (tx_->holds(id)) Raise("page %llu: in use by the tree but taken for a new page", ull(id));
  if (p.id() != id) Raise("page %llu: its header names page %llu", ull(id), ull(p.id()));
  const freelist& fl = tx_->DB()->freelist();
  for (pgid i = id; i <= id + p.overflow(); ++i) {
    if (fl.freed(i)) Raise("page %llu: in use by the tree but listed as free", ull(i));
  }
}

// The value's bytes must frame a bucket header (the decoder's bucketValueShape); its root page and
// an inline bucket's page are read as the bucket is walked, by the rules of every page.
Bucket* Bucket::openBucket(std::string_view value) {
  if (auto shape = bucketValueShape(value); shape != BucketValueShape::kReads) [[unlikely]]
    Raise("bucket %s", bucketValueShapeFault(shape, value).what.c_str());
  BucketHeader header = BucketHeader::decode(reinterpret_cast<const std::uint8_t*>(value.data()));
  // Nested buckets are walked by recursion (delete, rebalance, spill), so their nesting is
  // bounded, and a bucket whose root is the root of a bucket it sits in would nest forever.
  if (pastMaxDepth(depth_ + 1)) Raise("bucket nested deeper than %zu levels", maxDepth);
  if (header.root != 0) {
    for (const Bucket* b = this; b != nullptr; b = b->parent_) {
      if (b->header_.root == header.root) {
        Raise("page %llu: bucket nests into itself", ull(header.root));
      }
    }
  }
  Bucket* child = tx_->newBucket(header);
  child->parent_ = this;
  child->depth_ = depth_ + 1;
  if (child->header_.root == 0) {
    std::string_view image = value.substr(bucketHeaderSize);
    // A write transaction may remap; keep its inline page in memory of its own.
    if (tx_->Writable()) image = tx_->copy(image);
    child->page_ = PageRef{reinterpret_cast<const std::uint8_t*>(image.data()), image.size(), true};
  }
  return child;
}

tl::expected<Bucket*, Error> Bucket::Child(std::string_view name) {
  return tx_->guard([&] { return tl::expected<Bucket*, Error>(openChild(name)); });
}

Bucket* Bucket::openChild(std::string_view name) {
  if (tx_->Writable()) {
    auto it = buckets_.find(name);
    if (it != buckets_.end()) return it->second;
  }
  tome::Cursor c(this);
  auto f = c.seek(name);
  if (!f.key || *f.key != name || (f.flags & bucketLeafFlag) == 0) return nullptr;
  Bucket* child = openBucket(f.value);
  // A read that judges its pages judges the value by every rule the check has (a root that is a
  // meta page, an inline page out of order), in the check's words.
  if (tx_->judgesPages()) {
    if (auto v = decodeBucketValue(f.value); !v) [[unlikely]]
      Raise("bucket %s: %s", quoteBucketName(name).c_str(), v.error().what.c_str());
  }
  if (tx_->Writable()) buckets_.emplace(std::string(name), child);
  return child;
}

tl::expected<std::optional<std::string_view>, Error> Bucket::Get(std::string_view key) {
  // Tx::guard spelled out: the lookup is the hottest read, and this saves it a call.
  try {
    tome::Cursor c(this);
    auto f = c.seek(key);
    if (!f.key || (f.flags & bucketLeafFlag) != 0 || *f.key != key) return std::nullopt;
    return f.value;
  } catch (const ConsistencyFailure& e) {
    return tx_->keepDamage(e);
  }
}

Status Bucket::Put(std::string_view key, std::string_view value) {
  if (auto s = checkWritable(); !s) return s;
  if (key.empty()) return Fail(ErrKeyRequired);
  if (key.size() > MaxKeySize) return Fail(ErrKeyTooLarge);
  if (value.size() > MaxValueSize) return Fail(ErrValueTooLarge);
  // Tx::guard spelled out, as in Get: the put is the hottest write.
  try {
    tome::Cursor c(this);
    auto f = c.seek(key);
    if (f.key && *f.key == key && (f.flags & bucketLeafFlag) != 0) {
      return Fail(ErrIncompatibleValue);
    }
    std::string_view k = tx_->copy(key);
    std::string_view v = tx_->copy(value);
    c.node()->put(k, k, v, 0, 0);
    return {};
  } catch (const ConsistencyFailure& e) {
    return tx_->keepDamage(e);
  }
}

Status Bucket::Delete(std::string_view key) {
  return tx_->guard([&]() -> Status {
    if (auto s = checkWritable(); !s) return s;
    tome::Cursor c(this);
    auto f = c.seek(key);
    // Only an entry with exactly this key is looked at: a missing key changes nothing and leaves
    // the pages untouched, whatever the next greater entry holds.
    if (!f.key || *f.key != key) return {};
    if ((f.flags & bucketLeafFlag) != 0) return Fail(ErrIncompatibleValue);
    c.node()->del(key);
    return {};
  });
}

tl::expected<Bucket*, Error> Bucket::CreateBucket(std::string_view name) {
  return tx_->guard([&]() -> tl::expected<Bucket*, Error> {
    if (auto s = checkWritable(); !s) return Fail(s.error());
    if (name.empty()) return Fail(ErrBucketNameRequired);
    tome::Cursor c(this);
    auto f = c.seek(name);
    if (f.key && *f.key == name) {
      return Fail((f.flags & bucketLeafFlag) != 0 ? ErrBucketExists : ErrIncompatibleValue);
    }
    // An empty bucket: header (0, 0) and an empty leaf page image.
    char* v = tx_->alloc(bucketHeaderSize + pageHeaderSize);
    std::memset(v, 0, bucketHeaderSize + pageHeaderSize);
    setPageFlags(reinterpret_cast<std::uint8_t*>(v) + bucketHeaderSize, leafPageFlag);
    std::string_view key = tx_->copy(name);
    c.node()->put(key, key, std::string_view(v, bucketHeaderSize + pageHeaderSize), 0,
                  bucketLeafFlag);
    page_ = PageRef{};
    return openChild(key);
  });
}

tl::expected<Bucket*, Error> Bucket::CreateBucketIfNotExists(std::string_view name) {
  auto b = CreateBucket(name);
  if (!b && b.error().code() == Error::Code::kBucketExists) return Child(name);
  return b;
}

Status Bucket::DeleteBucket(std::string_view name) {
  return tx_->guard([&]() -> Status {
    if (auto s = checkWritable(); !s) return s;
    tome::Cursor c(this);
    auto f = c.seek(name);
    if (!f.key || *f.key != name) return Fail(ErrBucketNotFound);
    if ((f.flags & bucketLeafFlag) == 0) return Fail(ErrIncompatibleValue);

    Bucket* child = openChild(name);
    // Collect the nested bucket names first: deleting them changes the child's nodes.
    std::vector<std::string_view> nested;
    tome::Cursor cc(child);
    for (KeyValue kv = cc.First(); kv.key; kv = cc.Next()) {
      if (!kv.value) nested.push_back(*kv.key);
    }
    if (Status s = cc.Err(); !s) return s;
    for (std::string_view k : nested) {
      if (auto s = child->DeleteBucket(k); !s) {
        if (s.error().IsDamage()) return s;
        return Fail("delete bucket: " + s.error().message());
      }
    }

    auto it = buckets_.find(name);
    if (it != buckets_.end()) buckets_.erase(it);
    child->nodes_.clear();
    child->rootNode_ = nullptr;
    child->free();
    c.node()->del(name);
    return {};
  });
}

tl::expected<std::uint64_t, Error> Bucket::NextSequence() {
  return tx_->guard([&]() -> tl::expected<std::uint64_t, Error> {
    if (auto s = checkWritable(); !s) return Fail(s.error());
    if (rootNode_ == nullptr) nodeFor(header_.root, nullptr);
    return ++header_.sequence;
  });
}

Status Bucket::SetSequence(std::uint64_t v) {
  return tx_->guard([&]() -> Status {
    if (auto s = checkWritable(); !s) return s;
    if (rootNode_ == nullptr) nodeFor(header_.root, nullptr);
    header_.sequence = v;
    return {};
  });
}

void Bucket::rebalance() {
  std::vector<node*> snapshot;
  snapshot.reserve(nodes_.size());
  for (auto& [id, n] : nodes_) snapshot.push_back(n);
  std::sort(snapshot.begin(), snapshot.end(),
            [](const node* a, const node* b) { return a->pgid < b->pgid; });
  for (node* n : snapshot) {
    if (!n->dropped) n->rebalance();
  }
  for (auto& [name, child] : buckets_) child->rebalance();
}

tl::expected<void, Error> Bucket::spill() {
  for (auto& [name, child] : buckets_) {
    std::string_view value;
    if (child->inlineable()) {
      child->free();
      value = child->write();
    } else {
      if (auto s = child->spill(); !s) return s;
      char* v = tx_->alloc(bucketHeaderSize);
      child->header_.encode(reinterpret_cast<std::uint8_t*>(v));
      value = std::string_view(v, bucketHeaderSize);
    }
    if (child->rootNode_ == nullptr) continue;

    tome::Cursor c(this);
    auto f = c.seek(name);
    if (!f.key || *f.key != name) {
      Raise("misplaced bucket header: %s -> %s", text::HexBytes(name).c_str(),
            text::HexBytes(f.key.value_or("")).c_str());
    }
    if ((f.flags & bucketLeafFlag) == 0) Raise("unexpected bucket header flag: %x", f.flags);
    c.node()->put(name, name, value, 0, bucketLeafFlag);
  }

  if (rootNode_ == nullptr) return {};
  if (auto s = rootNode_->spill(); !s) return s;
  rootNode_ = rootNode_->root();
  if (rootNode_->pgid >= tx_->meta().pgid) {
    Raise("pgid (%llu) above high water mark (%llu)", ull(rootNode_->pgid), ull(tx_->meta().pgid));
  }
  header_.root = rootNode_->pgid;
  return {};
}

std::size_t Bucket::maxInlineBucketSize() const {
  return static_cast<std::size_t>(tx_->DB()->PageSize()) / 4;
}

bool Bucket::inlineable() const {
  const node* n = rootNode_;
  if (n == nullptr || !n->isLeaf) return false;
  std::size_t size = pageHeaderSize;
  std::size_t limit = maxInlineBucketSize();
  for (const inode& in : n->inodes) {
    size += leafPageElementSize + in.key.size() + in.value.size();
    if ((in.flags & bucketLeafFlag) != 0) return false;
    if (size > limit) return false;
  }
  return true;
}

std::string_view Bucket::write() {
  node* n = rootNode_;
  std::size_t len = bucketHeaderSize + n->size();
  char* v = tx_->alloc(len);
  std::memset(v, 0, len);
  BucketHeader h{0, header_.sequence};
  h.encode(reinterpret_cast<std::uint8_t*>(v));
  n->write(reinterpret_cast<std::uint8_t*>(v + bucketHeaderSize));
  return {v, len};
}

void Bucket::free() {
  if (header_.root == 0) return;
  tome::Tx* tx = tx_;
  forEachPageNode([tx](pgid id, const PageRef& p, node* n, int) {
    if (n != nullptr) {
      n->free();
    } else {
      tx->DB()->freelist_.free(tx->meta().txid, id, p.overflow());
    }
  });
  header_.root = 0;
}

void Bucket::forEachPageNode(const std::function<void(pgid, const PageRef&, node*, int)>& fn) {
  if (header_.root == 0) {
    auto [p, n] = pageNode(0);
    fn(0, p, n, 0);
    return;
  }
  std::unordered_set<pgid> seen;
  forEachPageNode(header_.root, 0, seen, fn);
}

void Bucket::forEachPageNode(pgid id, std::size_t depth, std::unordered_set<pgid>& seen,
                             const std::function<void(pgid, const PageRef&, node*, int)>& fn) {
  if (pastMaxDepth(depth + 1)) Raise("page %llu: tree deeper than %zu levels", ull(id), maxDepth);
  if (!seen.insert(id).second) Raise("page %llu: multiple references", ull(id));
  auto [p, n] = pageNode(id);
  fn(id, p, n, static_cast<int>(depth));
  if (n != nullptr) {
    if (!n->isLeaf) {
      for (const inode& in : n->inodes) forEachPageNode(in.pgid, depth + 1, seen, fn);
    }
    return;
  }
  p.checkTreePage();
  if (p.isBranch()) {
    for (std::size_t i = 0; i < p.count(); ++i) {
      forEachPageNode(p.branchPgid(i), depth + 1, seen, fn);
    }
  }
}

}  // namespace tome
