/*
 * Keeps the reusable page ids of the file. Free ids sit ascending in ids_ from head_ on. pending_
 * holds, per transaction, the ids it freed. cache_ indexes both so a second free of a page is
 * caught. release merges old enough pending lists into the free ids, allocate takes the first run
 * of consecutive ids, read and reload load a committed list with damage checks, and write stores
 * free and pending ids together as one ascending page image.
 */
#include "netmender/tome/freelist.h"

#include <algorithm>

#include "netmender/tome/errors.h"
#include "netmender/tome/page_decode.h"

namespace tome {

std::size_t freelist::pending_count() const {
  std::size_t n = 0;
  for (const auto& [tx, list] : pending_) n += list.size();
  return n;
}

std::size_t freelist::size() const {
  std::size_t n = count();
  // With 65,535 ids or more the 16-bit header count cannot hold n, so the count takes the first
  // 8-byte slot: 70,000 ids need 16 + 8 × 70,001 bytes.
  if (n >= 0xFFFF) ++n;  // the first slot holds the count
  return pageHeaderSize + 8 * n;
}

void freelist::free(txid tx, pgid id, std::uint32_t overflow) {
  // Pages 0 and 1 hold the meta records and are never free.
  if (id <= 1) Raise("cannot free page 0 or 1: %llu", ull(id));
  std::vector<pgid>& list = pending_[tx];
  // The page and its continuation pages are freed together: free(5, 10, 2) makes ids 10, 11 and 12
  // pending.
  for (pgid i = id; i <= id + overflow; ++i) {
    if (!cache_.insert(i).second) Raise("page %llu already freed", ull(i));
    list.push_back(i);
  }
}

pgid freelist::allocate(std::size_t n) {
  if (free_count() == 0 || n == 0) return 0;
  pgid initial = 0;
  pgid previd = 0;
  for (std::size_t i = head_; i < ids_.size(); ++i) {
    pgid id = ids_[i];
    if (id <= 1) Raise("invalid page allocation: %llu", ull(id));
    // A gap restarts the run. For {3,5,6,7,9} with n=3, initial becomes 3, then 5; at 7 the run
    // length is 7-5+1=3, so 5 is returned.
    if (previd == 0 || id - previd != 1) initial = id;
    if (id - initial + 1 == n) {
      std::size_t first = i + 1 - n;
      // A run at the front only advances head_; one further in is erased, so ids_ stays contiguous
      // and ascending.
      if (first == head_) {
        head_ += n;
      } else {
        ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(first),
                   ids_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      }
      // Allocated ids leave the cache, so freed() no longer reports them.
      for (pgid j = 0; j < n; ++j) cache_.erase(initial + j);
      return initial;
    }
    previd = id;
  }
  return 0;
}

void freelist::release(txid tx) {
  std::vector<pgid> m;
  // pending_ is ordered by txid, so the loop stops at the first list newer than tx.
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= tx;) {
    m.insert(m.end(), it->second.begin(), it->second.end());
    it = pending_.erase(it);
  }
  if (m.empty()) return;
  std::sort(m.begin(), m.end());
  // ids() copies only from head_ on, so ids already taken drop out and head_ can restart at 0.
  std::vector<pgid> live = ids();
  std::vector<pgid> merged(live.size() + m.size());
  mergepgids(merged.data(), merged.size(), live, m);
  ids_ = std::move(merged);
  head_ = 0;
}

void freelist::rollback(txid tx) {
  auto it = pending_.find(tx);
  if (it == pending_.end()) return;
  // Forgetting the cached ids lets those pages be freed again later.
  for (pgid id : it->second) cache_.erase(id);
  pending_.erase(it);
}

std::vector<pgid> freelist::stored(const PageRef& p) {
  auto ids = decodeFreelistIds(PageBytes{p.data, p.len, p.len});
  // Decode failures, such as a count reaching past the page, become a ConsistencyFailure prefixed
  // with the page id.
  if (!ids) Raise("page %llu: %s", ull(p.id()), ids.error().what.c_str());
  return std::move(*ids);
}

