/*
 * Runs whole transactions through DB and checks the page layout that splitting, spilling, inlining
 * and rebalancing leave behind. The helpers fill bucket "b" in one commit and then read pages back
 * in a read transaction: leafCounts walks every page of the bucket, while pageOf and rootPage
 * fetch single pages. Most tests end with db->Check() returning no problems, so each layout is
 * also a consistent tree. The last test wraps the write hooks in db->ops to count what a commit
 * writes.
 */
#include "netmender/tome/node.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "netmender/tome/db.h"
#include "netmender/tome/test_util.h"

namespace tome {
namespace {

using testutil::mustOpen;
using testutil::TempDir;

// Zero-pads to seven digits so every key is 10 bytes and byte order matches numeric order: 5 gives
// "key0000005", which sorts before 12's "key0000012".
std::string key10(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "key%07d", i);
  return buf;
}

// Fills bucket "b" with `n` entries of 10-byte keys and `vsize`-byte values in one commit.
void fill(DB& db, int n, std::size_t vsize, double fillPercent = 0.5) {
  // ASSERT_TRUE inside a void helper returns only from fill, so after a failed commit the calling
  // test keeps running with fewer entries.
  ASSERT_TRUE(db.Update([&](Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return Fail(b.error());
    (*b)->FillPercent = fillPercent;
    for (int i = 0; i < n; ++i) {
      if (auto s = (*b)->Put(key10(i), std::string(vsize, 'v')); !s) return s;
    }
    return {};
  }));
}

// Element counts of the leaves under bucket "b", in key order.
std::vector<int> leafCounts(DB& db) {
  std::vector<int> counts;
  EXPECT_TRUE(db.View([&](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b").value();
    // Only leaf pages are counted and branch pages are skipped, so a bucket held in a single leaf
    // yields a vector of one count.
    b->forEachPageNode([&](pgid, const PageRef& p, node*, int) {
      if (p.isLeaf()) counts.push_back(p.count());
    });
    return {};
  }));
  return counts;
}

// The page at id as the read transaction `tx` sees it.
PageRef pageOf(Tx& tx, pgid id) {
  // value() throws when the page cannot be read, and that fails the test.
  return tx.DB()->pageAt(id, tx.meta().pgid).value();
}

PageRef rootPage(Tx& tx) {
  return pageOf(tx, tx.Bucket("b").value()->Root());
}

TEST(Spill, FiveEntriesOfOverAKilobyteSplitTwoAndThree) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  fill(*db, 5, 1000);
  // Five entries of about 1 KB each do not stay in one page: the split puts two in the first leaf
  // and three in the second.
  EXPECT_EQ(leafCounts(*db), (std::vector<int>{2, 3}));
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    PageRef root = rootPage(tx);
    EXPECT_TRUE(root.isBranch());
    EXPECT_EQ(root.count(), 2);
    // A branch's keys are the first keys of its children, so key10(0) and key10(2) mark where the
    // 2-entry leaf and the 3-entry leaf start.
    EXPECT_EQ(root.branchKey(0), key10(0));
    EXPECT_EQ(root.branchKey(1), key10(2));
    return {};
  }));
  EXPECT_TRUE(db->Check().empty());
}

// One transaction's node grows far past a page before the commit splits it. Keys past the last
// one are appended; a key equal to the last replaces it, and keys before it go in their place.
TEST(Put, ALargeNodeKeepsKeyOrderForAppendsUpdatesAndInserts) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return Fail(b.error());
    for (int i = 0; i < 400; i += 2) {
      if (auto s = (*b)->Put(key10(i), "even"); !s) return s;
    }
    // In order, these replace the last key, insert just before it, insert near the front, replace
    // key 0 and insert in the middle; keys 398 and 0 are updates and do not add to the count.
    for (const auto& [key, value] :
         {std::pair{key10(398), "last again"}, std::pair{key10(397), "before the last"},
          std::pair{key10(1), "second"}, std::pair{key10(0), "first"},
          std::pair{key10(201), "middle"}}) {
      if (auto s = (*b)->Put(key, value); !s) return s;
    }
    return {};
  }));
  std::vector<std::string> keys;
  ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b").value();
    tome::Cursor c = b->Cursor();
    for (KeyValue kv = c.First(); kv.key; kv = c.Next()) keys.emplace_back(*kv.key);
    EXPECT_EQ(b->Get(key10(398)).value(), "last again");
    EXPECT_EQ(b->Get(key10(397)).value(), "before the last");
    EXPECT_EQ(b->Get(key10(0)).value(), "first");
    EXPECT_EQ(b->Get(key10(1)).value(), "second");
    EXPECT_EQ(b->Get(key10(201)).value(), "middle");
    EXPECT_EQ(b->Get(key10(200)).value(), "even");
    return {};
  }));
  ASSERT_EQ(keys.size(), 203u);  // 200 even keys, and 1, 201 and 397
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // On sorted keys, adjacent_find finds any duplicate, which an update inserted beside the old key
  // instead of replacing it would leave.
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  EXPECT_TRUE(db->Check().empty());
}

