/*
 * Tests of the transaction layer on real files in a temporary directory. They replace the DB's
 * write, vectored-write and data-sync hooks in db.ops with wrappers that record or fail each call
 * and then forward it to the saved original. The recorded events and file bytes are compared with
 * the commit order of page writes, data sync, meta write and sync. The smallest commit is rebuilt
 * byte by byte. Larger commits are checked for write order, gathering of page runs, early
 * flushing, recovery from failure, and the isolation of readers from a writer. Many tests end with
 * Check returning no findings.
 */
#include "netmender/tome/tx.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "netmender/tome/db.h"
#include "netmender/tome/test_util.h"

namespace tome {
namespace {

using testutil::mustOpen;
using testutil::readFile;
using testutil::TempDir;

// Records every write and data sync the engine makes, then passes them on. A write is
// "write <page>+<bytes>", with one +<bytes> per buffer of a vectored write.
struct Recorder {
  // Events in call order; tests clear it between commits to look at one commit at a time.
  std::vector<std::string> events;
  // Attach after open: the current hooks are captured by value, so each wrapper forwards to what
  // was installed before. The page number is the byte offset divided by the DB's page size, e.g.
  // offset 16384 with 4096-byte pages reads "write 4".
  void attach(DB& db) {
    auto write = db.ops.writeAt;
    auto writev = db.ops.writevAt;
    auto sync = db.ops.fdatasync;
    auto ps = static_cast<std::uint64_t>(db.PageSize());
    db.ops.writeAt = [this, write, ps](std::span<const std::byte> d, std::uint64_t off) {
      events.push_back("write " + std::to_string(off / ps) + "+" + std::to_string(d.size()));
      return write(d, off);
    };
    db.ops.writevAt = [this, writev, ps](std::span<const std::span<const std::byte>> d,
                                         std::uint64_t off) {
      std::string e = "write " + std::to_string(off / ps);
      // One "+bytes" per buffer: pages 4 and 5 given as two 4096-byte buffers read "write
      // 4+4096+4096".
      for (auto b : d) e += "+" + std::to_string(b.size());
      events.push_back(e);
      return writev(d, off);
    };
    // Only calls through ops.fdatasync show up as "sync".
    db.ops.fdatasync = [this, sync]() {
      events.push_back("sync");
      return sync();
    };
  }
};

// Assumes 4096-byte pages; the file read must reach past the end of page id.
std::vector<std::uint8_t> pageOf(const std::vector<std::uint8_t>& file, std::size_t id) {
  auto first = std::next(file.begin(), static_cast<std::ptrdiff_t>(id * 4096));
  return std::vector<std::uint8_t>(first, std::next(first, 4096));
}

TEST(Commit, WorkedExampleByteForByte) {
  TempDir dir;
  std::string path = dir.File("w.db");
  // The fresh file's bytes, kept to show that meta page 1 and freed page 2 are left untouched.
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  auto before = readFile(path);
  Recorder rec;
  rec.attach(*db);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists("a");
    if (!b) return Fail(b.error());
    return (*b)->Put("k", "v");
  }));
  // Pages 4 and 5 are one run: one vectored write.
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"write 4+4096+4096", "sync", "write 0+4096", "sync"}));
  // Pages 4 and 5 lie past the fresh file's four pages. One data sync separates them from the meta
  // write, and a second sync follows the meta write.
  auto file = readFile(path);
  // Eight pages of 4096 bytes, although the meta below sets the high-water mark at 6.
  ASSERT_EQ(file.size(), 32768u);

  // Leaf page 4: page id at 0, flags at 8, count at 10, elements from 16. Each element is 16 bytes
  // (flags, pos, ksize, vsize), and pos counts from the element's own start, so key 'a' lands at
  // 16+16=32.
  std::vector<std::uint8_t> leaf(4096, 0);
  store64(leaf.data(), 4);
  store16(leaf.data() + 8, 0x02);
  store16(leaf.data() + 10, 1);
  store32(leaf.data() + 16, 1);   // bucketLeafFlag
  store32(leaf.data() + 20, 16);  // pos
  store32(leaf.data() + 24, 1);   // ksize
  // 50 = 16-byte bucket header + 16-byte inline page header + one 16-byte element + the key 'k'
  // and the value 'v'.
  store32(leaf.data() + 28, 50);  // vsize
  leaf[32] = 'a';
  // The inline bucket value begins right after the one-byte key, at 33.
  std::uint8_t* v = leaf.data() + 33;  // header (0, 0) stays zero
  // Inline page header at v+16 and its element at v+32; that element's pos 16 puts 'k' at
  // v+32+16=v+48 and 'v' at v+49.
  store16(v + 16 + 8, 0x02);
  store16(v + 16 + 10, 1);
  store32(v + 32 + 4, 16);
  store32(v + 32 + 8, 1);
  store32(v + 32 + 12, 1);
  v[48] = 'k';
  v[49] = 'v';
  EXPECT_EQ(pageOf(file, 4), leaf);

  // Free-list page 5 holds a count of 2 at 10 and then 64-bit ids from 16. The ids are 2 and 3,
  // the only non-meta pages of the four-page file, now pending under this transaction.
  std::vector<std::uint8_t> fl(4096, 0);
  store64(fl.data(), 5);
  store16(fl.data() + 8, 0x10);
  store16(fl.data() + 10, 2);
  store64(fl.data() + 16, 2);
  store64(fl.data() + 24, 3);
  EXPECT_EQ(pageOf(file, 5), fl);

  // Meta page 0 because txid 2 mod 2 is 0. Root 4 is at 32, free list 5 at 48, high-water mark 6
  // at 56 (pages 0 to 5 in use) and txid 2 at 64. The checksum at 72 covers the 56 bytes from 16
  // up to it.
  std::vector<std::uint8_t> meta0(4096, 0);
  store16(meta0.data() + 8, 0x04);
  store32(meta0.data() + 16, 0xED0CDAED);
  store32(meta0.data() + 20, 2);
  store32(meta0.data() + 24, 4096);
  store64(meta0.data() + 32, 4);
  store64(meta0.data() + 48, 5);
  store64(meta0.data() + 56, 6);
  store64(meta0.data() + 64, 2);
  store64(meta0.data() + 72, fnv1a64(meta0.data() + 16, 56));
  EXPECT_EQ(pageOf(file, 0), meta0);
  // Meta page 1 still describes the previous state, which stays current should meta 0 fail its
  // checksum.
  EXPECT_EQ(pageOf(file, 1), pageOf(before, 1));
  EXPECT_EQ(pageOf(file, 2), pageOf(before, 2));  // freed, not rewritten
  EXPECT_TRUE(db->Check().empty());

  // The next commit writes meta page 1.
  ASSERT_TRUE(db->Update([](Tx&) -> Status { return {}; }));
  // Txid 3 goes to meta page 1 (3 mod 2), whose txid field is at 4096+64, and meta page 0 keeps
  // its txid-2 bytes.
  auto after = readFile(path);
  EXPECT_EQ(load64(after.data() + 4096 + 64), 3u);
  EXPECT_EQ(pageOf(after, 0), meta0);
}

