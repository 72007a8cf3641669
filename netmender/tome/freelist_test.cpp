#include "netmender/tome/freelist.h"

#include <gtest/gtest.h>

#include <memory>

#include "netmender/tome/db.h"
#include "netmender/tome/errors.h"
#include "netmender/tome/test_util.h"

namespace tome {
namespace {

std::string failureOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ConsistencyFailure& e) {
    return e.what();
  }
  return "";
}

// A page buffer for the list image of `fl`, as commit sizes it.
std::vector<std::uint8_t> imageOf(const freelist& fl, std::size_t ps = 4096) {
  std::vector<std::uint8_t> buf((fl.size() / ps + 1) * ps, 0);
  fl.write(buf.data(), buf.size());
  return buf;
}

TEST(Freelist, AllocateIsFirstFitOverRuns) {
  freelist fl;
  fl.setIds({3, 5, 6, 7, 9});
  EXPECT_EQ(fl.allocate(3), 5u);
  EXPECT_EQ(fl.ids(), (std::vector<pgid>{3, 9}));
  EXPECT_FALSE(fl.freed(6));
  EXPECT_EQ(fl.allocate(1), 3u);
  EXPECT_EQ(fl.ids(), (std::vector<pgid>{9}));

  // Runs taken from the front leave the rest for the count, a release and the page image.
  freelist front;
  front.setIds({3, 4, 5, 8});
  EXPECT_EQ(front.allocate(2), 3u);
  EXPECT_EQ(front.allocate(1), 5u);
  EXPECT_EQ(front.free_count(), 1u);
  EXPECT_FALSE(front.freed(3));
  front.free(9, 4, 0);
  front.release(9);
  EXPECT_EQ(front.ids(), (std::vector<pgid>{4, 8}));
  auto image = imageOf(front);
  EXPECT_EQ(freelist::stored(PageRef{image.data(), image.size(), false}),
            (std::vector<pgid>{4, 8}));

  freelist gaps;
  gaps.setIds({3, 5, 7});
  EXPECT_EQ(gaps.allocate(2), 0u);
  EXPECT_EQ(gaps.ids().size(), 3u);

  freelist bad;
  bad.setIds({1, 2});
  EXPECT_EQ(failureOf([&] { bad.allocate(1); }), "invalid page allocation: 1");
}

TEST(Freelist, FreeRunsAndDoubleFrees) {
  freelist fl;
  fl.free(5, 10, 2);
  EXPECT_EQ(fl.pending().at(5), (std::vector<pgid>{10, 11, 12}));
  EXPECT_EQ(failureOf([&] { fl.free(5, 11, 0); }), "page 11 already freed");
  EXPECT_EQ(failureOf([&] { fl.free(5, 1, 0); }), "cannot free page 0 or 1: 1");
  EXPECT_EQ(fl.count(), 3u);
}

TEST(Freelist, ReleaseMovesOnlyOldEnoughPendingLists) {
  freelist fl;
  fl.setIds({20});
  fl.free(5, 8, 0);
  fl.free(6, 4, 0);
  fl.free(7, 12, 0);
  fl.release(6);
  EXPECT_EQ(fl.ids(), (std::vector<pgid>{4, 8, 20}));
  EXPECT_EQ(fl.pending().size(), 1u);
  EXPECT_TRUE(fl.freed(12));
  EXPECT_TRUE(fl.freed(4));
}

TEST(Freelist, RollbackAndReloadRestoreTheCommittedList) {
  freelist fl;
  fl.setIds({3, 4, 5});
  auto committed = imageOf(fl);
  EXPECT_EQ(fl.allocate(2), 3u);
  fl.free(9, 7, 0);
  fl.rollback(9);
  EXPECT_FALSE(fl.freed(7));
  fl.reload(PageRef{committed.data(), committed.size(), false}, 100);
  EXPECT_EQ(fl.ids(), (std::vector<pgid>{3, 4, 5}));

  // Ids that are pending under an older transaction stay out of the free ids.
  freelist withPending;
  withPending.free(2, 4, 0);
  withPending.reload(PageRef{committed.data(), committed.size(), false}, 100);
  EXPECT_EQ(withPending.ids(), (std::vector<pgid>{3, 5}));
  EXPECT_TRUE(withPending.freed(4));
}

