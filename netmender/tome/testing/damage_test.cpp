// A damaged file is never made worse: a free list that would hand out a page twice or overwrite a
// page in use, buckets that nest into themselves or too deeply, and trees whose leaves are not
// all on one level each end the write transaction with an error of code Damage before anything
// is written, and the file stays byte for byte as it was. Reading what can still be read goes on.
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
#include "tests/support/temp_dir.h"

namespace tome::testing {
namespace {

using testsupport::TempDir;

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Runs `change` in one write transaction on the file; returns the text of the damage it met,
// "error: " and the text of any other failure, or "" when it committed.
std::string WriteFailure(const std::string& path, const std::function<Status(Tx&)>& change) {
  auto db = Open(path, 0644);
  if (!db) return "open: " + db.error().message();
  Status s = (*db)->Update(change);
  if (s) return "";
  if (s.error().IsDamage()) return s.error().message();
  return "error: " + s.error().message();
}

Status PutInto(Tx& tx, const std::string& bucket) {
  tome::Bucket* b = tx.Bucket(bucket).value();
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
    EXPECT_TRUE((*db)->Update([](Tx& tx) { return tx.Bucket("b").value()->Put("k0", "w"); }));
    EXPECT_TRUE((*db)->Close());
    // Opened again, the list holds every id stored on its page (none pending).
    db = Open(path, 0644);
    EXPECT_TRUE(db);
    Meta m = (*db)->CurrentMeta().value();
    freelistPage = m.freelist;
    rootPage = m.root.root;
    highWater = m.pgid;
    freeIds = (*db)->freelist().ids();
    (void)(*db)->View([this](Tx& tx) -> Status {
      bucketPage = tx.Bucket("b").value()->Root();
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

    // The records can still be read, unless the list names a page the read walks: a read that
    // judges its pages does not trust one that the same commit lists as free. The full check
    // names the damage.
    auto db = Open(store.path, 0644);
    ASSERT_TRUE(db);
    std::string value;
    Status read = (*db)->View([&](Tx& tx) -> Status {
      tx.JudgePages();
      auto bucket = tx.Bucket("b");
      if (!bucket) return tl::unexpected(bucket.error());
      auto got = (*bucket)->Get("k3");
      if (!got) return tl::unexpected(got.error());
      value = std::string(got->value_or("<absent>"));
      return {};
    });
    const bool walked = c.name == "the root page" || c.name == "a page in use";
    if (walked) {
      ASSERT_FALSE(read);
      const pgid page = c.name == "the root page" ? store.rootPage : store.bucketPage;
      EXPECT_EQ(read.error().message(),
                "page " + std::to_string(page) + ": in use by the tree but listed as free");
    } else {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(value, std::string(300, 'v'));
    }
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
    tome::Bucket* b = tx.Bucket(name).value();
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
          root = tx.Bucket("b").value()->Root();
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
      if (auto s = tx.Bucket("b").value()->Put(k, "w"); !s) return s;
    }
    return {};
  };
  // A commit here would write transaction id 0, which loses to the current meta.
  auto lastTxid = [](const TempDir&) {
    Bucket top;
    top.Child("b").Put("a", "v");
    return Build(top, {.scatter = false, .txid = ~uint64_t{0}}).Flatten();
  };
  // The current meta's high-water mark one page past the end of the file: the page below the
  // mark that a commit takes as written was never in the file.
  auto markPastEnd = [](const TempDir&) {
    Bucket top;
    top.Child("b").Put("a", "v");
    Image image = Build(top, {.scatter = false});
    std::vector<uint8_t> bytes = image.Flatten();
    const uint64_t txid = 7, current = txid % 2;
    std::vector<uint8_t> meta = MetaPage(current, image.pageSize, image.rootPage, 0,
                                         image.freelistPage, image.highWater + 1, txid);
    std::copy(meta.begin(), meta.end(),
              bytes.begin() + static_cast<long>(current * image.pageSize));
    return bytes;
  };
  const std::vector<Case> cases = {
      {"a high-water mark one page past the end of the file", markPastEnd, putAcross,
       "lies past the end of the file"},
      {"a transaction id at its limit", lastTxid, putAcross,
       "transaction id 18446744073709551615 leaves no room for another commit"},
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
    // A caller that goes on past the damage its calls met still cannot commit.
    {
      auto db = Open(path, 0644);
      ASSERT_TRUE(db);
      auto tx = (*db)->Begin(true);
      if (tx) (void)c.change(**tx);
      Status committed = tx ? (*tx)->Commit() : Status(Fail(tx.error()));
      ASSERT_FALSE(committed.has_value());
      EXPECT_TRUE(committed.error().IsDamage()) << committed.error().message();
    }
    EXPECT_TRUE(ReadBytes(path) == bytes) << "a commit went past the damage";
    // The full check, which netmender runs before it writes, finds each of them too.
    auto db = Open(path, 0644);
    ASSERT_TRUE(db);
    EXPECT_FALSE((*db)->Check().empty());
  }
}

// Every field of every page of a small, varied file, set in turn to the values that damage
// takes most often: another page's id, the page's own, its parent's, ids at and past the
// high-water mark, counts and offsets past the page, overflow runs past the file, flipped page
// and element types. On each damaged file the engine's every walk runs: reading every bucket in
// both directions, the full check, and one write transaction that deletes, puts, allocates
// overflow runs, creates and deletes nested buckets in every bucket it can reach (so that
// nodes are materialised, rebalanced, merged, freed and spilled). Each ends in a result or an
// error of code Damage, never a crash or an exception; a write that fails leaves the file
// byte for byte as it was; and a file the check passes still passes it after a write.
struct Damage {
  std::string what;
  size_t at;
  int width;
  uint64_t value;
};

// Reads every entry of every bucket down to a few levels, as far as the file allows; lists the
// buckets reached with their depth below the top level. Stops at the first damage.
Status ReadEverything(Tx& tx, std::vector<std::pair<tome::Bucket*, int>>* reached) {
  std::vector<std::pair<tome::Bucket*, int>> todo = {{tx.Root(), 0}};
  size_t budget = 5000;
  while (!todo.empty() && budget > 0) {
    auto [b, depth] = todo.back();
    todo.pop_back();
    if (reached != nullptr && depth > 0) reached->emplace_back(b, depth);
    tome::Cursor c = b->Cursor();
    std::vector<std::string> keys;
    for (KeyValue kv = c.First(); kv.key && --budget > 0; kv = c.Next()) keys.emplace_back(*kv.key);
    for (KeyValue kv = c.Last(); kv.key && --budget > 0; kv = c.Prev()) {
    }
    if (Status s = c.Err(); !s) return s;
    for (const std::string& k : keys) {
      if (auto v = b->Get(k); !v) return Fail(v.error());
      if (depth < 4 && todo.size() < 64) {
        auto child = b->Child(k);
        if (!child) return Fail(child.error());
        if (*child != nullptr) todo.emplace_back(*child, depth + 1);
      }
    }
  }
  return {};
}

// The write: in every bucket reached, every other value deleted (leaves underfill and merge),
// a small and an overflowing value put, the sequence raised and a bucket created; then in each
// top-level bucket, its first nested bucket deleted with everything below it.
Status ChangeEverything(Tx& tx) {
  std::vector<std::pair<tome::Bucket*, int>> buckets;
  if (Status s = ReadEverything(tx, &buckets); !s) return s;
  std::vector<std::pair<tome::Bucket*, std::string>> doomed;
  for (auto [b, depth] : buckets) {
    std::vector<std::string> values, nested;
    tome::Cursor c = b->Cursor();
    for (KeyValue kv = c.First(); kv.key; kv = c.Next()) {
      (kv.value ? values : nested).emplace_back(*kv.key);
    }
    if (Status s = c.Err(); !s) return s;
    for (size_t i = 0; i < values.size(); i += 2) {
      if (auto s = b->Delete(values[i]); !s) return s;
    }
    if (auto s = b->Put("sweep-small", "v"); !s) return s;
    if (auto s = b->Put("sweep-big", std::string(9000, 'w')); !s) return s;
    if (auto s = b->NextSequence(); !s) return Fail(s.error());
    if (auto s = b->CreateBucketIfNotExists("sweep-bucket"); !s) return Fail(s.error());
    if (depth == 1 && !nested.empty()) doomed.emplace_back(b, nested.front());
  }
  for (const auto& [b, name] : doomed) {
    if (auto s = b->DeleteBucket(name); !s) return s;
  }
  return {};
}

// What the check finds, through a fresh open; a file that cannot be opened counts as a finding.
std::vector<std::string> Findings(const std::string& path) {
  auto db = Open(path, 0644);
  if (!db) return {"open: " + db.error().message()};
  return (*db)->Check();
}

// Runs every walk on the file at `path`; returns "" or what went wrong.
std::string SweepOne(const std::string& path, const std::vector<uint8_t>& bytes) {
  WriteBytes(path, bytes);
  std::vector<std::string> before = Findings(path);
  {
    auto db = Open(path, 0644);
    if (db) (void)(*db)->View([](Tx& tx) { return ReadEverything(tx, nullptr); });
  }
  bool written = false;
  {
    auto db = Open(path, 0644);
    if (!db) return "";
    written = static_cast<bool>((*db)->Update(ChangeEverything));
  }
  if (!written) return ReadBytes(path) == bytes ? "" : "a failed write changed the file";
  std::vector<std::string> after = Findings(path);
  if (before.empty() && !after.empty()) return "the write damaged a sound file: " + after.front();
  return "";
}

// Buckets nest at most 256 levels below the top-level bucket, each with a tree of its own: a read
// and the check take the same limit, and a file at the limit is sound to both.
TEST(DamagedTree, AReadAndTheCheckTakeOneNestingLimit) {
  for (const int levels : {256, 257}) {
    SCOPED_TRACE(levels);
    Bucket top;
    Bucket* b = &top;
    for (int i = 0; i < levels; ++i) b = &b->Child("n");
    b->Put("k", "v");
    TempDir dir;
    const std::string path = dir.File("nested.db");
    WriteBytes(path, Build(top, {.scatter = false}).Flatten());
    auto db = Open(path, 0644);
    ASSERT_TRUE(db);
    Status read = (*db)->View([](Tx& tx) -> Status {
      tome::Bucket* at = tx.Bucket("n").value();
      while (at != nullptr) {
        auto child = at->Child("n");
        if (!child) return Fail(child.error());
        if (*child == nullptr) return at->Get("k").map([](std::optional<std::string_view>) {});
        at = *child;
      }
      return Fail("no bucket n");
    });
    const auto findings = (*db)->Check();
    if (levels == 256) {
      EXPECT_TRUE(read) << read.error().message();
      EXPECT_TRUE(findings.empty()) << findings.front();
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "bucket nested deeper than 256 levels");
    // The pages below are not walked, so they are not accounted for either.
    ASSERT_FALSE(findings.empty());
    EXPECT_EQ(findings.front(), "bucket \"n\": nested deeper than 256 levels");
  }
}

TEST(DamagedPages, EveryFieldOfEveryPage) {
  Bucket top;
  Bucket& a = top.Child("a");
  for (int i = 0; i < 14; ++i) a.Put("a" + std::to_string(10 + i), std::string(40, 'a'));
  Bucket& n = a.Child("n");
  for (int i = 0; i < 5; ++i) n.Put("n" + std::to_string(i), "v");
  Bucket& in = n.Child("in");
  in.inlined = true;
  in.Put("x", "y");
  top.Child("big").Put("v", std::string(9000, 'b')).Put("w", "small");
  Bucket& inl = top.Child("inline");
  inl.inlined = true;
  inl.Put("k", "v");
  const Image image = Build(top, {.leafFanout = 3, .branchFanout = 2, .seed = 5, .freePages = 2});
  const std::vector<uint8_t> good = image.Flatten();
  const uint64_t ps = image.pageSize, hwm = image.highWater;

  std::vector<uint64_t> starts;  // pages that begin a run (the others hold a run's tail)
  for (const auto& [id, run] : image.runs) {
    if (id >= 2) starts.push_back(id);
  }
  std::vector<Damage> damages;
  auto add = [&](std::string what, size_t at, int width, uint64_t value) {
    uint64_t old = width == 2 ? GetU16(good, at) : width == 4 ? GetU32(good, at) : GetU64(good, at);
    if (old != value) damages.push_back({std::move(what), at, width, value});
  };
  // The ids a meta's reference may be damaged into: every page start, the meta pages, the
  // high-water mark and far beyond.
  std::vector<uint64_t> ids = starts;
  for (uint64_t id : {uint64_t{0}, uint64_t{1}, hwm - 1, hwm, hwm + 1000, ~uint64_t{0}})
    ids.push_back(id);
  // Those of a reference in a page: the page itself, every branch (so every page's ancestors),
  // one page of each other kind (the top level's root, the free list, a leaf, the start of an
  // overflow run), the meta pages, the mark and beyond.
  std::vector<uint64_t> kinds = {image.rootPage, image.freelistPage};
  for (uint64_t p : starts) {
    if (GetU16(good, p * ps + 8) == kBranchFlag) kinds.push_back(p);
  }
  auto leaf = std::find_if(starts.begin(), starts.end(),
                           [&](uint64_t p) { return GetU16(good, p * ps + 8) == kLeafFlag; });
  if (leaf != starts.end()) kinds.push_back(*leaf);
  auto run = std::find_if(starts.begin(), starts.end(),
                          [&](uint64_t p) { return GetU32(good, p * ps + 12) != 0; });
  if (run != starts.end()) kinds.push_back(*run);
  for (uint64_t id : {uint64_t{0}, uint64_t{1}, hwm - 1, hwm, hwm + 1000, ~uint64_t{0}})
    kinds.push_back(id);
  auto refsFrom = [&](uint64_t p) {
    std::vector<uint64_t> refs = kinds;
    refs.push_back(p);
    std::sort(refs.begin(), refs.end());
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    return refs;
  };
  for (uint64_t p : starts) {
    size_t base = p * ps;
    std::string page = "page " + std::to_string(p) + " ";
    uint16_t flags = GetU16(good, base + 8), count = GetU16(good, base + 10);
    for (uint16_t f : {uint16_t{0}, kBranchFlag, kLeafFlag, kMetaFlag, kFreelistFlag})
      add(page + "flags", base + 8, 2, f);
    for (uint64_t c : {uint64_t{0}, uint64_t{1}, uint64_t{count} + 1, uint64_t{0xFFFF}})
      add(page + "count", base + 10, 2, c);
    for (uint64_t o : {uint64_t{1}, hwm - p - 1, hwm - p, uint64_t{0xFFFFFFFF}})
      add(page + "overflow", base + 12, 4, o);
    for (uint64_t id : {uint64_t{0}, hwm}) add(page + "id", base, 8, id);
    for (size_t i : {size_t{0}, size_t{count} - 1}) {
      if (count == 0 || (flags != kLeafFlag && flags != kBranchFlag)) break;
      size_t e = base + 16 + 16 * i;
      std::string elem = page + "element " + std::to_string(i) + " ";
      size_t posAt = flags == kLeafFlag ? e + 4 : e, ksizeAt = posAt + 4;
      for (uint64_t v : {uint64_t{0}, ps, uint64_t{0xFFFFFFFF}}) {
        add(elem + "pos", posAt, 4, v);
        add(elem + "key size", ksizeAt, 4, v);
      }
      if (flags == kBranchFlag) {
        for (uint64_t id : refsFrom(p)) add(elem + "child", e + 8, 8, id);
        continue;
      }
      add(elem + "flags", e, 4, GetU32(good, e) ^ kBucketLeafFlag);
      for (uint64_t v : {uint64_t{0}, 4 * ps, uint64_t{0xFFFFFFFF}})
        add(elem + "value size", e + 12, 4, v);
      if ((GetU32(good, e) & kBucketLeafFlag) == 0 || GetU32(good, e + 12) < 16) continue;
      size_t value = e + GetU32(good, e + 4) + GetU32(good, e + 8);
      if (GetU64(good, value) != 0) {
        for (uint64_t id : refsFrom(p)) add(elem + "bucket root", value, 8, id);
      } else {
        // An inline bucket: its page image's type and count.
        add(elem + "inline flags", value + 16 + 8, 2, kBranchFlag);
        add(elem + "inline count", value + 16 + 10, 2, 0xFFFF);
      }
    }
  }
  // The current meta: its root, free list and high-water mark (with the checksum made right).
  std::vector<std::pair<std::string, std::vector<uint8_t>>> metas;
  const uint64_t txid = 7, metaAt = (txid % 2) * ps;
  auto withMeta = [&](std::string what, uint64_t root, uint64_t freelist, uint64_t pgid) {
    std::vector<uint8_t> bytes = good;
    std::vector<uint8_t> meta =
        MetaPage(txid % 2, image.pageSize, root, GetU64(good, metaAt + 40), freelist, pgid, txid);
    std::copy(meta.begin(), meta.end(), bytes.begin() + static_cast<long>(metaAt));
    metas.emplace_back(std::move(what), std::move(bytes));
  };
  for (uint64_t id : ids) {
    if (id != image.rootPage)
      withMeta("meta root " + std::to_string(id), id, image.freelistPage, hwm);
    if (id != image.freelistPage)
      withMeta("meta free list " + std::to_string(id), image.rootPage, id, hwm);
  }
  for (uint64_t pgid : {uint64_t{2}, hwm - 1, hwm + 3})
    withMeta("meta high-water mark " + std::to_string(pgid), image.rootPage, image.freelistPage,
             pgid);
  ASSERT_GT(damages.size(), 300u);

  TempDir dir;
  const std::string path = dir.File("d.db");
  ASSERT_EQ(SweepOne(path, good), "");
  auto damaged = [](std::vector<uint8_t> bytes, const Damage& d) {
    if (d.width == 2) PutU16(bytes, d.at, static_cast<uint16_t>(d.value));
    if (d.width == 4) PutU32(bytes, d.at, static_cast<uint32_t>(d.value));
    if (d.width == 8) PutU64(bytes, d.at, d.value);
    return bytes;
  };
  for (const Damage& d : damages) {
    EXPECT_EQ(SweepOne(path, damaged(good, d)), "") << d.what << " = " << d.value;
  }
  for (const auto& [what, bytes] : metas) EXPECT_EQ(SweepOne(path, bytes), "") << what;
  // With the high-water mark past the end of the file, a reference to a page at the old mark or
  // a run that reaches it points at bytes the file does not have.
  const std::vector<uint8_t>& past = metas.back().second;
  for (const Damage& d : damages) {
    if (d.value != hwm && d.what.ends_with("overflow") == false) continue;
    EXPECT_EQ(SweepOne(path, damaged(past, d)), "")
        << d.what << " = " << d.value << " (" << metas.back().first << ")";
  }
}

}  // namespace
}  // namespace tome::testing