// A managed transaction hands back the error of the caller's own type unchanged, after rolling
// back; the engine's errors reach the caller as its conversion makes them.
TEST(Managed, UpdateReturnsTheCallersOwnError) {
  // A caller error type with no relation to Error; Update and View hand it back as the function
  // returned it.
  struct Refusal {
    int code = 0;
    std::string why;
  };
  // Used only when the engine itself fails; code -1 marks those cases.
  auto asRefusal = [](const Error& e) { return Refusal{-1, e.message()}; };
  TempDir dir;
  std::string path = dir.File("a.db");
  {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    auto r = db->Update(
        [](Tx& tx) -> tl::expected<void, Refusal> {
          // The bucket is created first so that the rollback has a change to undo.
          if (!tx.CreateBucket("b")) return tl::unexpected(Refusal{0, "no bucket"});
          // Code 7 must come back unchanged, and bucket "b" must be gone afterwards.
          return tl::unexpected(Refusal{7, "changed its mind"});
        },
        asRefusal);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 7);
    EXPECT_EQ(r.error().why, "changed its mind");
    ASSERT_TRUE(db->View([](Tx& tx) -> Status {
      EXPECT_EQ(tx.Bucket("b").value(), nullptr) << "the change was rolled back";
      return {};
    }));
    // The same change returning success commits, so the read-only reopen below finds "b".
    auto kept = db->Update(
        [](Tx& tx) -> tl::expected<void, Refusal> {
          if (!tx.CreateBucket("b")) return tl::unexpected(Refusal{0, "no bucket"});
          return {};
        },
        asRefusal);
    EXPECT_TRUE(kept);
  }
  // On a read-only DB, Update fails with ErrDatabaseReadOnly, which reaches the caller through
  // asRefusal as code -1.
  Options ro;
  ro.ReadOnly = true;
  auto db = mustOpen(path, ro);
  ASSERT_TRUE(db);
  auto r = db->Update([](Tx&) -> tl::expected<void, Refusal> { return {}; }, asRefusal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -1);
  EXPECT_EQ(r.error().why, ErrDatabaseReadOnly.message());
  // View takes the same conversion and sees the bucket committed above.
  auto seen = db->View(
      [](Tx& tx) -> tl::expected<void, Refusal> {
        if (tx.Bucket("b").value() == nullptr) return tl::unexpected(Refusal{1, "no bucket"});
        return {};
      },
      asRefusal);
  EXPECT_TRUE(seen) << seen.error().why;
}

