#include "netmender/tome/tx.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "netmender/tome/db.h"

namespace tome {
namespace {

constexpr std::size_t arenaChunk = 64 * 1024;
constexpr std::size_t maxWritePiece = 0x7FFFFFFE;
// Page blocks start at this size and then double the transaction's total, up to the largest.
constexpr std::size_t firstPageBlock = 256 * 1024;
constexpr std::size_t largestPageBlock = 64 << 20;

}  // namespace

void PageBlockFree::operator()(std::uint8_t* p) const {
  os::unmapMemory(p, size);
}

void TxStats::add(const TxStats& o) {
  PageCount += o.PageCount;
  PageAlloc += o.PageAlloc;
  CursorCount += o.CursorCount;
  NodeCount += o.NodeCount;
  NodeDeref += o.NodeDeref;
  Rebalance += o.Rebalance;
  Split += o.Split;
  Spill += o.Spill;
  Write += o.Write;
}

Tx::Tx(tome::DB* db, bool writable) : db_(db), writable_(writable), meta_(db->meta()) {
  root_ = newBucket(meta_.root);
  if (writable_) meta_.txid += 1;
}

Tx::~Tx() {
  rollbackAfterFailure();
}

void Tx::rollbackAfterFailure() noexcept {
  if (closed()) return;
  try {
    rollbackInternal();
  } catch (...) {
    // rollbackInternal closed the transaction; the list's damage is kept by the DB.
  }
}

tl::unexpected<Error> Tx::keepDamage(const ConsistencyFailure& e) {
  tl::unexpected<Error> damage = DamageOf(e);
  noteDamage(damage.value());
  return damage;
}

std::int64_t Tx::Size() const {
  return static_cast<std::int64_t>(meta_.pgid) * (db_ ? db_->PageSize() : 0);
}

tl::expected<tome::Bucket*, Error> Tx::Bucket(std::string_view name) {
  return root_->Child(name);
}
tome::Cursor Tx::Cursor() {
  return root_->Cursor();
}
tl::expected<tome::Bucket*, Error> Tx::CreateBucket(std::string_view name) {
  return root_->CreateBucket(name);
}
tl::expected<tome::Bucket*, Error> Tx::CreateBucketIfNotExists(std::string_view name) {
  return root_->CreateBucketIfNotExists(name);
}
Status Tx::DeleteBucket(std::string_view name) {
  return root_->DeleteBucket(name);
}

void Tx::OnCommit(std::function<void()> fn) {
  commitHandlers_.push_back(std::move(fn));
}

PageRef Tx::page(pgid id) const {
  if (!pages_.empty()) {
    auto it = pages_.find(id);
    if (it != pages_.end()) return PageRef{it->second.data, it->second.len, false};
  }
  return db_->page(id, meta_.pgid);
}

tome::Bucket* Tx::newBucket(BucketHeader header) {
  bucketStore_.emplace_back(this, header);
  return &bucketStore_.back();
}

node* Tx::newNode() {
  nodeStore_.emplace_back();
  stats.NodeCount++;
  return &nodeStore_.back();
}

char* Tx::alloc(std::size_t n) {
  if (n > arenaLeft_) {
    std::size_t chunk = std::max(n, arenaChunk);
    arena_.push_back(std::make_unique_for_overwrite<char[]>(chunk));
    arenaPos_ = arena_.back().get();
    arenaLeft_ = chunk;
  }
  char* p = arenaPos_;
  arenaPos_ += n;
  arenaLeft_ -= n;
  return p;
}

std::string_view Tx::copy(std::string_view bytes) {
  char* p = alloc(bytes.size());
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return {p, bytes.size()};
}

void Tx::freePage(pgid id) {
  PageRef p = page(id);
  db_->freelist_.free(meta_.txid, id, p.overflow());
}

tl::expected<PageBuffer*, Error> Tx::allocate(std::size_t count) {
  // Every buffer handed out so far is complete: the callers fill one before asking for the next.
  if (unwritten_ >= db_->PageBufferLimit) {
    if (auto s = flushPages(); !s) return Fail(s.error());
  }
  auto buf = db_->allocate(*this, count);
  if (!buf) return Fail(buf.error());
  pgid id = buf->id();
  stats.PageCount += static_cast<std::int64_t>(count);
  stats.PageAlloc += static_cast<std::int64_t>(buf->len);
  for (pgid i = id; i < id + count; ++i) held_.insert(i);
  unwritten_ += buf->len;
  auto& slot = pages_[id];
  slot = *buf;
  return &slot;
}

tl::expected<std::uint8_t*, Error> Tx::pageMemory(std::size_t n) {
  while (block_ < blocks_.size() && blocks_[block_].size - blocks_[block_].used < n) ++block_;
  if (block_ == blocks_.size()) {
    std::size_t total = 0;
    for (const PageBlock& b : blocks_) total += b.size;
    std::size_t want = std::clamp(total, firstPageBlock, largestPageBlock);
    auto block = db_->takeBlock(std::max(n, want));
    if (!block) return Fail(block.error());
    blocks_.push_back(std::move(*block));
  }
  PageBlock& b = blocks_[block_];
  std::uint8_t* p = b.mem.get() + b.used;
  // Only what an earlier transaction used needs zeroing; the rest of a block is still zero.
  if (b.used < b.dirty) std::memset(p, 0, std::min(n, b.dirty - b.used));
  b.used += n;
  b.dirty = std::max(b.dirty, b.used);
  return p;
}

void Tx::dereference() {
  for (tome::node& n : nodeStore_) n.dereference();
}

Status Tx::Rollback() {
  return Guarded([this]() -> Status {
    if (managed_) Raise("assertion failed: managed tx rollback not allowed");
    if (closed()) return Fail(ErrTxClosed);
    rollbackInternal();
    return {};
  });
}

void Tx::rollbackInternal() {
  if (closed()) return;
  if (writable_) {
    try {
      tome::freelist& fl = db_->freelist_;
      fl.rollback(meta_.txid);
      // Without a mapping (a failed remap) the list is read again only when the file is reopened.
      if (db_->mappedData() != nullptr) db_->loadFreelist(true);
    } catch (...) {
      close();
      throw;
    }
  }
  close();
}

void Tx::close() {
  if (closed()) return;
  tome::DB* db = db_;
  if (writable_) {
    std::int64_t freeN = static_cast<std::int64_t>(db->freelist_.free_count());
    std::int64_t pendingN = static_cast<std::int64_t>(db->freelist_.pending_count());
    std::int64_t inuse = static_cast<std::int64_t>(db->freelist_.size());
    {
      std::unique_lock<std::mutex> writer = std::move(writer_);  // released at the block's end
      db->rwtx_ = nullptr;
    }
    std::unique_lock lock(db->statlock_);
    db->stats_.FreePageN = freeN;
    db->stats_.PendingPageN = pendingN;
    db->stats_.FreeAlloc = (freeN + pendingN) * db->pageSize_;
    db->stats_.FreelistInuse = inuse;
    db->stats_.TxStats.add(stats);
  } else {
    { std::shared_lock<std::shared_mutex> mapping = std::move(mapping_); }  // released here
    db->removeTx(this);
  }
  db_ = nullptr;
  pages_.clear();
  held_.clear();
  unwritten_ = 0;
  if (!blocks_.empty()) db->keepBlocks(std::move(blocks_));
  blocks_.clear();
  block_ = 0;
  commitHandlers_.clear();
  // Nodes and copied bytes go with the transaction; Bucket objects stay (callers may hold
  // pointers to them) and answer ErrTxClosed.
  nodeStore_.clear();
  arena_.clear();
  arenaPos_ = nullptr;
  arenaLeft_ = 0;
}

Status Tx::Commit() {
  Status s = Guarded([this] { return commit(); });
  if (!s && s.error().IsDamage() && !managed_) rollbackAfterFailure();
  return s;
}

Status Tx::commit() {
  if (managed_) Raise("assertion failed: managed tx commit not allowed");
  if (closed()) return Fail(ErrTxClosed);
  if (!writable_) return Fail(ErrTxNotWritable);
  // A call that met damage may have left its change half made; none of it is written.
  if (damage_) return Fail(*damage_);

  root_->rebalance();
  if (auto s = root_->spill(); !s) {
    rollbackInternal();
    return s;
  }
  meta_.root.root = root_->header_.root;
  pgid opgid = meta_.pgid;

  // The old free-list page is replaced by a fresh one.
  freePage(meta_.freelist);
  auto p = allocate(db_->freelist().size() / static_cast<std::size_t>(db_->pageSize_) + 1);
  if (!p) {
    rollbackInternal();
    return Fail(p.error());
  }
  db_->freelist().write((*p)->data, (*p)->len);
  meta_.freelist = (*p)->id();

  if (meta_.pgid > opgid) {
    if (auto s = db_->grow(static_cast<std::int64_t>(meta_.pgid + 1) * db_->pageSize_); !s) {
      rollbackInternal();
      return s;
    }
  }

  if (auto s = writePages(); !s) {
    rollbackInternal();
    return s;
  }

  if (db_->StrictMode) {
    std::vector<std::string> findings = Check();
    if (!findings.empty()) {
      std::string msg = "check fail: ";
      for (std::size_t i = 0; i < findings.size(); ++i) {
        if (i > 0) msg += "\n";
        msg += findings[i];
      }
      throw ConsistencyFailure(msg);
    }
  }

  if (auto s = writeMeta(); !s) {
    db_->abandonedMeta_ = meta_.txid;
    rollbackInternal();
    return s;
  }

  std::vector<std::function<void()>> handlers = std::move(commitHandlers_);
  close();
  for (auto& fn : handlers) fn();
  return {};
}

Status Tx::writePages() {
  if (auto s = flushPages(); !s) return s;
  if (!db_->NoSync) {
    if (auto s = db_->fdatasync(); !s) return s;
  }
  return {};
}

Status Tx::flushPages() {
  std::vector<PageBuffer> bufs;
  bufs.reserve(pages_.size());
  for (auto& [id, buf] : pages_) bufs.push_back(buf);
  // Written or not, none of these is read from its buffer again: once written the page reads
  // from the file, and a failed write rolls the transaction back.
  pages_.clear();
  unwritten_ = 0;
  std::sort(bufs.begin(), bufs.end(),
            [](const PageBuffer& a, const PageBuffer& b) { return a.id() < b.id(); });

  // Runs of consecutive pages go out in one vectored write each, within the limits of one call.
  auto ps = static_cast<std::uint64_t>(db_->pageSize_);
  std::vector<std::span<const std::byte>> run;
  std::uint64_t runOffset = 0;
  std::uint64_t runBytes = 0;
  auto flush = [&]() -> Status {
    if (run.empty()) return {};
    Status s = db_->ops.writevAt(run, runOffset);
    stats.Write++;
    run.clear();
    runBytes = 0;
    return s;
  };
  std::uint64_t end = 0;
  for (const PageBuffer& b : bufs) {
    std::uint64_t size = (std::uint64_t{pageOverflow(b.data)} + 1) * ps;
    size = std::min<std::uint64_t>(size, b.len);
    std::uint64_t offset = b.id() * ps;
    const auto* data = reinterpret_cast<const std::byte*>(b.data);
    bool joins = !run.empty() && offset == runOffset + runBytes && run.size() < os::maxIov &&
                 runBytes + size <= maxWritePiece;
    if (!joins) {
      if (auto s = flush(); !s) return s;
      runOffset = offset;
    }
    if (size <= maxWritePiece) {
      run.emplace_back(data, size);
      runBytes += size;
    } else {
      // A run larger than one write allows goes out in pieces of its own.
      for (std::uint64_t done = 0; done < size;) {
        std::uint64_t piece = std::min<std::uint64_t>(size - done, maxWritePiece);
        run.emplace_back(data + done, piece);
        runOffset = offset + done;
        runBytes = piece;
        if (auto s = flush(); !s) return s;
        done += piece;
      }
    }
    end = std::max(end, offset + size);
  }
  if (auto s = flush(); !s) return s;

  std::uint64_t known = db_->readable_.load();
  while (end > known && !db_->readable_.compare_exchange_weak(known, end)) {
  }
  // The buffers' memory is cut again from the start (pageMemory zeroes what it hands out).
  for (PageBlock& b : blocks_) b.used = 0;
  block_ = 0;
  return {};
}

Status Tx::writeMeta() {
  auto ps = static_cast<std::size_t>(db_->pageSize_);
  auto mem = pageMemory(ps);
  if (!mem) return Fail(mem.error());
  std::uint8_t* buf = *mem;
  meta_.write(buf);
  if (auto s =
          db_->ops.writeAt(std::span<const std::byte>(reinterpret_cast<const std::byte*>(buf), ps),
                           (meta_.txid % 2) * ps);
      !s) {
    return s;
  }
  stats.Write++;
  if (!db_->NoSync) {
    if (auto s = db_->fdatasync(); !s) return s;
  }
  return {};
}

}  // namespace tome
