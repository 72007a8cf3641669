#include "netmender/tome/db.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

namespace tome {
namespace {

// After a remap that failed once the old mapping was gone, nothing can be read until the file
// is opened again.
const Error errNoMapping{"database has no mapping after a failed remap; reopen it"};

bool plausiblePageSize(std::uint32_t ps) {
  return ps >= 512 && ps <= 65536 && (ps & (ps - 1)) == 0;
}

Status lockFile(int fd, bool exclusive, std::chrono::nanoseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto r = os::tryLock(fd, exclusive);
    if (!r) return Fail(r.error());
    if (*r) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (timeout.count() > 0 && std::chrono::steady_clock::now() - start > timeout) {
      return Fail(ErrTimeout);
    }
  }
}

}  // namespace

tl::expected<std::int64_t, Error> mmapSize(std::int64_t size, int pageSize) {
  for (int i = 15; i <= 30; ++i) {
    if (size <= (std::int64_t{1} << i)) return std::int64_t{1} << i;
  }
  if (static_cast<std::uint64_t>(size) > maxMapSize) return Fail("mmap too large");
  std::int64_t sz = size;
  auto step = static_cast<std::int64_t>(maxMmapStep);
  if (sz % step != 0) sz += step - sz % step;
  if (sz % pageSize != 0) sz = (sz / pageSize + 1) * pageSize;
  if (static_cast<std::uint64_t>(sz) > maxMapSize) sz = static_cast<std::int64_t>(maxMapSize);
  return sz;
}

DB::DB() = default;

DB::~DB() {
  if (opened_) (void)Close();
}

tl::expected<std::unique_ptr<DB>, Error> Open(const std::string& path, mode_t mode,
                                              const Options& options) {
  return Guarded([&]() -> tl::expected<std::unique_ptr<DB>, Error> {
    auto db = std::unique_ptr<DB>(new DB());
    db->opened_ = true;
    db->NoGrowSync = options.NoGrowSync;
    db->MmapFlags = options.MmapFlags;
    db->readOnly_ = options.ReadOnly;
    db->Notice = options.Notice;

    auto file = os::openFile(path, options.ReadOnly, mode);
    if (!file) {
      db->opened_ = false;
      return Fail(file.error());
    }
    db->file_ = std::move(*file);
    db->path_ = path;
    int fd = db->file_.Get();

    auto fail = [&db](const Error& e) -> tl::unexpected<Error> {
      (void)db->close();
      return Fail(e);
    };

    if (auto s = lockFile(fd, !options.ReadOnly, options.Timeout); !s) return fail(s.error());

    db->ops.writeAt = [fd](std::span<const std::byte> data, std::uint64_t offset) {
      return os::writeAt(fd, data, offset);
    };
    db->ops.writevAt = [fd](std::span<const std::span<const std::byte>> data,
                            std::uint64_t offset) { return os::writevAt(fd, data, offset); };
    db->ops.fdatasync = [fd]() { return os::fdatasync(fd); };
    db->ops.mapMemory = os::mapMemory;

    auto size = os::fileSize(fd);
    if (!size) return fail(size.error());
    if (*size == 0) {
      if (auto s = db->init(); !s) return fail(s.error());
    } else {
      std::uint8_t buf[4096];
      auto n = os::readAt(fd, buf, sizeof buf, 0);
      if (!n) return fail(n.error());
      db->pageSize_ = os::pageSize();
      if (*n == sizeof buf) {
        Meta m = Meta::decode(buf + pageHeaderSize);
        if (m.validate() && plausiblePageSize(m.pageSize))
          db->pageSize_ = static_cast<int>(m.pageSize);
      } else {
        // Too short to hold even one page of the format.
        return fail(ErrFileSizeTooSmall);
      }
    }

    if (auto s = db->mmap(options.InitialMmapSize); !s) return fail(s.error());

    // A damaged free list does not keep the file from being read (a repair tool must still get at
    // its records); it keeps every write transaction from starting.
    try {
      db->loadFreelist(false);
    } catch (const ConsistencyFailure&) {
    }
    return db;
  });
}

