#include "netmender/tome/node.h"

#include <algorithm>
#include <cstring>

#include "netmender/tome/bucket.h"
#include "netmender/tome/db.h"
#include "netmender/tome/tx.h"

namespace tome {
namespace {

constexpr std::size_t minKeysPerPage = 2;
// A node with more entries than this is past one page and may be taking keys in order.
constexpr std::size_t kAppendCheckFrom = 64;

}  // namespace

node* node::root() {
  node* n = this;
  // Parents form a chain no longer than the tree is deep (plus the roots that splitting adds);
  // a longer one is a cycle that only a damaged tree can have made.
  for (std::size_t steps = 0; n->parent != nullptr; ++steps) {
    if (steps > 2 * maxDepth) Raise("page %llu: cycle among the tree's nodes", ull(pgid));
    n = n->parent;
  }
  return n;
}

std::size_t node::size() const {
  std::size_t sz = pageHeaderSize;
  for (const inode& in : inodes) sz += leafPageElementSize + in.key.size() + in.value.size();
  return sz;
}

bool node::sizeLessThan(std::size_t v) const {
  std::size_t sz = pageHeaderSize;
  for (const inode& in : inodes) {
    sz += leafPageElementSize + in.key.size() + in.value.size();
    if (sz >= v) return false;
  }
  return true;
}

std::size_t node::lowerBound(std::string_view k) const {
  // Keys added in ascending order gather in one ever larger node until the commit splits it;
  // each of them belongs past the last key, which one comparison shows. Page-sized nodes skip
  // the test, which would only add a comparison to their short bisection.
  if (inodes.size() > kAppendCheckFrom && inodes.back().key < k) return inodes.size();
  auto it =
      std::lower_bound(inodes.begin(), inodes.end(), k,
                       [](const inode& in, std::string_view wanted) { return in.key < wanted; });
  return static_cast<std::size_t>(it - inodes.begin());
}

node* node::childAt(std::size_t index) {
  if (isLeaf) Raise("invalid childAt(%zu) on a leaf node", index);
  if (index >= inodes.size()) Raise("invalid childAt(%zu) of %zu children", index, inodes.size());
  node* child = bucket->nodeFor(inodes[index].pgid, this);
  // A child read from an empty page has no first key; it is known by its parent's key for it.
  if (child->key.empty() && child->parent == this) {
    child->key = inodes[index].key;
    child->mapped |= mapped;
  }
  // Spill finds a child's element in its parent by that key: under another key it would add a
  // second element for the child instead of replacing the first (a damaged file).
  if (child->key != inodes[index].key) {
    Raise("page %llu: its first key differs from its parent's key for it", ull(child->pgid));
  }
  return child;
}

std::size_t node::childIndex(const node* child) const {
  return lowerBound(child->key);
}

node* node::nextSibling() {
  if (parent == nullptr) return nullptr;
  std::size_t index = parent->childIndex(this);
  if (index + 1 >= parent->numChildren()) return nullptr;
  return parent->childAt(index + 1);
}

node* node::prevSibling() {
  if (parent == nullptr) return nullptr;
  std::size_t index = parent->childIndex(this);
  if (index == 0) return nullptr;
  return parent->childAt(index - 1);
}

void node::put(std::string_view oldKey, std::string_view newKey, std::string_view value,
               tome::pgid id, std::uint32_t flags) {
  if (id >= bucket->Tx()->meta().pgid) {
    Raise("pgid (%llu) above high water mark (%llu)", ull(id), ull(bucket->Tx()->meta().pgid));
  }
  if (oldKey.empty()) Raise("put: zero-length old key");
  if (newKey.empty()) Raise("put: zero-length new key");
  std::size_t i = lowerBound(oldKey);
  if (i >= inodes.size() || inodes[i].key != oldKey) {
    inodes.insert(inodes.begin() + static_cast<std::ptrdiff_t>(i), inode{});
  }
  inode& in = inodes[i];
  in.flags = flags;
  in.key = newKey;
  in.value = value;
  in.pgid = id;
}

void node::del(std::string_view k) {
  std::size_t i = lowerBound(k);
  if (i >= inodes.size() || inodes[i].key != k) return;
  inodes.erase(inodes.begin() + static_cast<std::ptrdiff_t>(i));
  unbalanced = true;
}

void node::read(const PageRef& p) {
  p.checkTreePage();
  pgid = p.id();
  isLeaf = p.isLeaf();
  std::size_t n = p.count();
  // An empty page leaves nothing that points into the mapping (a new bucket's first leaf, which
  // a bulk load then fills with keys of its own).
  mapped = n > 0;
  // A node is read to be changed: room for one more entry saves the first put a reallocation.
  inodes.reserve(n + 1);
  inodes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    inode& in = inodes[i];
    if (isLeaf) {
      const LeafEntry e = p.leafEntry(i);
      in.flags = e.flags;
      in.key = e.key;
      in.value = e.value;
    } else {
      in.pgid = p.branchPgid(i);
      in.key = p.branchKey(i);
    }
    if (in.key.empty()) Raise("assertion failed: read: zero-length inode key");
  }
  key = n > 0 ? inodes[0].key : std::string_view();
  if (!isLeaf && n > 1) {
    // Each child page hangs below one element: a page named twice would be rewritten for one
    // element and left freed, but still named, in the other.
    std::vector<tome::pgid> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = inodes[i].pgid;
    std::sort(ids.begin(), ids.end());
    auto twice = std::adjacent_find(ids.begin(), ids.end());
    if (twice != ids.end()) Raise("page %llu: names page %llu twice", ull(p.id()), ull(*twice));
  }
}

