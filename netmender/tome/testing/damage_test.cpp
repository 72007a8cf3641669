// A damaged file is never made worse: a free list that would hand out a page twice or overwrite a
// page in use, buckets that nest into themselves or too deeply, and trees whose leaves are not
// all on one level each end the write transaction with a ConsistencyFailure before anything is
// written, and the file stays byte for byte as it was. Reading what can still be read goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "netmender/tome/db.h"
#include "netmender/tome/testing/scatter_writer.h"
#include "netmender/tome/testing/temp_dir.h"

namespace tome::testing {
namespace {

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Runs `change` in one write transaction on the file; returns the ConsistencyFailure's text, or
// "" when there was none.
std::string WriteFailure(const std::string& path, const std::function<Status(Tx&)>& change) {
  auto db = Open(path, 0644);
  if (!db) return "open: " + db.error().message();
  try {
    Status s = (*db)->Update(change);
    if (!s) return "error: " + s.error().message();
  } catch (const ConsistencyFailure& e) {
    return e.what();
  }
  return "";
}

Status PutInto(Tx& tx, const std::string& bucket) {
  tome::Bucket* b = tx.Bucket(bucket);
  if (b == nullptr) return Fail("no bucket " + bucket);
  return b->Put("k5", std::string(300, 'n'));
}

// A store the engine wrote itself: bucket "b" with ten 300-byte values on a page of its own.
struct SmallStore {
  std::string path;
  pgid freelistPage = 0, rootPage = 0, bucketPage = 0, highWater = 0;
  std::vector<pgid> freeIds;
  std::vector<uint8_t> bytes;

  explicit SmallStore(const std::string& file) : path(file) {
    auto db = Open(path, 0644);
    EXPECT_TRUE(db);
    EXPECT_TRUE((*db)->Update([](Tx& tx) -> Status {
      auto b = tx.CreateBucket("b");
      if (!b) return Fail(b.error());
      for (int i = 0; i < 10; ++i) {
        if (auto s = (*b)->Put("k" + std::to_string(i), std::string(300, 'v')); !s) return s;
      }
      return {};
    }));
    // A second commit frees the first one's pages, so the list holds a few ids.
    EXPECT_TRUE((*db)->Update([](Tx& tx) { return tx.Bucket("b")->Put("k0", "w"); }));
    EXPECT_TRUE((*db)->Close());
    // Opened again, the list holds every id stored on its page (none pending).
    db = Open(path, 0644);
    EXPECT_TRUE(db);
    Meta m = (*db)->meta();
    freelistPage = m.freelist;
    rootPage = m.root.root;
    highWater = m.pgid;
    freeIds = (*db)->freelist().ids();
    (void)(*db)->View([this](Tx& tx) -> Status {
      bucketPage = tx.Bucket("b")->Root();
      return {};
    });
    EXPECT_TRUE((*db)->Close());
    bytes = ReadBytes(path);
  }