void DB::loadFreelist(bool reload) {
  try {
    Meta m = meta();
    PageRef p = page(m.freelist, m.pgid);
    if (reload) {
      freelist_.reload(p, m.pgid);
    } else {
      freelist_.read(p, m.pgid);
    }
    // The pages the current meta names for the list itself and for the tree's root are in use.
    const std::vector<pgid>& ids = freelist_.ids();
    auto listed = [&ids](pgid id) { return std::binary_search(ids.begin(), ids.end(), id); };
    for (pgid id = m.freelist; id <= m.freelist + p.overflow(); ++id) {
      if (listed(id))
        Raise("page %llu: invalid free list: lists its own page %llu", ull(m.freelist), ull(id));
    }
    if (listed(m.root.root)) {
      Raise("page %llu: invalid free list: lists the root page %llu", ull(m.freelist),
            ull(m.root.root));
    }
    freelistDamage_.clear();
  } catch (const ConsistencyFailure& e) {
    freelist_ = tome::freelist();
    freelistDamage_ = e.what();
    throw;
  }
}

Status DB::init() {
  pageSize_ = os::pageSize();
  auto ps = static_cast<std::size_t>(pageSize_);
  std::vector<std::uint8_t> buf(4 * ps, 0);
  for (pgid i = 0; i < 2; ++i) {
    std::uint8_t* p = buf.data() + i * ps;
    setPageHeader(p, i, metaPageFlag, 0, 0);
    Meta m;
    m.magic = magic;
    m.version = version;
    m.pageSize = static_cast<std::uint32_t>(pageSize_);
    m.root = BucketHeader{3, 0};
    m.freelist = 2;
    m.pgid = 4;
    m.txid = i;
    m.checksum = m.sum64();
    m.encode(p + pageHeaderSize);
  }
  setPageHeader(buf.data() + 2 * ps, 2, freelistPageFlag, 0, 0);
  setPageHeader(buf.data() + 3 * ps, 3, leafPageFlag, 0, 0);
  if (auto s = ops.writeAt(
          std::span<const std::byte>(reinterpret_cast<const std::byte*>(buf.data()), buf.size()),
          0);
      !s) {
    return s;
  }
  return fdatasync();
}

Status DB::Close() {
  std::lock_guard rw(rwlock_);
  std::lock_guard ml(metalock_);
  std::shared_lock mm(mmaplock_);
  return close();
}

Status DB::close() {
  if (!opened_) return {};
  opened_ = false;
  freelist_ = tome::freelist();
  {
    std::lock_guard lock(poolMu_);
    blockPool_.clear();
  }
  ops = Ops{};

  if (auto s = munmap(); !s) return Fail("unmap error: " + s.error().message());

  if (file_.IsOpen()) {
    if (!readOnly_) {
      // The file is closed below either way, which lets go of the lock too.
      if (auto s = os::unlock(file_.Get()); !s && Notice) {
        Notice("tome.Close(): funlock error: " + s.error().message());
      }
    }
    if (auto s = os::close(file_); !s) return Fail("db file close: " + s.error().message());
  }
  path_.clear();
  return {};
}

Status DB::Sync() {
  if (!file_.IsOpen()) return Fail(ErrDatabaseNotOpen);
  return os::fdatasync(file_.Get());
}

Status DB::fdatasync() {
  if (ops.fdatasync) return ops.fdatasync();
  return os::fdatasync(file_.Get());
}

Status DB::munmap() {
  if (data_ == nullptr) return {};
  Status s = os::unmap(data_, datasz_);
  data_ = nullptr;
  datasz_ = 0;
  meta0_ = nullptr;
  meta1_ = nullptr;
  return s;
}

Status DB::mmap(std::int64_t minsz) {
  std::unique_lock lock(mmaplock_);
  auto fsize = os::fileSize(file_.Get());
  if (!fsize) return Fail("mmap stat error: " + fsize.error().message());
  if (*fsize < 2 * static_cast<std::int64_t>(pageSize_)) return Fail(ErrFileSizeTooSmall);

  auto size = mmapSize(std::max(*fsize, minsz), pageSize_);
  if (!size) return Fail(size.error());

  // Nodes of the open write transaction still point into the old mapping.
  if (rwtx_ != nullptr) rwtx_->dereference();

  if (auto s = munmap(); !s) return Fail("unmap error: " + s.error().message());

  auto data = os::mapReadOnly(file_.Get(), static_cast<std::size_t>(*size), MmapFlags);
  if (!data) return Fail(data.error());
  data_ = *data;
  datasz_ = static_cast<std::size_t>(*size);
  readable_.store(static_cast<std::uint64_t>(*fsize));
  if (auto s = os::adviseRandom(data_, datasz_); !s) return Fail("madvise: " + s.error().message());

  meta0_ = data_ + pageHeaderSize;
  meta1_ = data_ + pageSize_ + pageHeaderSize;
  Status v0 = Meta::decode(meta0_).validate();
  Status v1 = Meta::decode(meta1_).validate();
  if (!v0 && !v1) return v0;
  return {};
}