TEST(Commit, EmptyUpdateWritesOnlyFreeListAndMeta) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  Recorder rec;
  rec.attach(*db);
  // With no changes, the old free-list page still becomes pending, so the whole list is written at
  // page 4, the first id past the fresh file's four pages.
  ASSERT_TRUE(db->Update([](Tx&) -> Status { return {}; }));
  // The new free list goes to page 4 (past the high-water mark), then meta page 0.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"write 4+4096", "sync", "write 0+4096", "sync"}));
}

// Every commit writes its pages in ascending order, each run of consecutive pages in one
// vectored write of at most os::maxIov buffers; runs broken only by that limit continue at the
// next page. Two commits: a load of over a thousand fresh pages with page runs among them, then
// updates scattered over the whole tree, whose pages land partly on freed ones.
TEST(Commit, RunsOfConsecutivePagesGoOutInOneWriteEach) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  // All pages at once: a commit that writes some early splits its runs there too.
  db->PageBufferLimit = SIZE_MAX;
  // Starting page and buffer sizes of one vectored write.
  struct Write {
    std::uint64_t page;
    std::vector<std::size_t> sizes;
  };
  std::vector<Write> writes;
  auto writev = db->ops.writevAt;
  const std::uint64_t ps = static_cast<std::uint64_t>(db->PageSize());
  db->ops.writevAt = [&](std::span<const std::span<const std::byte>> d, std::uint64_t off) {
    Write w{off / ps, {}};
    for (auto b : d) w.sizes.push_back(b.size());
    writes.push_back(w);
    return writev(d, off);
  };
  // One Update puts keys from..to in steps of every. The value byte is 'a'+from%26: 'a' for the
  // load (from 0) and 'b' for the updates (from 1).
  auto put = [&](int from, int to, int every) {
    return db->Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return Fail(b.error());
      for (int i = from; i < to; i += every) {
        char k[16];
        std::snprintf(k, sizeof k, "%08d", i);
        // Keys where i%997==0 get a three-page value (12288 bytes with 4096-byte pages), which
        // goes out as one buffer larger than a page and sets sawRun.
        std::size_t len = i % 997 == 0 ? 3 * ps : 100;  // now and then a run of pages
        if (auto s = (*b)->Put(k, std::string(len, static_cast<char>('a' + from % 26))); !s) {
          return s;
        }
      }
      return {};
    });
  };
  // First commit: all 25000 keys. Second: keys 1, 51, 101, and so on, scattered over the tree.
  for (auto [from, every] : {std::pair{0, 1}, std::pair{1, 50}}) {
    writes.clear();
    ASSERT_TRUE(put(from, 25000, every));
    std::uint64_t pages = 0;
    bool sawRun = false;
    bool sawLimit = false;
    // Each write covers w.page up to end. The next write must start at or past end, and may start
    // exactly at end only if this one was cut at os::maxIov buffers.
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const Write& w = writes[i];
      ASSERT_LE(w.sizes.size(), os::maxIov);
      sawLimit |= w.sizes.size() == os::maxIov;
      std::uint64_t end = w.page;
      for (std::size_t sz : w.sizes) {
        ASSERT_EQ(sz % ps, 0u);
        end += sz / ps;
        sawRun |= sz > ps;
      }
      pages += end - w.page;
      if (i + 1 < writes.size()) {
        ASSERT_GE(writes[i + 1].page, end) << "ascending, no overlap";
        if (writes[i + 1].page == end) {
          EXPECT_EQ(w.sizes.size(), os::maxIov) << "a run is split only at the buffer limit";
        }
      }
    }
    EXPECT_TRUE(sawRun);
    if (from == 0) {
      EXPECT_TRUE(sawLimit) << "the load's run is longer than one write takes";
    }
    // Fewer writes than half the pages shows that consecutive pages were gathered into shared
    // writes.
    EXPECT_LT(writes.size(), pages / 2) << "runs were gathered";
  }
  EXPECT_TRUE(db->Check().empty());
  ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
    // Key 51 = 1+50 was rewritten with 'b'. 997 - 1 = 996 is no multiple of 50, so key 997 keeps
    // its three-page first-round value.
    auto v = tx.Bucket("b").value()->Get("00000051").value();
    EXPECT_EQ(v.value_or(""), std::string(100, 'b'));
    EXPECT_EQ(tx.Bucket("b").value()->Get("00000997").value().value_or("").size(), 3 * ps);
    return {};
  }));
}