  // The file with its free-list page holding `ids` (flags `flags`).
  std::vector<uint8_t> WithFreeList(const std::vector<pgid>& ids,
                                    uint16_t flags = kFreelistFlag) const {
    std::vector<uint8_t> out = bytes;
    size_t at = freelistPage * 4096;
    PutU16(out, at + 8, flags);
    PutU16(out, at + 10, static_cast<uint16_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) PutU64(out, at + 16 + 8 * i, ids[i]);
    return out;
  }
};

TEST(DamagedFreeList, RefusedBeforeAnythingIsWritten) {
  TempDir dir;
  SmallStore store(dir.File("s.db"));
  ASSERT_GE(store.freeIds.size(), 2u);
  ASSERT_NE(store.bucketPage, 0u);
  pgid a = store.freeIds[0], b = store.freeIds[1];
  auto with = [](std::vector<pgid> ids, pgid extra) {
    ids.insert(std::lower_bound(ids.begin(), ids.end(), extra), extra);
    return ids;
  };
  const std::string fl = "page " + std::to_string(store.freelistPage) + ": invalid free list: ";
  struct Case {
    std::string name;
    std::vector<uint8_t> file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a page listed twice (2 3 made 2 2 3)", store.WithFreeList({a, a, b}),
       fl + "page " + std::to_string(a) + " listed twice"},
      {"ids out of order", store.WithFreeList({b, a}),
       fl + "page " + std::to_string(a) + " out of order"},
      {"a meta page", store.WithFreeList({1, a}), fl + "lists meta page 1"},
      {"a page at the high-water mark", store.WithFreeList({a, store.highWater}),
       fl + "page " + std::to_string(store.highWater) + " at or above the high-water mark " +
           std::to_string(store.highWater)},
      {"a page without the free-list flag", store.WithFreeList(store.freeIds, kLeafFlag),
       fl + "not a free-list page (flags 2)"},
      {"its own page", store.WithFreeList(with(store.freeIds, store.freelistPage)),
       fl + "lists its own page " + std::to_string(store.freelistPage)},
      {"the root page", store.WithFreeList(with(store.freeIds, store.rootPage)),
       fl + "lists the root page " + std::to_string(store.rootPage)},
      // A page the tree still uses: found when the transaction reads it to change it.
      {"a page in use", store.WithFreeList(with(store.freeIds, store.bucketPage)),
       "page " + std::to_string(store.bucketPage) + ": in use by the tree but listed as free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(store.path, c.file);
    EXPECT_EQ(WriteFailure(store.path, [](Tx& tx) { return PutInto(tx, "b"); }), c.want);
    EXPECT_TRUE(ReadBytes(store.path) == c.file) << "the file was changed";

    // The records can still be read, and the full check names the damage.
    auto db = Open(store.path, 0644);
    ASSERT_TRUE(db);
    std::string value;
    ASSERT_TRUE((*db)->View([&](Tx& tx) -> Status {
      value = std::string(tx.Bucket("b")->Get("k3").value_or("<absent>"));
      return {};
    }));
    EXPECT_EQ(value, std::string(300, 'v'));
    EXPECT_FALSE((*db)->Check().empty());
  }
}

// The same store without damage takes the change and stays consistent.
TEST(DamagedFreeList, AnUndamagedListStillWorks) {
  TempDir dir;
  SmallStore store(dir.File("s.db"));
  EXPECT_EQ(WriteFailure(store.path, [](Tx& tx) { return PutInto(tx, "b"); }), "");
  auto db = Open(store.path, 0644);
  ASSERT_TRUE(db);
  EXPECT_TRUE((*db)->Check().empty());
}

// The reproducers found by fuzzing, and files made to show one fault each.
std::string TestData(const std::string& name) {
  return std::string(TOME_TESTDATA) + "/" + name;
}

// The change the fuzzer made on each of the first four top-level buckets: the first key deleted,
// values put, a bucket created, the sequence raised and the first nested bucket deleted.
Status ChangeLikeFuzz(Tx& tx) {
  std::vector<std::string> names;
  tome::Cursor top = tx.Cursor();
  for (KeyValue kv = top.First(); kv.key && names.size() < 4; kv = top.Next())
    names.emplace_back(*kv.key);
  for (const std::string& name : names) {
    tome::Bucket* b = tx.Bucket(name);
    if (b == nullptr) continue;
    tome::Cursor c = b->Cursor();
    KeyValue first = c.First();
    if (first.key && first.value) (void)b->Delete(std::string(*first.key));
    (void)b->Put("fuzz-key", std::string(100, 'v'));
    (void)b->Put("fuzz-big", std::string(5000, 'w'));
    if (auto nb = b->CreateBucketIfNotExists("fuzz-bucket")) (void)(*nb)->Put("k", "v");
    (void)b->NextSequence();
    for (KeyValue kv = c.First(); kv.key; kv = c.Next()) {
      if (!kv.value && *kv.key != "fuzz-bucket") {
        (void)b->DeleteBucket(std::string(*kv.key));
        break;
      }
    }
  }
  return {};
}

TEST(DamagedTree, EveryWriteEndsCleanlyAndChangesNothing) {
  struct Case {
    std::string name;
    std::function<std::vector<uint8_t>(const TempDir&)> file;
    std::function<Status(Tx&)> change;
    std::string want;
  };
  auto fromData = [](const std::string& name) {
    return [name](const TempDir&) { return ReadBytes(TestData(name)); };
  };
  // Bucket "b" holds "c", whose root page is then patched to the root of the top level.
  auto selfNested = [](const TempDir&) {
    Bucket top;
    top.Child("b").Child("c").Put("k", "v");
    Image image = Build(top, {.scatter = false});
    std::vector<uint8_t> bytes = image.Flatten();
    const std::string name = "c";
    for (size_t at = 0; at + name.size() + 16 <= bytes.size(); ++at) {
      if (std::equal(name.begin(), name.end(), bytes.begin() + static_cast<long>(at)) &&
          GetU64(bytes, at + 1) != 0 && GetU64(bytes, at + 1) < image.highWater &&
          GetU16(bytes, (at / image.pageSize) * image.pageSize + 8) == kLeafFlag) {
        PutU64(bytes, at + 1, image.rootPage);
        break;
      }
    }
    return bytes;
  };
  // 300 buckets, each nested in the one before.
  auto deep = [](const TempDir&) {
    Bucket top;
    Bucket* b = &top.Child("n");
    for (int i = 0; i < 300; ++i) b = &b->Child("n");
    b->Put("k", "v");
    return Build(top, {.scatter = false}).Flatten();
  };
  // Bucket "b" of eight keys a to h on leaves of two entries under branches of two children
  // (three levels), with one fault put into its branch pages.
  enum Fault { kChildTwice, kLeafInTwoBranches, kKeyBelowChild };
  auto damagedBranches = [](Fault fault) {
    return [fault](const TempDir& dir) {
      Bucket top;
      Bucket& b = top.Child("b");
      for (char c = 'a'; c < 'i'; ++c) b.Put(std::string(1, c), "v");
      Image image = Build(top, {.leafFanout = 2, .branchFanout = 2, .scatter = false});
      std::vector<uint8_t> bytes = image.Flatten();
      // Find b's root through the engine's read path, then its branch children.
      std::string path = dir.File("probe.db");
      WriteBytes(path, bytes);
      pgid root = 0;
      {
        auto db = Open(path, 0644);
        EXPECT_TRUE(db);
        (void)(*db)->View([&](Tx& tx) -> Status {
          root = tx.Bucket("b")->Root();
          return {};
        });
      }
      auto element = [](pgid page, pgid i) { return page * 4096 + 16 + 16 * i; };
      auto child = [&](pgid page, pgid i) { return GetU64(bytes, element(page, i) + 8); };
      switch (fault) {
        case kChildTwice:  // the root names its first child twice
          PutU64(bytes, element(root, 1) + 8, child(root, 0));
          break;
        case kLeafInTwoBranches:  // the second branch names the first branch's first leaf
          PutU64(bytes, element(child(root, 1), 0) + 8, child(child(root, 0), 0));
          break;
        case kKeyBelowChild:  // the root lists its second child under "d", not its first key "e"
          bytes[element(root, 1) + GetU32(bytes, element(root, 1))] = 'd';
          break;
      }
      return bytes;
    };
  };
  auto putAcross = [](Tx& tx) -> Status {
    for (const char* k : {"a", "f"}) {
      if (auto s = tx.Bucket("b")->Put(k, "w"); !s) return s;
    }
    return {};
  };
  const std::vector<Case> cases = {
      {"a branch that names one child twice", damagedBranches(kChildTwice), putAcross,
       "names page"},
      {"two branches that name one leaf", damagedBranches(kLeafInTwoBranches), putAcross,
       "multiple references"},
      // Spill would have added a second element for the child instead of replacing the first.
      {"a branch key that is not its child's first key", damagedBranches(kKeyBelowChild), putAcross,
       "its first key differs from its parent's key for it"},
      {"nested buckets that lead back into themselves", fromData("nested-bucket-cycle.tome"),
       ChangeLikeFuzz, "page 10: its first key differs from its parent's key for it"},
      {"a bucket whose root is the top level's root", selfNested,
       [](Tx& tx) { return tx.DeleteBucket("b"); }, "bucket nests into itself"},
      {"buckets nested deeper than any tree", deep, [](Tx& tx) { return tx.DeleteBucket("n"); },
       "bucket nested deeper than 256 levels"},
      // Found by fuzzing: spilling this tree read keys through a stale view past the end of the
      // file. Page 10 names page 0 in its header.
      {"a page whose header names another page", fromData("spill-past-end.tome"), ChangeLikeFuzz,
       "page 10: its header names page 0"},
      // The same file with page 10's header mended: an empty leaf beside a branch.
      {"a leaf and a branch as siblings", fromData("mixed-level-siblings.tome"), ChangeLikeFuzz,
       "page 4: cannot merge a branch into a leaf: the tree's levels are damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("d.db");
    std::vector<uint8_t> bytes = c.file(dir);
    ASSERT_FALSE(bytes.empty());
    WriteBytes(path, bytes);
    std::string failure = WriteFailure(path, c.change);
    EXPECT_NE(failure.find(c.want), std::string::npos) << failure;
    EXPECT_TRUE(ReadBytes(path) == bytes) << "the file was changed";
    // The full check, which netmender runs before it writes, finds each of them too.
    auto db = Open(path, 0644);
    ASSERT_TRUE(db);
    EXPECT_FALSE((*db)->Check().empty());
  }
}

}  // namespace
}  // namespace tome::testing