TEST(Spill, SmallNodesAreNotSplitButWrittenAsARun) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  // Four 2000-byte values exceed one page, yet the root stays a single leaf holding all four on a
  // run of two pages (overflow 1).
  fill(*db, 4, 2000);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    PageRef root = rootPage(tx);
    EXPECT_TRUE(root.isLeaf());
    EXPECT_EQ(root.count(), 4);
    EXPECT_EQ(root.overflow(), 1u);
    EXPECT_EQ(*tx.Bucket("b").value()->Get(key10(3)).value(), std::string(2000, 'v'));
    return {};
  }));
  EXPECT_TRUE(db->Check().empty());

  // Four entries of exactly one page in total (16 + 4 * (16 + 10 + 1010) = 4160 > 4096 would
  // split if it could; 4 * 1020 + 16 = 4096 exactly also stays whole on a run of 2 pages).
  TempDir dir2;
  auto db2 = mustOpen(dir2.File("b.db"));
  // A value size of 994 makes each entry 16 + 10 + 994 = 1020 bytes.
  fill(*db2, 4, 1020 - 16 - 10);
  ASSERT_TRUE(db2->View([](Tx& tx) -> Status {
    PageRef root = rootPage(tx);
    EXPECT_EQ(root.count(), 4);
    EXPECT_EQ(root.overflow(), 1u);
    return {};
  }));
}

TEST(Spill, FillPercentIsClamped) {
  auto layout = [](double fp) {
    TempDir dir;
    auto db = mustOpen(dir.File("a.db"));
    fill(*db, 200, 100, fp);
    EXPECT_TRUE(db->Check().empty());
    return leafCounts(*db);
  };
  // A fill percent below 0.1 lays out like 0.1, and one above 1.0 like 1.0, while the two bounds
  // differ from each other, so the setting is clamped rather than ignored.
  EXPECT_EQ(layout(0.05), layout(0.1));
  EXPECT_EQ(layout(1.5), layout(1.0));
  EXPECT_NE(layout(0.1), layout(1.0));
}

TEST(Inline, SmallBucketsLiveInTheirParentsLeaf) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  db->StrictMode = true;
  auto put = [&](int from, int to, std::size_t vsize) {
    ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
      Bucket* b = *tx.CreateBucketIfNotExists("b");
      for (int i = from; i < to; ++i) {
        char k[16];
        // Keys such as "k0000" are 5 bytes and the values are 5 bytes, so each entry counts 16 + 5
        // + 5 = 26 bytes in the inline size below.
        std::snprintf(k, sizeof k, "k%04d", i);
        if (auto s = b->Put(k, std::string(vsize, 'v')); !s) return s;
      }
      return {};
    }));
  };
  auto inlineValueSize = [&]() {
    std::size_t n = 0;
    EXPECT_TRUE(db->View([&](Tx& tx) -> Status {
      // An inline bucket has no page of its own: its image is the value stored under key "b" in
      // the top-level root leaf, so the size read here is the size of that image.
      PageRef top = pageOf(tx, tx.Root()->Root());
      for (std::size_t i = 0; i < top.count(); ++i) {
        if (top.leafKey(i) == "b") n = top.leafEntry(i).value.size();
      }
      return {};
    }));
    return n;
  };
  put(0, 10, 5);
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    // A root of 0 marks the bucket as inline.
    EXPECT_EQ(tx.Bucket("b").value()->Root(), 0u);
    return {};
  }));
  // Ten entries of 26 bytes plus two 16-byte headers.
  EXPECT_EQ(inlineValueSize(), 16u + 16u + 10u * 26u);

  put(10, 40, 5);  // 16 + 40 * 26 = 1056 > 1024: a page of its own
  pgid own = 0;
  ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
    own = tx.Bucket("b").value()->Root();
    EXPECT_NE(own, 0u);
    EXPECT_TRUE(pageOf(tx, own).isLeaf());
    return {};
  }));

  // Deleting 30 of the 40 entries shrinks the bucket back under the inline limit, so this commit
  // folds it into its parent again.
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b").value();
    for (int i = 10; i < 40; ++i) {
      char k[16];
      std::snprintf(k, sizeof k, "k%04d", i);
      if (auto s = b->Delete(k); !s) return s;
    }
    return {};
  }));
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.Bucket("b").value()->Root(), 0u);
    EXPECT_EQ(*tx.Bucket("b").value()->Get("k0009").value(), "vvvvv");
    return {};
  }));
  EXPECT_EQ(inlineValueSize(), 16u + 16u + 10u * 26u);
  // Its page went back to the free list.
  bool listed = false;
  // The freed page may still be pending under the transaction that freed it, or already released,
  // so both lists are searched.
  for (auto& [tx, ids] : db->freelist().pending()) {
    for (pgid id : ids) listed = listed || id == own;
  }
  for (pgid id : db->freelist().ids()) listed = listed || id == own;
  EXPECT_TRUE(listed);
}