Status DB::grow(std::int64_t sz) {
  if (sz <= filesz_) return {};
  std::int64_t n = static_cast<std::int64_t>(datasz_) < AllocSize
                       ? static_cast<std::int64_t>(datasz_)
                       : sz + AllocSize;
  if (!NoGrowSync && !readOnly_) {
    if (auto s = os::truncate(file_.Get(), n); !s) {
      return Fail("file resize error: " + s.error().message());
    }
    if (auto s = os::fsync(file_.Get()); !s) return Fail("file sync error: " + s.error().message());
    readable_.store(static_cast<std::uint64_t>(n));
  }
  filesz_ = n;
  return {};
}

int DB::currentMetaPage() const {
  if (meta0_ == nullptr) Raise("tome.DB.meta(): database has no mapping");
  const Meta metas[2] = {Meta::decode(meta0_), Meta::decode(meta1_)};
  const int newer = metas[1].txid > metas[0].txid ? 1 : 0;
  if (metas[newer].validate()) return newer;
  if (metas[1 - newer].validate()) return 1 - newer;
  Raise("tome.DB.meta(): invalid meta pages");
}

Meta DB::meta() const {
  return Meta::decode(currentMetaPage() == 0 ? meta0_ : meta1_);
}

tl::expected<Meta, Error> DB::CurrentMeta() const {
  return Guarded([this]() -> tl::expected<Meta, Error> { return meta(); });
}

// Where page id's run lies, checked against the high-water mark and the file. `p` is set once the
// id is inside both (the run's failures leave it naming the page); kInside gives the whole run.
// No text is built here: this runs on every step down a tree.
DB::PageBounds DB::locate(pgid id, pgid hwm, PageRef& p) const {
  auto ps = static_cast<std::uint64_t>(pageSize_);
  if (id >= hwm) return PageBounds::kPastMark;
  // Page sizes are powers of two: a shift instead of a division on every page access.
  unsigned shift = static_cast<unsigned>(__builtin_ctzll(ps));
  std::uint64_t limit =
      std::min<std::uint64_t>(datasz_, readable_.load(std::memory_order_relaxed)) >> shift;
  if (id >= limit) return PageBounds::kPastFile;
  p = PageRef{data_ + id * ps, ps, false};
  std::uint64_t overflow = p.overflow();
  if (id + overflow >= hwm) return PageBounds::kRunPastMark;
  if (id + overflow >= limit) return PageBounds::kRunPastFile;
  p.len = static_cast<std::size_t>((overflow + 1) * ps);
  return PageBounds::kInside;
}

// The damage that locate() found, in words.
std::string DB::boundsText(PageBounds b, pgid id, pgid hwm, const PageRef& p) const {
  const std::uint64_t limit = filePages();
  // `p` holds the page only when its run was what did not fit.
  const bool runFailed = b == PageBounds::kRunPastMark || b == PageBounds::kRunPastFile;
  const std::uint64_t run = runFailed ? std::uint64_t{p.overflow()} + 1 : 1;
  switch (b) {
    case PageBounds::kPastMark:
      return Format("page %llu: beyond the high-water mark %llu", ull(id), ull(hwm));
    case PageBounds::kPastFile:
      return Format("page %llu: outside the file (%llu pages)", ull(id), ull(limit));
    case PageBounds::kRunPastMark:
      return Format("page %llu: run of %llu pages beyond the high-water mark %llu", ull(id),
                    ull(run), ull(hwm));
    case PageBounds::kRunPastFile:
      return Format("page %llu: run of %llu pages outside the file", ull(id), ull(run));
    case PageBounds::kInside:
      break;
  }
  return {};
}

