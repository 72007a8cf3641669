#include "netmender/tome/cursor.h"

#include "netmender/tome/bucket.h"
#include "netmender/tome/node.h"
#include "netmender/tome/tx.h"

namespace tome {

std::int64_t elemRef::count() const {
  if (node != nullptr) return static_cast<std::int64_t>(node->inodes.size());
  return page.count();
}

bool elemRef::isLeaf() const {
  if (node != nullptr) return node->isLeaf;
  return page.isLeaf();
}

void Cursor::checkOpen() const {
  if (bucket_->Tx()->closed()) Raise("assertion failed: tx closed");
}

// Pushes one level. Pages are checked once here (type, element array inside the page), and a
// page that is already on the stack (a cycle in a damaged file) is refused.
void Cursor::push(const elemRef& ref) {
  if (ref.node == nullptr) {
    if (!ref.page) Raise("assertion failed: bucket without a root page");
    ref.page.checkTreePage();
    if (!ref.page.isLeaf() && ref.page.count() == 0) {
      Raise("page %llu: branch page without elements", ull(ref.page.nameId()));
    }
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      if (stack_[i].node == nullptr && stack_[i].page.data == ref.page.data) {
        Raise("page %llu: cycle in the tree", ull(ref.page.nameId()));
      }
    }
  } else {
    // A write transaction materialises a node only below its materialised parent, so a node
    // reached from anywhere else sits on a page that the tree names from two places.
    const tome::node* above = stack_.empty() ? nullptr : stack_.back().node;
    if (ref.node->parent != above) {
      Raise("page %llu: multiple references", ull(ref.node->pgid));
    }
  }
  if (stack_.size() >= maxDepth) {
    Raise("page %llu: tree deeper than %zu levels",
          ull(ref.page ? ref.page.nameId() : ref.node->pgid), maxDepth);
  }
  stack_.push(ref);
}

// The child page id of the current element of a branch level.
static pgid childPgid(const elemRef& ref) {
  if (ref.index < 0 || ref.index >= ref.count()) {
    Raise("page %llu: branch index %lld out of range",
          ull(ref.node ? ref.node->pgid : ref.page.nameId()), static_cast<long long>(ref.index));
  }
  auto i = static_cast<std::size_t>(ref.index);
  return ref.node != nullptr ? ref.node->inodes[i].pgid : ref.page.branchPgid(i);
}

void Cursor::first() {
  for (;;) {
    const elemRef& ref = stack_.back();
    if (ref.isLeaf()) return;
    auto [p, n] = bucket_->pageNode(childPgid(ref));
    push(elemRef{p, n, 0});
  }
}

void Cursor::last() {
  for (;;) {
    const elemRef& ref = stack_.back();
    if (ref.isLeaf()) return;
    auto [p, n] = bucket_->pageNode(childPgid(ref));
    elemRef next{p, n, 0};
    push(next);
    stack_.back().index = stack_.back().count() - 1;
  }
}

Cursor::Found Cursor::next() {
  for (;;) {
    std::int64_t i = static_cast<std::int64_t>(stack_.size()) - 1;
    for (; i >= 0; --i) {
      elemRef& e = stack_[static_cast<std::size_t>(i)];
      if (e.index < e.count() - 1) {
        ++e.index;
        break;
      }
    }
    if (i < 0) return {};
    stack_.resize(static_cast<std::size_t>(i) + 1);
    first();
    if (stack_.back().count() == 0) continue;  // skip empty leaves
    return keyValue();
  }
}

// Steps back one entry; empty leaves are skipped, as next() does.
static bool stepBack(ElemStack& stack) {
  while (!stack.empty()) {
    elemRef& e = stack.back();
    if (e.index > 0) {
      // An index past the end (after a seek beyond the last key) steps to the last element.
      e.index = std::min(e.index, e.count()) - 1;
      return true;
    }
    stack.resize(stack.size() - 1);
  }
  return false;
}

Cursor::Found Cursor::keyValue() const {
  const elemRef& ref = stack_.back();
  if (ref.count() == 0 || ref.index < 0 || ref.index >= ref.count()) return {};
  auto i = static_cast<std::size_t>(ref.index);
  if (ref.node != nullptr) {
    const inode& in = ref.node->inodes[i];
    return {in.key, in.value, in.flags};
  }
  const LeafEntry e = ref.page.leafEntry(i);
  return {e.key, e.value, e.flags};
}

KeyValue Cursor::result(const Found& f) {
  if (!f.key) return {};
  if ((f.flags & bucketLeafFlag) != 0) return {f.key, std::nullopt};
  return {f.key, f.value};
}

void Cursor::search(std::string_view key, pgid id) {
  for (;;) {
    auto [p, n] = bucket_->pageNode(id);
    push(elemRef{p, n, 0});
    elemRef& ref = stack_.back();
    if (ref.isLeaf()) {
      nsearch(key);
      return;
    }
    if (n != nullptr) {
      searchNode(key, n);
    } else {
      searchPage(key, p);
    }
    id = childPgid(stack_.back());
  }
}