// The same commits, once with the pages held until the end and once written out eight pages at a
// time: a bulk load (new pages past the high-water mark), then updates and deletes that reuse
// free pages. The commit that writes early writes pages before its last sync only, and leaves
// the same file.
TEST(Commit, ALargeCommitWritesItsPagesEarlyWithTheSameBytes) {
  TempDir dir;
  // Round 0 puts keys 0 to 2999. Round r>0 starts at r, steps by 1+3r, and deletes keys divisible
  // by 5 instead of putting them.
  auto load = [](DB& db, int round) {
    return db.Update([round](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return Fail(b.error());
      for (int i = round; i < 3000; i += 1 + round * 3) {
        char k[16];
        std::snprintf(k, sizeof k, "%08d", i);
        if (round > 0 && i % 5 == 0) {
          if (auto s = (*b)->Delete(k); !s) return s;
          continue;
        }
        // Keys where i%701==0 get 9000 bytes, more than two 4096-byte pages.
        std::size_t len = i % 701 == 0 ? 9000 : 100;  // now and then a run of pages
        if (auto s = (*b)->Put(k, std::string(len, static_cast<char>('a' + round))); !s) return s;
      }
      return {};
    });
  };
  std::string whole = dir.File("whole.db");
  std::string early = dir.File("early.db");
  auto a = mustOpen(whole);
  auto b = mustOpen(early);
  ASSERT_TRUE(a && b);
  // StrictMode on b alone: its full check runs at step 4 of each commit, after the early writes.
  b->StrictMode = true;
  a->PageBufferLimit = SIZE_MAX;
  // b writes out its buffers whenever eight pages are waiting unwritten; a holds them all until
  // the end.
  b->PageBufferLimit = 8 * static_cast<std::size_t>(b->PageSize());
  Recorder rec;
  rec.attach(*b);
  for (int round = 0; round < 3; ++round) {
    rec.events.clear();
    ASSERT_TRUE(load(*a, round));
    ASSERT_TRUE(load(*b, round));
    // Page writes, the data sync, the meta page, its sync: nothing else, in that order.
    ASSERT_GE(rec.events.size(), 4u);
    EXPECT_GT(rec.events.size(), 10u) << "the pages went out in several writes";
    // Only the last three events may be sync, meta write, sync; the early writes in step 1 need no
    // sync of their own.
    std::size_t n = rec.events.size();
    EXPECT_EQ(rec.events[n - 1], "sync");
    EXPECT_EQ(rec.events[n - 2].rfind("write ", 0), 0u);
    EXPECT_EQ(rec.events[n - 3], "sync");
    for (std::size_t i = 0; i + 3 < n; ++i) EXPECT_NE(rec.events[i], "sync") << i;
  }
  // Writing early changes when pages reach the file, not where they go or what they hold.
  EXPECT_EQ(readFile(early), readFile(whole));
  EXPECT_TRUE(b->Check().empty());
  ASSERT_TRUE(b->Close());
  auto reopened = mustOpen(early);
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(reopened->View([](Tx& tx) -> Status {
    Bucket* bucket = tx.Bucket("b").value();
    // Key 1 is put in round 1 (start 1) with 'b' and skipped by round 2 (2, 9, 16...). Key 3 is
    // hit by neither round, so it keeps 'a'. Key 5 is round 1's second key and divisible by 5, so
    // it is deleted. 2804 = 4*701, so it keeps 9000 bytes from round 0.
    EXPECT_EQ(bucket->Get("00000001").value().value_or(""), std::string(100, 'b'));
    EXPECT_EQ(bucket->Get("00000003").value().value_or(""), std::string(100, 'a'));
    EXPECT_FALSE(bucket->Get("00000005").value()) << "deleted in the second round";
    EXPECT_EQ(bucket->Get("00002804").value().value_or("").size(), 9000u);
    return {};
  }));
}