tl::expected<PageRef, Error> DB::pageAt(pgid id, pgid hwm) const {
  PageRef p{};
  if (PageBounds b = locate(id, hwm, p); b != PageBounds::kInside)
    return Fail(Damaged(boundsText(b, id, hwm, p)));
  return p;
}

void DB::raiseBounds(PageBounds b, pgid id, pgid hwm, const PageRef& p) const {
  throw ConsistencyFailure(boundsText(b, id, hwm, p));
}

PageRef DB::page(pgid id, pgid hwm) const {
  PageRef p;  // left unset when the id itself is out of bounds: the hottest call of a lookup
  if (PageBounds b = locate(id, hwm, p); b != PageBounds::kInside) [[unlikely]]
    raiseBounds(b, id, hwm, p);
  return p;
}

tl::expected<PageBuffer, Error> DB::allocate(Tx& tx, std::size_t count) {
  auto ps = static_cast<std::size_t>(pageSize_);
  auto mem = tx.pageMemory(count * ps);
  if (!mem) return Fail(mem.error());
  PageBuffer buf{*mem, count * ps};
  setPageOverflow(buf.data, static_cast<std::uint32_t>(count - 1));

  pgid id = freelist_.allocate(count);
  if (id != 0) {
    // A free id that this transaction already holds, or whose page it read into the tree, comes
    // from a damaged list; writing there would destroy a page in use.
    for (pgid i = id; i < id + count; ++i) {
      if (tx.holds(i)) Raise("page %llu: allocated twice in one transaction", ull(i));
    }
  } else {
    id = tx.meta_.pgid;
    std::uint64_t minsz = (id + count + 1) * ps;
    if (minsz >= datasz_) {
      if (auto s = mmap(static_cast<std::int64_t>(minsz)); !s) {
        return Fail("mmap allocate error: " + s.error().message());
      }
    }
    tx.meta_.pgid += count;
  }
  setPageId(buf.data, id);
  return buf;
}

tl::expected<PageBlock, Error> DB::takeBlock(std::size_t size) {
  {
    std::lock_guard lock(poolMu_);
    auto best = blockPool_.end();
    for (auto it = blockPool_.begin(); it != blockPool_.end(); ++it) {
      if (it->size >= size && (best == blockPool_.end() || it->size < best->size)) best = it;
    }
    if (best != blockPool_.end()) {
      PageBlock b = std::move(*best);
      blockPool_.erase(best);
      b.used = 0;
      return b;
    }
  }
  // Fresh blocks come straight from the kernel, already zero; from 2 MiB on in whole huge pages,
  // which a large commit would otherwise fault in 4 KiB at a time.
  if (size >= os::hugePageSize) {
    size = (size + os::hugePageSize - 1) / os::hugePageSize * os::hugePageSize;
  }
  std::uint8_t* mem = ops.mapMemory ? ops.mapMemory(size) : os::mapMemory(size);
  if (mem == nullptr) {
    return Fail(Format("page memory: cannot allocate %llu bytes", ull(size)));
  }
  PageBlock b;
  b.mem = std::unique_ptr<std::uint8_t, PageBlockFree>(mem, {size});
  b.size = size;
  return b;
}

void DB::keepBlocks(std::vector<PageBlock>&& blocks) {
  // Enough for the commits of ordinary transactions; a bulk load's blocks go back to the system.
  constexpr std::size_t keepLimit = 32 << 20;
  std::lock_guard lock(poolMu_);
  std::size_t kept = 0;
  for (const PageBlock& b : blockPool_) kept += b.size;
  std::sort(blocks.begin(), blocks.end(),
            [](const PageBlock& a, const PageBlock& b) { return a.size < b.size; });
  for (PageBlock& b : blocks) {
    if (kept + b.size > keepLimit) break;
    kept += b.size;
    blockPool_.push_back(std::move(b));
  }
}

tl::expected<std::unique_ptr<Tx>, Error> DB::Begin(bool writable) {
  return Guarded([&]() -> tl::expected<std::unique_ptr<Tx>, Error> {
    return writable ? beginRWTx() : beginTx();
  });
}

