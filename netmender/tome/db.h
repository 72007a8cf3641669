// The handle of one open page file: a copy-on-write B+tree of named buckets.
// Open() returns a DB owned by the caller's unique_ptr; destroying it closes it. Any number of
// read transactions may run beside one write transaction, from any threads. Callers end every
// transaction before Close(), and a thread must not hold a read transaction open while it
// commits a write transaction on the same DB (a commit that remaps would wait for it forever).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "netmender/tome/bucket.h"
#include "netmender/tome/check.h"
#include "netmender/tome/cursor.h"
#include "netmender/tome/errors.h"
#include "netmender/tome/freelist.h"
#include "netmender/tome/meta.h"
#include "netmender/tome/os.h"
#include "netmender/tome/page.h"
#include "netmender/tome/tx.h"

namespace tome {

constexpr int DefaultMaxBatchSize = 1000;
constexpr std::chrono::milliseconds DefaultMaxBatchDelay{10};
constexpr std::int64_t DefaultAllocSize = 0x1000000;     // 16 MiB
constexpr std::size_t DefaultPageBufferLimit = 4 << 20;  // 4 MiB

struct Options {
  // How long to keep retrying the file lock (every 50 ms); 0 waits without limit.
  std::chrono::nanoseconds Timeout{0};
  // Skip the resize-and-sync of file growth.
  bool NoGrowSync = false;
  // Open the file read-only and lock it shared.
  bool ReadOnly = false;
  // Extra flags for the mmap call.
  int MmapFlags = 0;
  // Minimum size of the first mapping, in bytes.
  std::int64_t InitialMmapSize = 0;
  // Receives what the engine has to tell that fails no call (an unlock that failed while
  // closing), as one line of text. The engine prints nothing itself; without a receiver such a
  // notice is dropped.
  std::function<void(const std::string& notice)> Notice;
};

inline const Options DefaultOptions{};

// Counters of the database. Nothing depends on them.
struct Stats {
  std::int64_t FreePageN = 0;
  std::int64_t PendingPageN = 0;
  std::int64_t FreeAlloc = 0;
  std::int64_t FreelistInuse = 0;
  std::int64_t TxN = 0;
  std::int64_t OpenTxN = 0;
  tome::TxStats TxStats;
};

class DB {
 public:
  // Run the full consistency check after every commit's page writes (tests, tools).
  bool StrictMode = false;
  // Skip the data syncs of commit (tests, bulk loads you can redo).
  bool NoSync = false;
  bool NoGrowSync = false;
  int MmapFlags = 0;
  int MaxBatchSize = DefaultMaxBatchSize;
  std::chrono::nanoseconds MaxBatchDelay = DefaultMaxBatchDelay;
  // Growth step of the file once the mapping has reached it.
  std::int64_t AllocSize = DefaultAllocSize;
  // Bytes of page buffers a commit holds before it writes them out and reuses their memory; a
  // smaller commit writes all its pages at once, after the last is built.
  std::size_t PageBufferLimit = DefaultPageBufferLimit;
  // As Options::Notice.
  std::function<void(const std::string& notice)> Notice;

  // The replaceable operations on the file and on memory. Every file write of the engine goes
  // through writeAt (one range: a new file's first pages, a meta page) or writevAt (a commit's
  // pages: one call per run of consecutive pages, the buffers laid end to end from `offset`);
  // each writes everything or returns an error. Every data sync goes through fdatasync. Tests
  // replace them after Open to inject failures and torn writes; the originals can be saved and
  // called.
  struct Ops {
    std::function<Status(std::span<const std::byte> data, std::uint64_t offset)> writeAt;
    std::function<Status(std::span<const std::span<const std::byte>> data, std::uint64_t offset)>
        writevAt;
    std::function<Status()> fdatasync;
    // The memory of a commit's page buffers: `size` zero bytes that os::unmapMemory frees, or
    // nullptr when the system has none (the commit then fails and rolls back).
    std::function<std::uint8_t*(std::size_t size)> mapMemory;
  } ops;

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Unmaps, unlocks and closes the file. Waits for an open write transaction; a second Close
  // does nothing.
  [[nodiscard]] Status Close();
  // Data sync of the file.
  [[nodiscard]] Status Sync();
  const std::string& Path() const { return path_; }
  bool IsReadOnly() const { return readOnly_; }
  int PageSize() const { return pageSize_; }