// A write that fails after some pages went out early: the committed state stays, and the next
// commit goes through.
TEST(Commit, AFailedWriteAfterEarlyWritesKeepsTheCommittedState) {
  TempDir dir;
  std::string path = dir.File("a.db");
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  // Four pages, so the 'b' fill below writes out many batches during spill.
  db->PageBufferLimit = 4 * static_cast<std::size_t>(db->PageSize());
  auto fill = [&](char c) {
    return db->Update([c](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return Fail(b.error());
      for (int i = 0; i < 3000; ++i) {
        char k[16];
        std::snprintf(k, sizeof k, "%08d", i);
        if (auto s = (*b)->Put(k, std::string(100, c)); !s) return s;
      }
      return {};
    });
  };
  ASSERT_TRUE(fill('a'));
  auto write = db->ops.writevAt;
  int writes = 0;
  // The third vectored write fails, after two writes already reached the file at page ids no
  // committed state reaches.
  db->ops.writevAt = [&](std::span<const std::span<const std::byte>> d,
                         std::uint64_t off) -> Status {
    if (++writes == 3) return Fail("disk on fire");
    return write(d, off);
  };
  Status s = fill('b');
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk on fire");
  // No write follows the failed one.
  EXPECT_EQ(writes, 3) << "the failure stopped the commit";
  db->ops.writevAt = write;
  // The hook is restored; the 'a' state is still the current one.
  EXPECT_TRUE(db->Check().empty());
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.Bucket("b").value()->Get("00001234").value().value_or(""), std::string(100, 'a'));
    return {};
  }));
  // StrictMode makes the next commit check the free list that the rollback read again.
  db->StrictMode = true;
  ASSERT_TRUE(fill('c'));
  ASSERT_TRUE(db->Close());
  // Reopening checks the state the on-disk meta pages describe, not only the one in memory.
  auto reopened = mustOpen(path);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->Check().empty());
  ASSERT_TRUE(reopened->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.Bucket("b").value()->Get("00002999").value().value_or(""), std::string(100, 'c'));
    return {};
  }));
}

TEST(Commit, FailingFunctionWritesNothing) {
  TempDir dir;
  std::string path = dir.File("a.db");
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  auto before = readFile(path);
  Recorder rec;
  rec.attach(*db);
  Error boom("boom");
  // The function creates a bucket and then fails. Update returns boom as is, records no event at
  // all, and leaves the file identical.
  Status s = db->Update([&](Tx& tx) -> Status {
    auto b = tx.CreateBucket("x");
    if (!b) return Fail(b.error());
    return Fail(boom);
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), boom);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(readFile(path), before);
  // The writer lock was released and the free list restored.
  ASSERT_TRUE(
      db->Update([](Tx& tx) -> Status { return tx.CreateBucket("y").map([](Bucket*) {}); }));
  EXPECT_TRUE(db->Check().empty());
}

TEST(Commit, FailingPageWriteKeepsTheCommittedState) {
  TempDir dir;
  std::string path = dir.File("a.db");
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->Update([](Tx& tx) -> Status { return tx.CreateBucket("keep").map([](Bucket*) {}); }));
  // The first 8192 bytes are meta pages 0 and 1.
  auto metas = readFile(path);
  metas.resize(8192);
  auto write = db->ops.writevAt;
  // Every vectored write fails, so the commit fails without either meta page changing.
  db->ops.writevAt = [](std::span<const std::span<const std::byte>>, std::uint64_t) -> Status {
    return Fail("disk on fire");
  };
  Status s =
      db->Update([](Tx& tx) -> Status { return tx.CreateBucket("lost").map([](Bucket*) {}); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk on fire");
  auto now = readFile(path);
  now.resize(8192);
  EXPECT_EQ(now, metas);
  db->ops.writevAt = write;
  // "keep" is there and "lost" is not, and the next commit can allocate again.
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    EXPECT_TRUE(tx.Bucket("keep").value());
    EXPECT_FALSE(tx.Bucket("lost").value());
    return tx.CreateBucket("next").map([](Bucket*) {});
  }));
  EXPECT_TRUE(db->Check().empty());
}