tl::expected<std::unique_ptr<Tx>, Error> DB::beginTx() {
  std::unique_lock ml(metalock_);
  std::shared_lock mapping(mmaplock_);
  if (!opened_) return Fail(ErrDatabaseNotOpen);
  if (data_ == nullptr) return Fail(errNoMapping);
  auto tx = std::unique_ptr<Tx>(new Tx(this, false));
  // A reader keeps the mapping in place until it ends.
  tx->mapping_ = std::move(mapping);
  txs_.push_back(tx.get());
  auto n = static_cast<std::int64_t>(txs_.size());
  ml.unlock();
  std::unique_lock sl(statlock_);
  stats_.TxN++;
  stats_.OpenTxN = n;
  return tx;
}

tl::expected<std::unique_ptr<Tx>, Error> DB::beginRWTx() {
  if (readOnly_) return Fail(ErrDatabaseReadOnly);
  // The writer lock stays with the transaction until it commits or rolls back.
  std::unique_lock writer(rwlock_);
  std::unique_lock ml(metalock_);
  if (!opened_) return Fail(ErrDatabaseNotOpen);
  if (data_ == nullptr) return Fail(errNoMapping);
  // Every page below the high-water mark lies inside the file. A mark past its end is damage, and
  // a commit would otherwise stretch the file to wherever the damaged mark points.
  std::uint64_t filePages = readable_.load() / static_cast<std::uint64_t>(pageSize_);
  if (pgid hwm = meta().pgid; hwm > filePages) {
    Raise("high-water mark %llu lies past the end of the file (%llu pages)", ull(hwm),
          ull(filePages));
  }
  // Pages would be allocated from a list that hands one out twice or names one in use.
  if (!freelistDamage_.empty()) throw ConsistencyFailure(freelistDamage_);
  // The commit's meta would wrap to transaction id 0 and lose to the current one: the change
  // would be reported committed and never be seen.
  const Meta current = meta();
  if (current.txid == std::numeric_limits<txid>::max()) {
    Raise("transaction id %llu leaves no room for another commit", ull(current.txid));
  }
  // The commit would write its meta into the page that names a newer transaction, and its pages
  // into pages that the newer tree may still hold (free as the current state sees them): the
  // newer records, which a salvage can still bring back from the tree or from a page scan, would
  // be gone. That holds whether or not the newer tree still reads.
  if (auto newer = newerMeta(current, static_cast<pgid>(currentMetaPage())); newer) {
    if (newer->keys) {
      Raise(
          "meta page %llu names transaction %llu, newer than the current %llu, and its tree "
          "reads: a commit would write over it",
          ull(newer->metaPage), ull(newer->txid), ull(current.txid));
    }
    Raise(
        "meta page %llu does not validate and names transaction %llu, newer than the current "
        "%llu; its tree does not read, but its records may still be salvaged: a commit would "
        "write over it",
        ull(newer->metaPage), ull(newer->txid), ull(current.txid));
  }
  auto tx = std::unique_ptr<Tx>(new Tx(this, true));
  tx->writer_ = std::move(writer);
  rwtx_ = tx.get();
  txid minid = std::numeric_limits<txid>::max();
  for (const Tx* t : txs_) minid = std::min(minid, t->meta_.txid);
  if (minid > 0) freelist_.release(minid - 1);
  return tx;
}

void DB::removeTx(Tx* tx) {
  std::int64_t n;
  {
    std::lock_guard ml(metalock_);
    auto it = std::find(txs_.begin(), txs_.end(), tx);
    if (it != txs_.end()) {
      *it = txs_.back();
      txs_.pop_back();
    }
    n = static_cast<std::int64_t>(txs_.size());
  }
  std::unique_lock sl(statlock_);
  stats_.OpenTxN = n;
  stats_.TxStats.add(tx->stats);
}

tl::expected<std::unique_ptr<Tx>, Error> DB::beginManaged(bool writable) {
  auto tx = Begin(writable);
  if (tx) (*tx)->managed_ = true;
  return tx;
}

Status DB::endManaged(Tx& t, bool fnSucceeded) {
  return Guarded([&]() -> Status {
    t.managed_ = false;
    if (!fnSucceeded) {
      t.rollbackInternal();
      return {};
    }
    // Damage that one of fn's calls met is the outcome even when fn went on regardless.
    if (t.damage_) {
      const Error damage = *t.damage_;
      t.rollbackInternal();
      return Fail(damage);
    }
    return t.writable_ ? t.Commit() : t.Rollback();
  });
}

Stats DB::GetStats() const {
  std::shared_lock lock(statlock_);
  return stats_;
}

}  // namespace tome