void Cursor::searchNode(std::string_view key, tome::node* n) {
  // Highest index whose key is <= key; 0 when every key is greater.
  std::size_t lo = n->lowerBound(key);
  bool exact = lo < n->inodes.size() && n->inodes[lo].key == key;
  if (!exact && lo > 0) --lo;
  stack_.back().index = static_cast<std::int64_t>(lo);
}

void Cursor::searchPage(std::string_view key, const PageRef& p) {
  std::size_t lo = 0, hi = p.count();
  bool exact = false;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = compareKeys(p.branchKey(mid), key);
    if (c < 0) {
      lo = mid + 1;
    } else {
      if (c == 0) exact = true;
      hi = mid;
    }
  }
  if (!exact && lo > 0) --lo;
  stack_.back().index = static_cast<std::int64_t>(lo);
}

void Cursor::nsearch(std::string_view key) {
  elemRef& ref = stack_.back();
  if (ref.node != nullptr) {
    ref.index = static_cast<std::int64_t>(ref.node->lowerBound(key));
    return;
  }
  std::size_t lo = 0, hi = ref.page.count();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (compareKeys(ref.page.leafKey(mid), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  ref.index = static_cast<std::int64_t>(lo);
}

Cursor::Found Cursor::seek(std::string_view key) {
  checkOpen();
  stack_.clear();
  search(key, bucket_->header().root);
  return keyValue();
}

KeyValue Cursor::firstEntry() {
  checkOpen();
  stack_.clear();
  auto [p, n] = bucket_->pageNode(bucket_->header().root);
  push(elemRef{p, n, 0});
  first();
  if (stack_.back().count() == 0) return result(next());
  return result(keyValue());
}

KeyValue Cursor::lastEntry() {
  checkOpen();
  stack_.clear();
  auto [p, n] = bucket_->pageNode(bucket_->header().root);
  push(elemRef{p, n, 0});
  stack_.back().index = stack_.back().count() - 1;
  last();
  while (stack_.back().count() == 0) {
    if (!stepBack(stack_)) return {};
    last();
  }
  return result(keyValue());
}

KeyValue Cursor::nextEntry() {
  checkOpen();
  if (stack_.empty()) return {};
  return result(next());
}

KeyValue Cursor::prevEntry() {
  checkOpen();
  do {
    if (!stepBack(stack_)) return {};
    last();
  } while (stack_.back().count() == 0);
  return result(keyValue());
}

KeyValue Cursor::seekEntry(std::string_view key) {
  Found f = seek(key);
  const elemRef& ref = stack_.back();
  if (ref.index >= ref.count()) f = next();
  return result(f);
}

template <class Fn>
KeyValue Cursor::guarded(Fn&& move) {
  if (damage_) [[unlikely]]
    return {};
  try {
    return move();
  } catch (const ConsistencyFailure& e) {
    keepDamage(e);
    return {};
  }
}

// Out of line: the moves' fast path stays as small as it was without the catch.
[[gnu::noinline, gnu::cold]] void Cursor::keepDamage(const ConsistencyFailure& e) {
  damage_ = Damaged(e.message());
  bucket_->Tx()->noteDamage(*damage_);
}

KeyValue Cursor::First() {
  return guarded([this] { return firstEntry(); });
}

KeyValue Cursor::Last() {
  return guarded([this] { return lastEntry(); });
}

KeyValue Cursor::Next() {
  return guarded([this] { return nextEntry(); });
}

KeyValue Cursor::Prev() {
  return guarded([this] { return prevEntry(); });
}

KeyValue Cursor::Seek(std::string_view key) {
  return guarded([this, key] { return seekEntry(key); });
}

Status Cursor::Err() const {
  if (damage_) return Fail(*damage_);
  return {};
}

Status Cursor::Delete() {
  if (bucket_->Tx()->closed()) return Fail(ErrTxClosed);
  if (!bucket_->Writable()) return Fail(ErrTxNotWritable);
  return bucket_->Tx()->guard([this]() -> Status {
    if (stack_.empty()) return {};
    Found f = keyValue();
    if (!f.key) return {};
    if ((f.flags & bucketLeafFlag) != 0) return Fail(ErrIncompatibleValue);
    node()->del(*f.key);
    return {};
  });
}

tome::node* Cursor::node() {
  if (stack_.empty()) Raise("assertion failed: accessing a node with a zero-length cursor stack");
  const elemRef& top = stack_.back();
  if (top.node != nullptr && top.isLeaf()) return top.node;
  tome::node* n = stack_[0].node;
  if (n == nullptr) n = bucket_->nodeFor(bucket_->header().root, nullptr);
  for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
    if (n->isLeaf) Raise("assertion failed: expected branch node");
    n = n->childAt(static_cast<std::size_t>(stack_[i].index));
  }
  if (!n->isLeaf) Raise("assertion failed: expected leaf node");
  return n;
}

}  // namespace tome