TEST(Commit, FailedRemapRollsBackAndTheFileReopens) {
  TempDir dir;
  std::string path = dir.File("a.db");
  {
    auto db = mustOpen(path);
    ASSERT_TRUE(
        db->Update([](Tx& tx) -> Status { return (*tx.CreateBucket("b"))->Put("k", "v"); }));
    // A huge-page mapping of a regular file is refused: the next mmap call fails.
    db->MmapFlags = MAP_HUGETLB;
    // A 100000-byte value needs more than the current mapping, so the commit must remap, and that
    // mmap call fails.
    Status s = db->Update([](Tx& tx) -> Status {
      return tx.Bucket("b").value()->Put("big", std::string(100000, 'x'));
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind("mmap allocate error: ", 0), 0u) << s.error().message();
    // After the failed remap the DB refuses new transactions with a message naming reopen. Close
    // still succeeds.
    auto next = db->Begin(false);
    ASSERT_FALSE(next);
    EXPECT_NE(next.error().message().find("reopen"), std::string::npos);
    EXPECT_TRUE(db->Close());
  }
  // The reopened file has the last committed state: "k" is there and "big" is not.
  auto db = mustOpen(path);
  EXPECT_TRUE(db->Check().empty());
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_EQ(*tx.Bucket("b").value()->Get("k").value(), "v");
    EXPECT_FALSE(tx.Bucket("b").value()->Get("big").value());
    return {};
  }));
}

TEST(Bucket, OperationErrorsInOrder) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucket("b");
    EXPECT_TRUE(b);
    Bucket* bk = *b;
    EXPECT_TRUE(bk->CreateBucket("child"));
    EXPECT_TRUE(bk->Put("plain", "v"));
    struct Case {
      const char* what;
      Status got;
      Error want;
    };
    // Every case runs as the vector is built, in order, inside one write transaction. "child"
    // survives the failed Delete, since "create existing" still finds it.
    std::vector<Case> cases = {
        {"empty key", bk->Put("", "v"), ErrKeyRequired},
        {"long key", bk->Put(std::string(32769, 'k'), "v"), ErrKeyTooLarge},
        {"put over bucket", bk->Put("child", "v"), ErrIncompatibleValue},
        {"delete bucket entry", bk->Delete("child"), ErrIncompatibleValue},
        {"create over value", bk->CreateBucket("plain").map([](Bucket*) {}), ErrIncompatibleValue},
        {"create existing", bk->CreateBucket("child").map([](Bucket*) {}), ErrBucketExists},
        {"create empty name", bk->CreateBucket("").map([](Bucket*) {}), ErrBucketNameRequired},
        {"delete missing bucket", bk->DeleteBucket("nope"), ErrBucketNotFound},
        {"delete bucket of value", bk->DeleteBucket("plain"), ErrIncompatibleValue},
    };
    for (auto& c : cases) {
      EXPECT_FALSE(c.got) << c.what;
      if (!c.got) {
        EXPECT_EQ(c.got.error(), c.want) << c.what;
      }
    }
    // 32768 is accepted, so it is the longest key; 32769 was refused above.
    EXPECT_TRUE(bk->Put(std::string(32768, 'k'), "v"));
    EXPECT_TRUE(bk->Delete("missing"));
    // On an existing child it returns the same Bucket* that Child gives.
    auto again = bk->CreateBucketIfNotExists("child");
    EXPECT_TRUE(again);
    EXPECT_EQ(*again, bk->Child("child").value());
    // A missing key just below a child bucket is no error and changes nothing.
    EXPECT_TRUE(bk->Delete("chil"));
    return {};
  }));
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b").value();
    // Writes through a read transaction fail with ErrTxNotWritable.
    EXPECT_FALSE(b->Put("k", "v").has_value());
    EXPECT_EQ(b->Put("k", "v").error(), ErrTxNotWritable);
    EXPECT_EQ(tx.CreateBucket("z").error(), ErrTxNotWritable);
    return {};
  }));
  // This reader is never closed by hand. Its unique_ptr destroys it at the end of the test, which
  // rolls it back, so Check runs with it still open.
  auto reader = db->Begin(false);
  EXPECT_EQ((*reader)->Commit().error(), ErrTxNotWritable);
  EXPECT_TRUE(db->Check().empty());
}