  // Begins a read (false) or write (true) transaction. The caller owns it; destroying it rolls
  // it back. ErrDatabaseNotOpen, ErrDatabaseReadOnly, or damage that keeps a writer out.
  [[nodiscard]] tl::expected<std::unique_ptr<Tx>, Error> Begin(bool writable);
  // Runs fn(Tx&) in a managed read transaction. fn returns a tl::expected<void, E> of the
  // caller's own error type E, and View returns the same type: fn's error unchanged, else the
  // first damage that one of fn's calls met, else the rollback's error. The engine's errors
  // (those two, and a transaction that could not begin) reach the caller as `fromEngine` makes
  // them of E; when E is Error they reach it as they are.
  template <class Fn, class FromEngine>
  [[nodiscard]] auto View(Fn&& fn, FromEngine&& fromEngine) -> std::invoke_result_t<Fn&, Tx&> {
    return runManaged(false, fn, fromEngine);
  }
  template <class Fn>
  [[nodiscard]] auto View(Fn&& fn) -> std::invoke_result_t<Fn&, Tx&> {
    return runManaged(false, fn, sameError);
  }
  // Runs fn(Tx&) in a managed write transaction and commits when fn returns no error and none of
  // its calls met damage. Returns as View does: fn's error unchanged, else that damage (after
  // rolling back) or the commit's error, made of the caller's error type by `fromEngine`.
  template <class Fn, class FromEngine>
  [[nodiscard]] auto Update(Fn&& fn, FromEngine&& fromEngine) -> std::invoke_result_t<Fn&, Tx&> {
    return runManaged(true, fn, fromEngine);
  }
  template <class Fn>
  [[nodiscard]] auto Update(Fn&& fn) -> std::invoke_result_t<Fn&, Tx&> {
    return runManaged(true, fn, sameError);
  }
  // What keeps a writer out, from CheckFile: the findings of the current state, and a meta page
  // that fails to validate but names a newer transaction.
  std::vector<std::string> Check();
  // The whole file: the current state (as Tx::Check), both meta pages, and whether the meta page
  // that is not current names a newer transaction (and whether its tree reads). Runs in a read
  // transaction; call it while no commit is under way.
  FileCheck CheckFile();
  Stats GetStats() const;

  // The meta the current state is read from: the valid meta page with the higher txid. Damage
  // when neither validates or the file has no mapping (after a failed remap).
  [[nodiscard]] tl::expected<Meta, Error> CurrentMeta() const;
  // The page (run) at id in the mapping, checked against the high-water mark `hwm`, the mapping
  // and the file's length; damage naming the page when it lies outside them. Valid while a
  // transaction of this DB is open.
  [[nodiscard]] tl::expected<PageRef, Error> pageAt(pgid id, pgid hwm) const;
  // The free list as last read (empty when it did not read), and why it last did not read
  // (empty when it read cleanly; no write transaction begins meanwhile).
  const tome::freelist& freelist() const { return freelist_; }
  const std::string& freelistDamage() const { return freelistDamage_; }
  // Bytes of the file's mapping (at least Options::InitialMmapSize).
  std::size_t mappedSize() const { return datasz_; }

 private:
  friend tl::expected<std::unique_ptr<DB>, Error> Open(const std::string& path, mode_t mode,
                                                       const Options& options);
  friend class Tx;
  friend class Bucket;
  friend class node;
  friend class Checker;

  // Engine internals (used by Tx, Bucket, node and the check). Those that return no error value
  // raise ConsistencyFailure, which the public call that runs them turns into damage.
  DB();
  Meta meta() const;  // the current meta (ConsistencyFailure when neither validates)
  // As pageAt, but raises the damage as a ConsistencyFailure.
  PageRef page(pgid id, pgid hwm) const;
  const std::uint8_t* mappedData() const { return data_; }
  [[nodiscard]] Status mmap(std::int64_t minsz);
  [[nodiscard]] Status grow(std::int64_t sz);
  [[nodiscard]] Status fdatasync();
  [[nodiscard]] tl::expected<PageBuffer, Error> allocate(Tx& tx, std::size_t count);
  // A page block of at least `size` bytes: a kept one when one is large enough, else a new one;
  // an error when the system has no memory for it.
  [[nodiscard]] tl::expected<PageBlock, Error> takeBlock(std::size_t size);
  // Keeps a closing write transaction's blocks for the next one (up to a limit).
  void keepBlocks(std::vector<PageBlock>&& blocks);

