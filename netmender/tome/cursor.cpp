#include "netmender/tome/cursor.h"

#include "netmender/tome/bucket.h"
#include "netmender/tome/db.h"
#include "netmender/tome/node.h"
#include "netmender/tome/page_decode.h"
#include "netmender/tome/tx.h"

namespace tome {
namespace {

// Whether free-list page `list` names page `id`. The ids are stored in ascending order, so a
// binary search over the page's bytes answers without reading the list; a list that does not
// read as one answers no (the write path refuses such a list on its own).
bool listedFree(const PageRef& list, pgid id) {
  if ((list.flags() & freelistPageFlag) == 0) return false;
  const std::size_t start = freelistIdsOffset(list.data);
  if (list.len < start) return false;
  const std::uint64_t n = freelistIdCount(list.data);
  if (n > (list.len - start) / 8) return false;
  const std::uint8_t* ids = list.data + start;
  std::uint64_t lo = 0, hi = n;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const pgid at = load64(ids + mid * 8);
    if (at == id) return true;
    if (at < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

// The first and the last key of a tree page whose element table reads; none when it is empty.
std::optional<std::string_view> firstKey(const PageRef& p) {
  if (p.count() == 0) return std::nullopt;
  return p.isLeaf() ? p.leafKey(0) : p.branchKey(0);
}

std::string_view lastKey(const PageRef& p) {
  const std::size_t i = p.count() - 1u;
  return p.isLeaf() ? p.leafKey(i) : p.branchKey(i);
}

}  // namespace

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

// A read transaction that asked for it (Tx::JudgePages) judges each page of the file that it
// loads, by the rules every writer keeps, before it hands out anything the page holds: a damaged
// page must stop the read, not shorten its answer. The page's own bytes (decodeTreePage's rules,
// zero bytes past its last record included); its header's id; its place under its parent (its first
// key is the key the parent lists it under, its last key lies below the parent's next key); and the
// free list of the same commit, which must not list it. Write transactions read pages through the
// same cursor while they change them, and check a page when it becomes a node (Bucket::nodeFor).
void Cursor::judge(const PageRef& p, pgid id) const {
  const tome::Tx* tx = bucket_->Tx();
  if (p.id() != id) Raise("page %llu: its header names page %llu", ull(id), ull(p.id()));
  if (auto f = treePageWholeFault(PageBytes{p.data, p.len, p.len}, id)) [[unlikely]] {
    // An element that reaches past the page is named as the accessors name it, before the
    // layout's other rules.
    if (p.isLeaf()) {
      for (std::size_t i = 0; i < p.count(); ++i) (void)p.leafEntry(i);
    } else {
      for (std::size_t i = 0; i < p.count(); ++i) (void)p.branchKey(i);
    }
    Raise("page %llu: %s", ull(id), f->what.c_str());
  }
  // A free-list page that is not where its meta says is the write path's to refuse.
  if (auto list = tx->DB()->pageAt(tx->meta().freelist, tx->meta().pgid)) {
    for (pgid i = id; i <= id + p.overflow(); ++i) {
      if (listedFree(*list, i)) [[unlikely]]
        Raise("page %llu: in use by the tree but listed as free", ull(i));
    }
  }
  if (stack_.empty()) return;
  const elemRef& parent = stack_.back();
  const auto first = firstKey(p);
  if (!first) return;
  if (*first != parent.page.branchKey(static_cast<std::size_t>(parent.index))) [[unlikely]]
    Raise("page %llu: its first key differs from its parent's key for it", ull(id));
  // The nearest level above with a key after the one it follows bounds every key of this page.
  for (std::size_t level = stack_.size(); level-- > 0;) {
    const elemRef& above = stack_[level];
    if (above.index + 1 >= above.count()) continue;
    const std::string_view next = above.page.branchKey(static_cast<std::size_t>(above.index) + 1);
    if (lastKey(p) >= next) [[unlikely]]
      Raise("page %llu: key at element %u not below the next parent key", ull(id),
            unsigned{p.count()} - 1u);
    return;
  }
}

// Pushes one level. Pages are checked once here (type, element array inside the page; every
// rule of judge() for a read transaction that asked for it), and a page that is already on the
// stack (a cycle in a damaged file) is refused.
void Cursor::push(const elemRef& ref, pgid id) {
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
    // An inline page was judged with its bucket's value (Bucket::openChild).
    if (!ref.page.inlined && bucket_->Tx()->judgesPages()) judge(ref.page, id);
  } else {
    // A write transaction materialises a node only below its materialised parent, so a node
    // reached from anywhere else sits on a page that the tree names from two places.
    const tome::node* above = stack_.empty() ? nullptr : stack_.back().node;
    if (ref.node->parent != above) {
      Raise("page %llu: multiple references", ull(ref.node->pgid));
    }
  }
  if (pastMaxDepth(stack_.size() + 1)) {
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
    const pgid id = childPgid(ref);
    auto [p, n] = bucket_->pageNode(id);
    push(elemRef{p, n, 0}, id);
  }
}

void Cursor::last() {
  for (;;) {
    const elemRef& ref = stack_.back();
    if (ref.isLeaf()) return;
    const pgid id = childPgid(ref);
    auto [p, n] = bucket_->pageNode(id);
    elemRef next{p, n, 0};
    push(next, id);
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
    push(elemRef{p, n, 0}, id);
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
  push(elemRef{p, n, 0}, bucket_->header().root);
  first();
  if (stack_.back().count() == 0) return result(next());
  return result(keyValue());
}

KeyValue Cursor::lastEntry() {
  checkOpen();
  stack_.clear();
  auto [p, n] = bucket_->pageNode(bucket_->header().root);
  push(elemRef{p, n, 0}, bucket_->header().root);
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