TEST(Bucket, DeleteBucketReleasesEveryNestedPage) {
  TempDir dir;
  std::string path = dir.File("a.db");
  {
    auto db = mustOpen(path);
    db->StrictMode = true;
    // Three nested levels, each with 300 keys of 50-byte values, so each spans several pages.
    ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
      Bucket* a = *tx.CreateBucket("a");
      Bucket* n = *a->CreateBucket("nested");
      Bucket* deep = *n->CreateBucket("deep");
      for (int i = 0; i < 300; ++i) {
        std::string k = "key" + std::to_string(i);
        if (auto s = a->Put(k, std::string(50, 'a')); !s) return s;
        if (auto s = n->Put(k, std::string(50, 'n')); !s) return s;
        if (auto s = deep->Put(k, std::string(50, 'd')); !s) return s;
      }
      return (*tx.CreateBucket("other"))->Put("k", "v");
    }));
    std::size_t freeBefore = db->freelist().count();
    ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.DeleteBucket("a"); }));
    // More than ten ids freed: the deleted bucket's pages at every nested level join the free
    // list.
    EXPECT_GT(db->freelist().count(), freeBefore + 10);
    ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
      // Cursor.Delete removes the entry under the cursor.
      Cursor c = tx.Bucket("other").value()->Cursor();
      EXPECT_EQ(*c.First().key, "k");
      return c.Delete();
    }));
  }
  // The reopened file confirms both deletions on disk.
  auto db = mustOpen(path);
  EXPECT_TRUE(db->Check().empty());
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_FALSE(tx.Bucket("a").value());
    EXPECT_FALSE(tx.Bucket("other").value()->Get("k").value());
    return {};
  }));
}

TEST(Tx, ClosedAndManagedTransactions) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx);
  // b stays usable as a pointer after Rollback because the Tx object lives until tx goes out of
  // scope, but every call through it then fails with ErrTxClosed.
  Bucket* b = *(*tx)->CreateBucket("b");
  ASSERT_TRUE((*tx)->Rollback());
  EXPECT_EQ((*tx)->Rollback().error(), ErrTxClosed);
  EXPECT_EQ((*tx)->Commit().error(), ErrTxClosed);
  EXPECT_EQ(b->Put("k", "v").error(), ErrTxClosed);
  EXPECT_EQ(b->ForEach([](std::string_view, std::optional<std::string_view>) -> Status {
               return {};
             }).error(),
            ErrTxClosed);
  // A cursor used after its transaction ended finds nothing and says why, and stays so.
  Cursor c = b->Cursor();
  EXPECT_FALSE(c.First().key);
  EXPECT_FALSE(c.Seek("k").key);
  // Err reports a Damage error carrying the assertion message.
  ASSERT_FALSE(c.Err());
  EXPECT_EQ(c.Err().error(), Damaged("assertion failed: tx closed"));

  // Commit or Rollback inside a managed call is refused as damage, and the engine rolls the
  // transaction back itself.
  EXPECT_EQ(db->Update([](Tx& t) -> Status { return t.Commit(); }).error(),
            Damaged("assertion failed: managed tx commit not allowed"));
  EXPECT_EQ(db->View([](Tx& t) -> Status { return t.Rollback(); }).error(),
            Damaged("assertion failed: managed tx rollback not allowed"));
  // Both managed transactions were rolled back: the writer lock is free.
  ASSERT_TRUE(
      db->Update([](Tx& t) -> Status { return t.CreateBucket("after").map([](Bucket*) {}); }));
}

TEST(Tx, SequencesAndCommitHandlers) {
  TempDir dir;
  std::string path = dir.File("a.db");
  int ran = 0;
  {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
      Bucket* b = *tx.CreateBucket("b");
      // A new bucket's first NextSequence is 1.
      EXPECT_EQ(*b->NextSequence(), 1u);
      EXPECT_EQ(*b->NextSequence(), 2u);
      // The handler runs once, after Update's commit.
      tx.OnCommit([&] { ++ran; });
      return {};
    }));
    EXPECT_EQ(ran, 1);
    auto rolledBack = db->Begin(true);
    (*rolledBack)->OnCommit([&] { ++ran; });
    ASSERT_TRUE((*rolledBack)->Rollback());
    EXPECT_EQ(ran, 1);
    // An unchanged regular bucket gets its new sequence written too.
    ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
      Bucket* b = tx.Bucket("b").value();
      // 200 puts of 40-byte values give b a root page of its own (Root() is nonzero below). The
      // later SetSequence therefore changes a bucket whose tree it leaves alone.
      for (int i = 0; i < 200; ++i) {
        if (auto s = b->Put("key" + std::to_string(i), std::string(40, 'x')); !s) return s;
      }
      return {};
    }));
    ASSERT_TRUE(
        db->Update([](Tx& tx) -> Status { return tx.Bucket("b").value()->SetSequence(41); }));
  }
  auto db = mustOpen(path);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.Bucket("b").value()->Sequence(), 41u);
    EXPECT_NE(tx.Bucket("b").value()->Root(), 0u);
    return {};
  }));
  EXPECT_TRUE(db->Check().empty());
}

