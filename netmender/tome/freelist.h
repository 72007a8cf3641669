// The free-page list: ids that may be written again, and ids freed by a write transaction that
// stay pending until no open reader can see them. Owned by the DB; touched only by Open, the
// start of a write transaction and the write transaction itself.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_set>
#include <vector>

#include "netmender/tome/page.h"

namespace tome {

class freelist {
 public:
  std::size_t free_count() const { return ids_.size() - head_; }
  std::size_t pending_count() const;
  std::size_t count() const { return free_count() + pending_count(); }

  // Bytes of the free-list page image.
  std::size_t size() const;

  // Puts page `id` and its `overflow` continuation pages into the pending list of `tx`.
  void free(txid tx, pgid id, std::uint32_t overflow);
  // First page id of a run of n consecutive free ids (removed), or 0.
  pgid allocate(std::size_t n);
  // Moves every pending list with a transaction id <= tx into the free ids.
  void release(txid tx);
  // Drops the pending list of tx.
  void rollback(txid tx);
  // Replaces the free ids with those stored in free-list page p. A damaged list (a page without
  // the free-list flag, ids not strictly ascending, an id below 2 or at or above the high-water
  // mark `hwm`) raises ConsistencyFailure and leaves the list unchanged: allocating from it
  // would hand out a page twice or overwrite a page in use.
  void read(const PageRef& p, pgid hwm);
  // Stores free and pending ids into the page buffer p of `len` bytes.
  void write(std::uint8_t* p, std::size_t len) const;
  // read(p, hwm), then forgets free ids that are pending.
  void reload(const PageRef& p, pgid hwm);
  void reindex();
  // Ascending merge of free and pending ids into dst (room for `room` ids).
  void copyall(pgid* dst, std::size_t room) const;

  // The ids stored in free-list page p, in stored order, checked only against the page's bounds.
  static std::vector<pgid> stored(const PageRef& p);

  bool freed(pgid id) const { return cache_.count(id) != 0; }
  // The free ids, ascending.
  std::vector<pgid> ids() const {
    return {ids_.begin() + static_cast<std::ptrdiff_t>(head_), ids_.end()};
  }
  const std::map<txid, std::vector<pgid>>& pending() const { return pending_; }
  // For tests and tools: sets the free ids directly (sorted ascending by the caller).
  void setIds(std::vector<pgid> ids) {
    ids_ = std::move(ids);
    head_ = 0;
    reindex();
  }

 private:
  // The free ids are ids_ from head_ on: a run taken from the front (first fit, so the usual
  // case) only moves head_, instead of moving every id after it.
  std::vector<pgid> ids_;
  std::size_t head_ = 0;
  std::map<txid, std::vector<pgid>> pending_;
  std::unordered_set<pgid> cache_;
};

// Merges two ascending lists into dst, which must hold both.
void mergepgids(pgid* dst, std::size_t room, const std::vector<pgid>& a,
                const std::vector<pgid>& b);

}  // namespace tome
