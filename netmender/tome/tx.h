// A transaction: a consistent view of one committed state (read), or the one writer that builds
// the next state (write). Made by DB::Begin (owned by the returned unique_ptr) or by View/Update
// (owned by the engine for the call). Destroying an open Tx rolls it back. A Tx, its buckets and
// its cursors are used by one thread at a time; every view they hand out is valid until the
// transaction ends (Commit or Rollback), and every Bucket* until the Tx object is destroyed.
//
// The commit protocol. The file's current state is the one the valid meta page with the higher
// txid describes; a commit never writes a page that state reaches, and makes its new state
// current with one last page write, so a crash at any point leaves one committed state or the
// other.
//   1. Rebalance, then spill: every changed node is written into a page buffer at a page id
//      taken from the free list (first fit) or from the high-water mark; the pages the nodes were
//      read from become pending under this transaction's id.
//   2. The old free-list page becomes pending too; the whole list, free and pending ids, is
//      written into a fresh run of pages.
//   3. If the high-water mark moved, the file is grown first (resize and a full sync).
//   4. Every page buffer is written at its place, in ascending page order, then the file's data
//      is synced (unless NoSync). With StrictMode the full consistency check runs here.
//      A large transaction writes its buffers earlier, during step 1, whenever those not yet
//      written reach DB::PageBufferLimit bytes, and reuses their memory: a page id it takes is
//      free or past the high-water mark, so no committed state reaches it, and nothing is
//      current until step 5 either way.
//   5. The meta (new root, free-list page, high-water mark, txid, checksum) is written into meta
//      page txid mod 2, the older of the two, then synced again: from here on the new state is
//      current. A torn meta fails its checksum, and the other meta stays current.
// Any failure before step 5 rolls back: nothing this transaction wrote is reachable, its pending
// ids are dropped and the free list is read again from the current meta's page. Pending ids
// join the free ids when a later write transaction begins and no open reader has a txid at or
// below the one that freed them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "netmender/tome/bucket.h"
#include "netmender/tome/cursor.h"
#include "netmender/tome/errors.h"
#include "netmender/tome/meta.h"
#include "netmender/tome/node.h"
#include "netmender/tome/page.h"

namespace tome {

class DB;

// Counters of one transaction (added to the DB's when it ends). Nothing depends on them.
struct TxStats {
  std::int64_t PageCount = 0;    // pages allocated
  std::int64_t PageAlloc = 0;    // bytes allocated
  std::int64_t CursorCount = 0;  // cursors created
  std::int64_t NodeCount = 0;    // nodes materialised
  std::int64_t NodeDeref = 0;    // nodes detached from the mapping
  std::int64_t Rebalance = 0;
  std::int64_t Split = 0;
  std::int64_t Spill = 0;
  std::int64_t Write = 0;  // positional writes

  void add(const TxStats& o);
};

// A page buffer of a write transaction (one page, or a run), inside one of its page blocks.
struct PageBuffer {
  std::uint8_t* data = nullptr;
  std::size_t len = 0;
  pgid id() const { return pageId(data); }
};

// Returns a page block's memory (of `size` bytes) to the system.
struct PageBlockFree {
  std::size_t size = 0;
  void operator()(std::uint8_t* p) const;
};

// A block of memory that page buffers are cut from. Bytes from `dirty` on are zero; bytes below
// it may hold an earlier transaction's pages.
struct PageBlock {
  std::unique_ptr<std::uint8_t, PageBlockFree> mem;
  std::size_t size = 0;
  std::size_t used = 0;
  std::size_t dirty = 0;
};

class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // The id of the transaction: the meta's txid it sees (read) or will write (write).
  std::uint64_t ID() const { return meta_.txid; }
  bool Writable() const { return writable_; }
  // The database, or nullptr once the transaction is closed.
  tome::DB* DB() const { return db_; }
  // High-water mark times page size.
  std::int64_t Size() const;

  // The top-level bucket (its entries are the bucket names).
  tome::Bucket* Root() { return root_; }
  // The top-level bucket named `name`, or nullptr when there is none.
  [[nodiscard]] tl::expected<tome::Bucket*, Error> Bucket(std::string_view name);
  // A cursor over the top-level bucket names (values absent).
  tome::Cursor Cursor();
  [[nodiscard]] tl::expected<tome::Bucket*, Error> CreateBucket(std::string_view name);
  [[nodiscard]] tl::expected<tome::Bucket*, Error> CreateBucketIfNotExists(std::string_view name);
  [[nodiscard]] Status DeleteBucket(std::string_view name);

  // Writes all changes and makes them current. ErrTxClosed, ErrTxNotWritable, an I/O error or
  // damage (after either the transaction is rolled back and the file's state is the previous
  // one). A write transaction in which any call met damage never commits: it returns that damage.
  [[nodiscard]] Status Commit();
  // Ends the transaction without writing anything. ErrTxClosed when already closed.
  [[nodiscard]] Status Rollback();
  // Runs fn after a successful commit, once every lock is released.
  void OnCommit(std::function<void()> fn);