  [[nodiscard]] Status init();
  // 0 or 1: the meta page that meta() reads (ConsistencyFailure when neither validates).
  int currentMetaPage() const;
  // Pages of the file that the mapping covers.
  std::uint64_t filePages() const;
  enum class PageBounds : std::uint8_t {
    kInside,
    kPastMark,
    kPastFile,
    kRunPastMark,
    kRunPastFile
  };
  PageBounds locate(pgid id, pgid hwm, PageRef& p) const;
  [[gnu::cold]] std::string boundsText(PageBounds b, pgid id, pgid hwm, const PageRef& p) const;
  [[noreturn, gnu::cold, gnu::noinline]] void raiseBounds(PageBounds b, pgid id, pgid hwm,
                                                          const PageRef& p) const;
  // The meta page other than `currentPage` when it fails to validate and names a higher txid
  // than `current`, which keeps writers out (its `keys` set when its tree reads; else `why`
  // says why the tree does not read). Nullopt when it names nothing newer, or only a commit of
  // this process that failed and said so (then `why` says that).
  std::optional<NewerMeta> newerMeta(const Meta& current, pgid currentPage,
                                     std::string* why = nullptr) const;
  // Judges the meta page that is not current into `r`.
  void checkOtherMeta(const Meta& current, FileCheck& r) const;
  // Reads (or, after a rollback, reloads) the free list from the page the current meta names.
  // A damaged list raises ConsistencyFailure and is remembered: no write transaction begins
  // until a list reads cleanly.
  void loadFreelist(bool reload);
  [[nodiscard]] Status close();
  [[nodiscard]] Status munmap();
  [[nodiscard]] tl::expected<std::unique_ptr<Tx>, Error> beginTx();
  [[nodiscard]] tl::expected<std::unique_ptr<Tx>, Error> beginRWTx();
  static Error sameError(const Error& e) { return e; }
  // Runs `fn` in a managed transaction: rolled back when `fn` fails (or met damage), else
  // committed (writable) or rolled back (read-only).
  template <class Fn, class FromEngine>
  auto runManaged(bool writable, Fn& fn, FromEngine& fromEngine) -> std::invoke_result_t<Fn&, Tx&>;
  // The transaction of View or Update, marked managed.
  [[nodiscard]] tl::expected<std::unique_ptr<Tx>, Error> beginManaged(bool writable);
  // Ends a managed transaction: rolls it back when fn failed (`fnSucceeded` false; fn's error is
  // then the caller's outcome) or when one of fn's calls met damage (that damage is the
  // outcome), else commits or rolls back as it is writable or not. Returns the damage, or the
  // error of the rollback or the commit.
  [[nodiscard]] Status endManaged(Tx& tx, bool fnSucceeded);
  void removeTx(Tx* tx);

  std::string path_;
  os::File file_;
  const std::uint8_t* data_ = nullptr;
  std::size_t datasz_ = 0;
  std::atomic<std::uint64_t> readable_{0};  // bytes of the file known to exist
  std::int64_t filesz_ = 0;
  const std::uint8_t* meta0_ = nullptr;
  const std::uint8_t* meta1_ = nullptr;
  int pageSize_ = 0;
  bool opened_ = false;
  bool readOnly_ = false;
  Tx* rwtx_ = nullptr;
  std::vector<Tx*> txs_;
  tome::freelist freelist_;
  std::string freelistDamage_;  // why the list last read was refused; empty when it read cleanly
  // The txid of a commit of this process whose meta write failed (and was reported so): the
  // tree it names was never committed, so a later commit may write over it.
  txid abandonedMeta_ = 0;
  Stats stats_;
  std::vector<PageBlock> blockPool_;
  std::mutex poolMu_;

  std::mutex rwlock_;
  std::mutex metalock_;
  std::shared_mutex mmaplock_;
  mutable std::shared_mutex statlock_;
};

template <class Fn, class FromEngine>
auto DB::runManaged(bool writable, Fn& fn, FromEngine& fromEngine)
    -> std::invoke_result_t<Fn&, Tx&> {
  using Result = std::invoke_result_t<Fn&, Tx&>;
  static_assert(std::is_void_v<typename Result::value_type>,
                "a managed transaction's function returns tl::expected<void, E>");
  auto engineError = [&fromEngine](const Error& e) { return Result(tl::unexpect, fromEngine(e)); };
  auto tx = beginManaged(writable);
  if (!tx) return engineError(tx.error());
  std::optional<Result> r;
  try {
    r.emplace(fn(**tx));
  } catch (const ConsistencyFailure& e) {
    // A raise out of fn itself (not out of one of its calls, which turn it into their error):
    // damage all the same. The transaction rolls back as it is destroyed.
    return engineError(DamageOf(e).value());
  }
  if (Status end = endManaged(**tx, r->has_value()); !end) return engineError(end.error());
  return std::move(*r);
}

// Opens (creating when empty) the page file at `path`; `mode` is the permission of a new file.
[[nodiscard]] tl::expected<std::unique_ptr<DB>, Error> Open(
    const std::string& path, mode_t mode, const Options& options = DefaultOptions);

// Rounds a requested mapping size up: powers of two from 32 KiB to 1 GiB, then whole GiB and
// whole pages. "mmap too large" past the largest mappable size.
[[nodiscard]] tl::expected<std::int64_t, Error> mmapSize(std::int64_t size, int pageSize);

}  // namespace tome