void node::write(std::uint8_t* p) const {
  addPageFlags(p, isLeaf ? leafPageFlag : branchPageFlag);
  if (inodes.size() >= 0xFFFF)
    Raise("inode overflow: %zu (pgid=%llu)", inodes.size(), ull(pageId(p)));
  setPageCount(p, static_cast<std::uint16_t>(inodes.size()));
  if (inodes.empty()) return;

  std::size_t off = pageHeaderSize + leafPageElementSize * inodes.size();
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    const inode& in = inodes[i];
    if (in.key.empty()) Raise("assertion failed: write: zero-length inode key");
    std::size_t elem = pageHeaderSize + leafPageElementSize * i;
    auto pos = static_cast<std::uint32_t>(off - elem);
    if (isLeaf) {
      store32(p + elem, in.flags);
      store32(p + elem + 4, pos);
      store32(p + elem + 8, static_cast<std::uint32_t>(in.key.size()));
      store32(p + elem + 12, static_cast<std::uint32_t>(in.value.size()));
    } else {
      if (in.pgid == pageId(p)) Raise("assertion failed: write: circular dependency occurred");
      store32(p + elem, pos);
      store32(p + elem + 4, static_cast<std::uint32_t>(in.key.size()));
      store64(p + elem + 8, in.pgid);
    }
    std::memcpy(p + off, in.key.data(), in.key.size());
    off += in.key.size();
    if (!in.value.empty()) std::memcpy(p + off, in.value.data(), in.value.size());
    off += in.value.size();
  }
}

// Where the inodes from `start` on split off their tail: an absolute index, or 0 for no split.
// Pieces of four inodes or fewer, and pieces smaller than a page, stay whole.
std::size_t node::splitPoint(std::size_t start, std::size_t pageSize) const {
  std::size_t n = inodes.size() - start;
  if (n <= minKeysPerPage * 2) return 0;
  std::size_t sz = pageHeaderSize;
  bool small = true;
  for (std::size_t i = start; i < inodes.size(); ++i) {
    sz += leafPageElementSize + inodes[i].key.size() + inodes[i].value.size();
    if (sz >= pageSize) {
      small = false;
      break;
    }
  }
  if (small) return 0;
  double fill = std::clamp(bucket->FillPercent, 0.1, 1.0);
  auto threshold = static_cast<std::size_t>(static_cast<double>(pageSize) * fill);
  return start + splitIndex(start, threshold);
}

std::size_t node::splitIndex(std::size_t start, std::size_t threshold) const {
  std::size_t sz = pageHeaderSize;
  std::size_t index = 0;
  std::size_t n = inodes.size() - start;
  for (std::size_t i = 0; i + minKeysPerPage < n; ++i) {
    index = i;
    const inode& in = inodes[start + i];
    std::size_t e = leafPageElementSize + in.key.size() + in.value.size();
    if (i >= minKeysPerPage && sz + e > threshold) break;
    sz += e;
  }
  return index;
}