TEST(Tx, ReaderKeepsItsSnapshotAcrossCommits) {
  TempDir dir;
  // Room for every commit below: a remap would wait for the open reader.
  Options o;
  o.InitialMmapSize = 1 << 20;
  auto db = mustOpen(dir.File("a.db"), o);
  ASSERT_TRUE(db);
  db->StrictMode = true;
  ASSERT_TRUE(
      db->Update([](Tx& tx) -> Status { return (*tx.CreateBucket("b"))->Put("k", "old"); }));
  auto reader = db->Begin(false);
  ASSERT_TRUE(reader);
  // seen points into the reader's snapshot. Its pages become pending under txids above the
  // reader's, so they are not reused while the reader is open, and seen stays "old" through 20
  // commits.
  std::string_view seen = *(*reader)->Bucket("b").value()->Get("k").value();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(db->Update([i](Tx& tx) -> Status {
      return tx.Bucket("b").value()->Put("k", "new" + std::to_string(i));
    }));
  }
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(*(*reader)->Bucket("b").value()->Get("k").value(), "old");
  // Check runs on the reader's own snapshot, not the current state.
  EXPECT_TRUE((*reader)->Check().empty());
  ASSERT_TRUE((*reader)->Rollback());
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    // Once the reader is gone, the newest state shows the last value, new19.
    EXPECT_EQ(*tx.Bucket("b").value()->Get("k").value(), "new19");
    return {};
  }));
}

TEST(Tx, RemapWaitsForOpenReaders) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  // The open reader holds the mapping shared, so a remap has to wait for it.
  auto reader = db->Begin(false);
  ASSERT_TRUE(reader);
  std::atomic<bool> committed{false};
  std::thread writer([&] {
    Status s = db->Update([](Tx& tx) -> Status {
      // Far more than the 32 KiB mapping: allocation must remap.
      return (*tx.CreateBucket("big"))->Put("k", std::string(200000, 'x'));
    });
    EXPECT_TRUE(s);
    committed = true;
  });
  // A 200 ms sleep is the only ordering: the writer is expected to be blocked in its remap by
  // then.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(committed.load());
  // The reader still sees the fresh file's high-water mark of 4 pages.
  EXPECT_EQ((*reader)->Size(), 4 * 4096);
  // Releasing the reader lets the remap, and so the commit, go ahead.
  ASSERT_TRUE((*reader)->Rollback());
  writer.join();
  EXPECT_TRUE(committed.load());
  // The mapping has grown past the 200000-byte value.
  EXPECT_GT(db->mappedSize(), 200000u);
  EXPECT_TRUE(db->Check().empty());
}

TEST(Tx, ReadersRunBesideAWriter) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->Update([](Tx& tx) -> Status { return tx.CreateBucket("b").map([](Bucket*) {}); }));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    // Two threads run View in a loop until stop, beside the writer's commits.
    readers.emplace_back([&] {
      while (!stop) {
        Status s = db->View([&](Tx& tx) -> Status {
          // Every snapshot holds a gapless prefix n0..n(k-1).
          std::size_t n = 0;
          Status st = tx.Bucket("b").value()->ForEach(
              [&](std::string_view, std::optional<std::string_view>) -> Status {
                ++n;
                return {};
              });
          // Each commit adds exactly one key n<i>, so a snapshot counting n keys must hold n(n-1);
          // a missing key would mean a view mixing two states.
          if (n > 0 && !tx.Bucket("b").value()->Get("n" + std::to_string(n - 1)).value())
            return Fail("gap");
          return st;
        });
        EXPECT_TRUE(s);
        ++reads;
      }
    });
  }
  // 100 commits, each adding the next key.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(db->Update([i](Tx& tx) -> Status {
      return tx.Bucket("b").value()->Put("n" + std::to_string(i), std::string(100, 'v'));
    }));
  }
  stop = true;
  for (auto& t : readers) t.join();
  // At least one read ran while the commits went on.
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(db->Check().empty());
}

}  // namespace
}  // namespace tome