TEST(Freelist, PageImageShortAndLongForm) {
  freelist empty;
  auto e = imageOf(empty);
  EXPECT_EQ(load16(e.data() + 8), freelistPageFlag);
  EXPECT_EQ(load16(e.data() + 10), 0);
  EXPECT_EQ(empty.size(), 16u);

  freelist small;
  small.setIds({9, 12});
  small.free(3, 4, 0);
  auto s = imageOf(small);
  EXPECT_EQ(load16(s.data() + 10), 3);
  EXPECT_EQ(load64(s.data() + 16), 4u);
  EXPECT_EQ(load64(s.data() + 24), 9u);
  EXPECT_EQ(load64(s.data() + 32), 12u);

  freelist big;
  std::vector<pgid> ids;
  for (pgid i = 0; i < 70000; ++i) ids.push_back(100 + 2 * i);
  big.setIds(ids);
  EXPECT_EQ(big.size(), 16u + 8u * 70001u);
  auto b = imageOf(big);
  EXPECT_EQ(b.size(), (big.size() / 4096 + 1) * 4096);
  EXPECT_EQ(load16(b.data() + 10), 0xFFFF);
  EXPECT_EQ(load64(b.data() + 16), 70000u);
  EXPECT_EQ(load64(b.data() + 24), 100u);
  freelist back;
  back.read(PageRef{b.data(), b.size(), false}, 200000);
  EXPECT_EQ(back.ids(), ids);

  // 65,534 ids is the largest count the header's field holds itself; 65,535 is the first that
  // goes into the first slot, with the ids after it. Both read back whole.
  for (const pgid n : {pgid{0xFFFE}, pgid{0xFFFF}}) {
    SCOPED_TRACE(n);
    freelist edge;
    std::vector<pgid> edgeIds;
    for (pgid i = 0; i < n; ++i) edgeIds.push_back(10 + i);
    edge.setIds(edgeIds);
    auto image = imageOf(edge);
    const bool inSlot = n == 0xFFFF;
    EXPECT_EQ(load16(image.data() + 10), inSlot ? 0xFFFF : n);
    if (inSlot) {
      EXPECT_EQ(load64(image.data() + 16), n);
    }
    EXPECT_EQ(load64(image.data() + (inSlot ? 24 : 16)), 10u);
    EXPECT_EQ(load64(image.data() + (inSlot ? 24 : 16) + 8 * (n - 1)), 10 + n - 1);
    freelist read;
    read.read(PageRef{image.data(), image.size(), false}, 10 + n);
    EXPECT_EQ(read.ids(), edgeIds);
  }

  // A count that reaches past the page is a damaged page, not a read outside it.
  store64(b.data() + 16, 1u << 30);
  EXPECT_EQ(failureOf([&] {
              back.read(PageRef{b.data(), b.size(), false}, 200000);
            }).rfind("page ", 0),
            0u);
}

// A damaged list is refused as a whole before anything is allocated from it: a page listed twice
// would be handed out twice, a meta page or one past the high-water mark overwritten.
TEST(Freelist, ReadRefusesADamagedList) {
  struct Case {
    const char* name;
    std::vector<pgid> ids;
    std::uint16_t flags;
    const char* want;  // "" for a list that reads
  };
  const Case cases[] = {
      {"ascending", {2, 3, 9}, freelistPageFlag, ""},
      {"empty", {}, freelistPageFlag, ""},
      {"listed twice",
       {2, 2, 3},
       freelistPageFlag,
       "page 5: invalid free list: page 2 listed twice"},
      {"out of order", {3, 2}, freelistPageFlag, "page 5: invalid free list: page 2 out of order"},
      {"meta page", {1, 3}, freelistPageFlag, "page 5: invalid free list: lists meta page 1"},
      {"at the high-water mark",
       {3, 10},
       freelistPageFlag,
       "page 5: invalid free list: page 10 at or above the high-water mark 10"},
      {"not a free-list page",
       {3},
       leafPageFlag,
       "page 5: invalid free list: not a free-list page (flags 2)"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> page(4096, 0);
    setPageHeader(page.data(), 5, c.flags, static_cast<std::uint16_t>(c.ids.size()), 0);
    for (std::size_t i = 0; i < c.ids.size(); ++i) store64(page.data() + 16 + 8 * i, c.ids[i]);
    freelist fl;
    fl.setIds({7});
    EXPECT_EQ(failureOf([&] {
                fl.read(PageRef{page.data(), page.size(), false}, 10);
              }),
              c.want)
        << c.name;
    // A refused list leaves the one in memory as it was.
    EXPECT_EQ(fl.ids(), *c.want ? std::vector<pgid>{7} : c.ids) << c.name;
  }
}

TEST(Freelist, MergeNeedsRoomForBoth) {
  std::vector<pgid> dst(2);
  EXPECT_EQ(failureOf([&] {
              mergepgids(dst.data(), dst.size(), {1, 2}, {3});
            }),
            "mergepgids bad len 2 < 2 + 1");
}

TEST(Freelist, WriterReleasesOnlyWhatNoReaderCanSee) {
  testutil::TempDir dir;
  Options o;
  o.InitialMmapSize = 1 << 20;
  auto db = testutil::mustOpen(dir.File("a.db"), o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->Update([](Tx& tx) -> Status { return tx.CreateBucket("b").map([](Bucket*) {}); }));
  while (db->CurrentMeta().value().txid < 7) {
    ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.Bucket("b").value()->Put("k", "v"); }));
  }
  auto reader = db->Begin(false);
  ASSERT_EQ((*reader)->ID(), 7u);
  ASSERT_TRUE(
      db->Update([](Tx& tx) -> Status { return tx.Bucket("b").value()->Put("k", "w"); }));  // tx 8
  auto writer = db->Begin(true);  // tx 9 releases pending lists of 6 and below only
  ASSERT_TRUE(writer);
  EXPECT_EQ(db->freelist().pending().count(6), 0u);
  EXPECT_EQ(db->freelist().pending().count(7), 1u);
  EXPECT_EQ(db->freelist().pending().count(8), 1u);
  ASSERT_TRUE((*writer)->Rollback());
  ASSERT_TRUE((*reader)->Rollback());
  auto next = db->Begin(true);
  EXPECT_TRUE(db->freelist().pending().empty());
}

}  // namespace
}  // namespace tome