TEST(Inline, ABucketHoldingABucketIsNeverInline) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucket("b");
    // map discards the Bucket*, so the lambda returns a plain Status that still carries any error.
    return (*b)->CreateBucket("c").map([](Bucket*) {});
  }));
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    // b holds a child bucket, which keeps b on its own page even though it is tiny, while c holds
    // nothing and stays inline.
    EXPECT_NE(tx.Bucket("b").value()->Root(), 0u);
    EXPECT_EQ(tx.Bucket("b").value()->Child("c").value()->Root(), 0u);
    return {};
  }));
  EXPECT_TRUE(db->Check().empty());
}

TEST(Rebalance, EmptiedLeafLeavesAndRootCollapses) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  db->StrictMode = true;
  fill(*db, 5, 1000);
  ASSERT_EQ(leafCounts(*db), (std::vector<int>{2, 3}));
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b").value();
    // Deleting key2 to key4 empties the right leaf, and the root, left with one child, is replaced
    // by that leaf.
    for (int i = 2; i < 5; ++i) {
      if (auto s = b->Delete(key10(i)); !s) return s;
    }
    return {};
  }));
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    PageRef root = rootPage(tx);
    EXPECT_TRUE(root.isLeaf());
    EXPECT_EQ(root.count(), 2);
    return {};
  }));
  EXPECT_TRUE(db->Check().empty());
}

TEST(Rebalance, DeletingEverythingLeavesAnEmptyRootLeaf) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  db->StrictMode = true;
  fill(*db, 300, 100);
  ASSERT_GT(leafCounts(*db).size(), 3u);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b").value();
    for (int i = 0; i < 300; ++i) {
      if (auto s = b->Delete(key10(i)); !s) return s;
    }
    return {};
  }));
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_FALSE(tx.Bucket("b").value()->Cursor().First().key);
    return {};
  }));
  // Deleting everything leaves one leaf with no entries rather than no page at all.
  EXPECT_EQ(leafCounts(*db), (std::vector<int>{0}));
}

TEST(Spill, AnOpenedButUnchangedBucketIsNotRewritten) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  fill(*db, 50, 100);
  int writes = 0;
  // The original hooks are copied so the wrappers can forward to them.
  auto write = db->ops.writeAt;
  auto writev = db->ops.writevAt;
  db->ops.writeAt = [&](std::span<const std::byte> d, std::uint64_t off) {
    ++writes;
    return write(d, off);
  };
  db->ops.writevAt = [&](std::span<const std::span<const std::byte>> d, std::uint64_t off) {
    // A vectored write counts once per buffer, so the total compares with single writes.
    writes += static_cast<int>(d.size());
    return writev(d, off);
  };
  // This read inside Update opens bucket b without changing it.
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    EXPECT_TRUE(tx.Bucket("b").value()->Get(key10(3)).value());
    return {};
  }));
  EXPECT_EQ(writes, 2);  // the free list and the meta
}

}  // namespace
}  // namespace tome