void freelist::read(const PageRef& p, pgid hwm) {
  auto id = ull(p.id());
  if ((p.flags() & freelistPageFlag) == 0) {
    Raise("page %llu: invalid free list: not a free-list page (flags %x)", id, p.flags());
  }
  // All checks run on this local copy, and ids_ is replaced only after every one passes, so a
  // refused list leaves memory as it was.
  std::vector<pgid> ids = stored(p);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto v = ull(ids[i]);
    if (ids[i] < 2) Raise("page %llu: invalid free list: lists meta page %llu", id, v);
    if (ids[i] >= hwm) {
      Raise("page %llu: invalid free list: page %llu at or above the high-water mark %llu", id, v,
            ull(hwm));
    }
    // Ids must strictly ascend; an equal neighbour and a smaller one get different texts.
    if (i > 0 && ids[i] <= ids[i - 1]) {
      Raise(ids[i] == ids[i - 1] ? "page %llu: invalid free list: page %llu listed twice"
                                 : "page %llu: invalid free list: page %llu out of order",
            id, v);
    }
  }
  ids_ = std::move(ids);
  head_ = 0;
  reindex();
}

void freelist::write(std::uint8_t* p, std::size_t len) const {
  addPageFlags(p, freelistPageFlag);
  std::size_t n = count();
  // There are three forms: an empty list has no body, fewer than 0xFFFF ids keep the count in the
  // header, and more put 0xFFFF there with the real count in the first slot.
  if (n == 0) {
    setPageCount(p, 0);
  } else if (n < 0xFFFF) {
    setPageCount(p, static_cast<std::uint16_t>(n));
    copyall(reinterpret_cast<pgid*>(p + pageHeaderSize), (len - pageHeaderSize) / 8);
  } else {
    setPageCount(p, 0xFFFF);
    store64(p + pageHeaderSize, n);
    copyall(reinterpret_cast<pgid*>(p + pageHeaderSize + 8), (len - pageHeaderSize - 8) / 8);
  }
}

void freelist::reload(const PageRef& p, pgid hwm) {
  read(p, hwm);
  std::unordered_set<pgid> pcache;
  // Pending ids were written into the page too, so they are dropped from the free ids: committed
  // {3,4,5} with 4 pending leaves {3,5}.
  for (const auto& [tx, list] : pending_) pcache.insert(list.begin(), list.end());
  std::vector<pgid> a;
  a.reserve(free_count());
  for (std::size_t i = head_; i < ids_.size(); ++i) {
    if (pcache.count(ids_[i]) == 0) a.push_back(ids_[i]);
  }
  ids_ = std::move(a);
  head_ = 0;
  reindex();
}

void freelist::reindex() {
  cache_.clear();
  cache_.reserve(count());
  // The cache covers only live free ids (from head_) plus every pending id.
  cache_.insert(ids_.begin() + static_cast<std::ptrdiff_t>(head_), ids_.end());
  for (const auto& [tx, list] : pending_) cache_.insert(list.begin(), list.end());
}

void freelist::copyall(pgid* dst, std::size_t room) const {
  std::vector<pgid> m;
  m.reserve(pending_count());
  for (const auto& [tx, list] : pending_) m.insert(m.end(), list.begin(), list.end());
  // The concatenated pending lists are not in order, so they are sorted before merging with the
  // already ascending free ids.
  std::sort(m.begin(), m.end());
  mergepgids(dst, room, ids(), m);
}

void mergepgids(pgid* dst, std::size_t room, const std::vector<pgid>& a,
                const std::vector<pgid>& b) {
  // The room is checked before any byte is stored, so a short buffer is left untouched.
  if (room < a.size() + b.size()) {
    Raise("mergepgids bad len %zu < %zu + %zu", room, a.size(), b.size());
  }
  // dst may be unaligned (a page body), so store element by element.
  auto* out = reinterpret_cast<std::uint8_t*>(dst);
  std::size_t i = 0, j = 0, k = 0;
  while (i < a.size() || j < b.size()) {
    // On equal values a's element is taken first.
    pgid v = (j >= b.size() || (i < a.size() && a[i] <= b[j])) ? a[i++] : b[j++];
    store64(out + 8 * k++, v);
  }
}

}  // namespace tome