// Cuts this node into pieces at the given absolute indexes; the first piece stays in this node.
std::vector<node*> node::cutAt(const std::vector<std::size_t>& cuts) {
  std::vector<node*> pieces{this};
  if (cuts.empty()) return pieces;
  Tx* tx = bucket->Tx();
  if (parent == nullptr) {
    parent = tx->newNode();
    parent->bucket = bucket;
    parent->children.push_back(this);
  }
  for (std::size_t c = 0; c < cuts.size(); ++c) {
    std::size_t from = cuts[c];
    std::size_t to = c + 1 < cuts.size() ? cuts[c + 1] : inodes.size();
    node* next = tx->newNode();
    next->bucket = bucket;
    next->isLeaf = isLeaf;
    next->parent = parent;
    next->mapped = mapped;
    parent->children.push_back(next);
    next->inodes.assign(inodes.begin() + static_cast<std::ptrdiff_t>(from),
                        inodes.begin() + static_cast<std::ptrdiff_t>(to));
    pieces.push_back(next);
    tx->stats.Split++;
  }
  inodes.resize(cuts[0]);
  return pieces;
}

// splitTwo applied to this node, then to the second piece, and so on; the cut points are found
// first so that each inode is copied once.
std::vector<node*> node::split(std::size_t pageSize) {
  std::vector<std::size_t> cuts;
  for (std::size_t start = 0;;) {
    std::size_t at = splitPoint(start, pageSize);
    if (at == 0) break;
    cuts.push_back(at);
    start = at;
  }
  return cutAt(cuts);
}

node* node::splitTwo(std::size_t pageSize) {
  std::size_t at = splitPoint(0, pageSize);
  if (at == 0) return nullptr;
  return cutAt({at})[1];
}

tl::expected<void, Error> node::spill() {
  if (spilled) return {};
  // A node reached again while its own children spill sits in a cycle of a damaged tree.
  if (spilling) Raise("page %llu: cycle among the tree's nodes", ull(pgid));
  spilling = true;
  Tx* tx = bucket->Tx();
  auto pageSize = static_cast<std::size_t>(tx->DB()->PageSize());

  auto byKey = [](const node* a, const node* b) {
    std::string_view ka = a->inodes.empty() ? a->key : a->inodes[0].key;
    std::string_view kb = b->inodes.empty() ? b->key : b->inodes[0].key;
    return ka < kb;
  };
  // The pieces of a split join their parent in key order, so the children of a node that took
  // keys in order are already sorted: one pass shows it.
  if (!std::is_sorted(children.begin(), children.end(), byKey))
    std::sort(children.begin(), children.end(), byKey);
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (auto s = children[i]->spill(); !s) return s;
  }
  children.clear();

  for (node* n : split(pageSize)) {
    if (n->pgid > 0) {
      tx->freePage(n->pgid);
      n->pgid = 0;
    }
    auto buf = tx->allocate(n->size() / pageSize + 1);
    if (!buf) return Fail(buf.error());
    PageBuffer* b = *buf;
    if (b->id() >= tx->meta().pgid) {
      Raise("pgid (%llu) above high water mark (%llu)", ull(b->id()), ull(tx->meta().pgid));
    }
    n->pgid = b->id();
    n->write(b->data);
    n->spilled = true;
    if (n->parent != nullptr) {
      if (n->inodes.empty()) Raise("assertion failed: spill: zero-length node key");
      std::string_view k = n->key.empty() ? n->inodes[0].key : n->key;
      n->parent->put(k, n->inodes[0].key, std::string_view(), n->pgid, 0);
      n->parent->mapped |= n->mapped;
      n->key = n->inodes[0].key;
    }
    tx->stats.Spill++;
  }

  if (parent != nullptr && parent->pgid == 0) {
    children.clear();
    return parent->spill();
  }
  return {};
}

void node::removeChild(node* target) {
  auto it = std::find(children.begin(), children.end(), target);
  if (it != children.end()) children.erase(it);
}

void node::removeInodeOf(const node* child) {
  if (!child->key.empty()) {
    del(child->key);
    return;
  }
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    if (inodes[i].pgid == child->pgid) {
      inodes.erase(inodes.begin() + static_cast<std::ptrdiff_t>(i));
      unbalanced = true;
      return;
    }
  }
}