  // From now on, this read transaction judges every page of the file that it loads before it
  // hands out anything the page holds: the page's layout with zero bytes past its last record,
  // the id in its header, its place under its parent and the free list of the same commit (a
  // damaged page stops the read with damage instead of shortening its answer). A caller that
  // reads whole ranges asks for it (the network store's queries); a point lookup, which would
  // pay a whole page's reading for a few comparisons, need not. No effect on a write
  // transaction, which checks each page as it turns it into a node.
  void JudgePages() { judgePages_ = !writable_; }
  bool judgesPages() const { return judgePages_; }

  // Full consistency check of the state this transaction sees: page accounting (every page
  // below the high-water mark is a meta, free-list, tree or free page exactly once), page types,
  // bounds of every element, key order. Returns the findings; empty means consistent.
  std::vector<std::string> Check();

  TxStats stats;

  // Whether the transaction has ended (committed or rolled back).
  bool closed() const { return db_ == nullptr; }
  // The meta this transaction sees (read) or builds (write).
  const Meta& meta() const { return meta_; }

 private:
  friend class tome::DB;
  friend class tome::Bucket;
  friend class tome::Cursor;
  friend class tome::node;
  friend class Checker;

  // Engine internals (used by DB, Bucket, Cursor, node and the check).
  Tx(tome::DB* db, bool writable);
  Meta& mutableMeta() { return meta_; }
  [[nodiscard]] tl::expected<PageBuffer*, Error> allocate(std::size_t count);
  // Whether page id lies in a run this transaction allocated.
  bool holds(pgid id) const { return held_.count(id) != 0; }
  // Copies every key and value that a node of this transaction still reads from the mapping
  // into memory of its own, so that the mapping can be replaced. Every node, whether or not it
  // is still linked into a tree, is detached.
  void dereference();
  // `n` zero bytes for page buffers, valid until the transaction closes; an error when the
  // system has no memory for them.
  [[nodiscard]] tl::expected<std::uint8_t*, Error> pageMemory(std::size_t n);
  tome::Bucket* newBucket(BucketHeader header);
  tome::node* newNode();
  // Copies bytes into memory owned by the transaction.
  std::string_view copy(std::string_view bytes);
  char* alloc(std::size_t n);
  void freePage(pgid id);  // the page (and run) at id into the pending list
  // Runs one public call of this transaction's objects: a ConsistencyFailure raised inside is
  // the call's error of code Damage, and is remembered: the transaction does not commit, and a
  // managed one returns it.
  template <class Fn>
  auto guard(Fn&& fn) -> decltype(fn()) {
    return Guarded(std::forward<Fn>(fn),
                   [this](const ConsistencyFailure& e) { return keepDamage(e); });
  }
  void noteDamage(const Error& e) {
    if (!damage_) damage_ = e;
  }
  // Notes the failure as damage and returns it as the call's error. Out of line, so that the
  // guarded calls keep their fast path small.
  [[gnu::noinline, gnu::cold]] tl::unexpected<Error> keepDamage(const ConsistencyFailure& e);

  // The page at id: this transaction's buffer for it, else the mapping. Bounds-checked against
  // the high-water mark and the mapping; raises ConsistencyFailure naming the page.
  PageRef page(pgid id) const;
  [[nodiscard]] Status commit();
  void rollbackInternal();
  // Rolls back after a failure, when the rollback itself may meet damage: the transaction is
  // closed either way, and a damaged free-list page is reported on the next write.
  void rollbackAfterFailure() noexcept;
  void close();
  // Writes every page buffer not yet written, in ascending page order, and lets their memory
  // be used again. No sync.
  [[nodiscard]] Status flushPages();
  [[nodiscard]] Status writePages();
  [[nodiscard]] Status writeMeta();

  tome::DB* db_;
  bool writable_;
  bool judgePages_ = false;
  // Set while View or Update runs the caller's function: the transaction is the engine's to
  // commit or roll back, and the caller's Commit or Rollback is refused.
  bool managed_ = false;
  Meta meta_;
  tome::Bucket* root_ = nullptr;
  std::optional<Error> damage_;  // the first damage a call of this transaction met
  std::unordered_map<pgid, PageBuffer> pages_;
  std::unordered_set<pgid> held_;  // every page id of the runs in pages_
  // Held for the transaction's whole life: the DB's writer lock (write transactions), or a
  // shared hold on the mapping that keeps a remap from moving it (read transactions).
  std::unique_lock<std::mutex> writer_;
  std::shared_lock<std::shared_mutex> mapping_;
  // The memory of pages_: a few large blocks per commit instead of one allocation per page,
  // handed back to the DB for the next write transaction when this one closes.
  std::vector<PageBlock> blocks_;
  std::size_t block_ = 0;      // the block pageMemory cuts from; those before it are full
  std::size_t unwritten_ = 0;  // bytes of the buffers in pages_
  std::vector<std::function<void()>> commitHandlers_;

  // Memory owned by the transaction: buckets, nodes and copied bytes.
  std::deque<tome::Bucket> bucketStore_;
  std::deque<tome::node> nodeStore_;
  std::vector<std::unique_ptr<char[]>> arena_;
  char* arenaPos_ = nullptr;
  std::size_t arenaLeft_ = 0;
};

}  // namespace tome