// Moves this node's inodes (and materialised children) to the end of `target`, then drops this
// node from its parent and its bucket.
void node::mergeInto(node* target) {
  // Siblings are on one level of the tree, so both are leaves or both branches; anything else
  // comes from a damaged file whose leaves are not all at one depth.
  if (isLeaf != target->isLeaf) {
    Raise("page %llu: cannot merge a %s into a %s: the tree's levels are damaged", ull(pgid),
          isLeaf ? "leaf" : "branch", target->isLeaf ? "leaf" : "branch");
  }
  if (!isLeaf) {
    for (const inode& in : inodes) {
      auto it = bucket->nodes_.find(in.pgid);
      if (it == bucket->nodes_.end()) continue;
      node* child = it->second;
      if (child == target || child == this || child == parent) {
        Raise("page %llu: refers to page %llu, which is not below it", ull(pgid), ull(in.pgid));
      }
      if (child->parent != nullptr) child->parent->removeChild(child);
      child->parent = target;
      target->children.push_back(child);
    }
  }
  target->inodes.insert(target->inodes.end(), inodes.begin(), inodes.end());
  target->mapped |= mapped;
  dropFromParent();
}

// Takes this node out of its parent and its bucket and frees its page.
void node::dropFromParent() {
  parent->removeInodeOf(this);
  parent->removeChild(this);
  auto it = bucket->nodes_.find(pgid);
  if (it != bucket->nodes_.end() && it->second == this) bucket->nodes_.erase(it);
  dropped = true;
  free();
}

void node::rebalance() {
  if (!unbalanced) return;
  unbalanced = false;
  bucket->Tx()->stats.Rebalance++;

  std::size_t threshold = static_cast<std::size_t>(bucket->Tx()->DB()->PageSize()) / 4;
  if (size() > threshold && inodes.size() > minKeys()) return;

  if (parent == nullptr) {
    // A root branch with one child is replaced by that child.
    if (!isLeaf && inodes.size() == 1) {
      node* child = bucket->nodeFor(inodes[0].pgid, this);
      isLeaf = child->isLeaf;
      inodes = child->inodes;
      mapped |= child->mapped;
      children = child->children;
      if (!isLeaf) {
        for (const inode& in : inodes) {
          auto it = bucket->nodes_.find(in.pgid);
          if (it == bucket->nodes_.end()) continue;
          if (it->second == this || it->second == child) {
            Raise("page %llu: refers to page %llu, which is not below it", ull(child->pgid),
                  ull(in.pgid));
          }
          it->second->parent = this;
        }
      }
      child->parent = nullptr;
      auto it = bucket->nodes_.find(child->pgid);
      if (it != bucket->nodes_.end() && it->second == child) bucket->nodes_.erase(it);
      child->dropped = true;
      child->free();
    }
    return;
  }

  if (inodes.empty()) {
    dropFromParent();
    parent->rebalance();
    return;
  }

  if (parent->numChildren() < 2) Raise("assertion failed: parent must have at least 2 children");

  node* p = parent;
  if (p->childIndex(this) == 0) {
    node* target = nextSibling();
    if (target == nullptr) Raise("assertion failed: parent must have at least 2 children");
    target->mergeInto(this);
  } else {
    node* target = prevSibling();
    if (target == nullptr) Raise("assertion failed: parent must have at least 2 children");
    mergeInto(target);
  }
  p->rebalance();
}

void node::dereference() {
#ifdef NDEBUG
  if (!mapped) return;  // every remap passes over every node of the transaction
#endif
  Tx* tx = bucket->Tx();
  const char* lo = reinterpret_cast<const char*>(tx->DB()->mappedData());
  const char* hi = lo + tx->DB()->mappedSize();
  auto inMapping = [&](std::string_view v) { return v.data() >= lo && v.data() < hi; };
  if (mapped) {
    // Only bytes inside the mapping need a copy; keys and values given to Put already live in
    // memory of the transaction.
    auto detach = [&](std::string_view v) { return inMapping(v) ? tx->copy(v) : v; };
    if (key.data() != nullptr) {
      key = detach(key);
      if (pgid != 0 && key.empty()) {
        Raise("assertion failed: dereference: zero-length node key on existing node");
      }
    }
    for (inode& in : inodes) {
      if (in.key.empty()) Raise("assertion failed: dereference: zero-length inode key");
      in.key = detach(in.key);
      in.value = detach(in.value);
    }
    mapped = false;
    tx->stats.NodeDeref++;
  } else {
#ifndef NDEBUG
    // Test builds prove the flag right: a node it skips holds nothing from the mapping.
    bool held = inMapping(key);
    for (const inode& in : inodes) held = held || inMapping(in.key) || inMapping(in.value);
    if (held) Raise("assertion failed: dereference: unmarked node holds mapped bytes");
#endif
  }
}

void node::free() {
  if (pgid != 0) {
    bucket->Tx()->freePage(pgid);
    pgid = 0;
  }
}

}  // namespace tome
