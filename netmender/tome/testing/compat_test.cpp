// Reading files this engine did not lay out itself: the scatter writer places pages in a shuffled
// order with small fan-out, branch levels, continuation runs, inline and regular nested buckets,
// empty leaves and long free lists; every cursor move and Get must see exactly what was written.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "netmender/tome/db.h"
#include "netmender/tome/testing/page_reader.h"
#include "netmender/tome/testing/scatter_writer.h"
#include "tests/support/temp_dir.h"

namespace tome::testing {
namespace {

using testsupport::TempDir;

struct Entry {
  std::string key;
  std::optional<std::string> value;  // absent for a child bucket
  const testing::Bucket* child = nullptr;
};

std::vector<Entry> Entries(const testing::Bucket& b) {
  std::map<std::string, Entry> m;
  for (const auto& [k, v] : b.values) m[k] = {k, v, nullptr};
  for (const auto& [n, c] : b.buckets) m[n] = {n, std::nullopt, &c};
  std::vector<Entry> out;
  for (auto& [k, e] : m) out.push_back(e);
  return out;
}

std::string Show(const std::optional<std::string_view>& s) {
  if (!s) return "<absent>";
  return s->size() > 40 ? std::string(s->substr(0, 40)) + "...(" + std::to_string(s->size()) + ")"
                        : std::string(*s);
}

// The entry a cursor returned equals entry i of `want` (or absence when i is past the end).
void ExpectAt(const KeyValue& kv, const std::vector<Entry>& want, size_t i,
              const std::string& what) {
  if (i >= want.size()) {
    EXPECT_FALSE(kv.key.has_value()) << what << ": expected no entry, got " << Show(kv.key);
    EXPECT_FALSE(kv.value.has_value()) << what;
    return;
  }
  ASSERT_TRUE(kv.key.has_value()) << what << ": expected " << Show(want[i].key);
  EXPECT_EQ(*kv.key, want[i].key) << what;
  EXPECT_EQ(kv.value.has_value(), want[i].value.has_value()) << what << " at " << Show(kv.key);
  if (kv.value && want[i].value) {
    EXPECT_TRUE(*kv.value == *want[i].value) << what << " at " << Show(kv.key);
  }
}

// Every cursor move, Get, Child and ForEach on `got` against the description `want`.
// Empty leaves are skipped in both directions. `trailingEmpty`: the bucket's last leaf page is
// empty, so Next past the end moves the cursor onto it and a Prev from there returns the last
// entry (without it the cursor stays on the last entry and Prev returns the one before).
void CheckBucket(tome::Bucket* got, const testing::Bucket& want, const std::string& path,
                 bool trailingEmpty) {
  ASSERT_NE(got, nullptr) << path;
  SCOPED_TRACE(path);
  EXPECT_EQ(got->Sequence(), want.sequence);
  std::vector<Entry> es = Entries(want);
  const size_t n = es.size();

  tome::Cursor c = got->Cursor();
  ExpectAt(c.Next(), es, n, "Next on an unpositioned cursor");
  KeyValue kv = c.First();
  for (size_t i = 0; i <= n; ++i, kv = c.Next())
    ExpectAt(kv, es, i, "First/Next #" + std::to_string(i));
  ExpectAt(c.Next(), es, n, "Next again past the end");
  if (n > 0)
    ExpectAt(c.Prev(), es, trailingEmpty && !want.inlined ? n - 1 : n - 2,
             "Prev after running off the end");

  kv = c.Last();
  // i == n wraps the index past the end: no entry before the first.
  for (size_t i = 0; i <= n; ++i, kv = c.Prev())
    ExpectAt(kv, es, n - 1 - i, "Last/Prev #" + std::to_string(i));
  ExpectAt(c.Prev(), es, n, "Prev again before the first");

  ExpectAt(c.Seek(std::string(1, '\0')), es, 0, "Seek below every key");
  for (size_t i = 0; i < n; ++i) {
    const std::string& k = es[i].key;
    ExpectAt(c.Seek(k), es, i, "Seek " + Show(k));
    ExpectAt(c.Next(), es, i + 1, "Next after Seek " + Show(k));
    ExpectAt(c.Seek(k), es, i, "Seek " + Show(k));
    ExpectAt(c.Prev(), es, i - 1, "Prev after Seek " + Show(k));  // i == 0 wraps: no entry
    // The smallest key above k is the next entry, whatever lies between on the pages.
    ExpectAt(c.Seek(k + std::string(1, '\0')), es, i + 1, "Seek just above " + Show(k));

    std::optional<std::string_view> v = got->Get(k).value();
    if (es[i].value) {
      ASSERT_TRUE(v.has_value()) << "Get " << Show(k);
      EXPECT_TRUE(*v == *es[i].value) << "Get " << Show(k);
      EXPECT_EQ(got->Child(k).value(), nullptr) << "Child of a plain value " << Show(k);
    } else {
      EXPECT_FALSE(v.has_value()) << "Get of a bucket name " << Show(k);
      tome::Bucket* child = got->Child(k).value();
      ASSERT_NE(child, nullptr) << Show(k);
      EXPECT_EQ(child->Root() == 0, es[i].child->inlined) << Show(k);
      CheckBucket(child, *es[i].child, path + "/" + k.substr(0, 20), trailingEmpty);
    }
    if (i + 1 == n || es[i + 1].key != k + std::string(1, '\0')) {
      EXPECT_FALSE(got->Get(k + std::string(1, '\0')).value().has_value());
      EXPECT_EQ(got->Child(k + std::string(1, '\0')).value(), nullptr);
    }
  }
  if (n > 0) ExpectAt(c.Seek(es.back().key + "\xff"), es, n, "Seek above every key");

  size_t i = 0;
  Status s = got->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Status {
    ExpectAt({k, v}, es, i++, "ForEach");
    return {};
  });
  EXPECT_TRUE(s.has_value());
  EXPECT_EQ(i, n);
}

std::string Bytes(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// Content that exercises the format: byte keys with 0x00, 0x80 and 0xFF, empty and page-sized
// values, long keys that force branch runs, inline and regular buckets (empty ones too), depth.
testing::Bucket Content(uint32_t pageSize) {
  testing::Bucket top;
  top.sequence = 77;
  testing::Bucket& kv = top.Child("kv");
  kv.sequence = 12345678901ULL;
  for (size_t i = 0; i < 150; ++i)
    kv.Put("k" + std::to_string(100000 + i * 7), Bytes(i % 13, static_cast<uint8_t>(i)));
  kv.Put("empty-value", "");
  kv.Put(std::string("\x00", 1), "nul key");
  kv.Put(std::string("\x00\x00", 2), "two nuls");
  kv.Put("\x7f", "del").Put("\x80", "high bit").Put("\xff\xff", "top");
  kv.Put("page", Bytes(pageSize, 1));
  kv.Put("page-minus-header", Bytes(pageSize - 16 - 16 - 17, 2));
  kv.Put("two-pages-and-one", Bytes(2 * pageSize + 1, 3));
  kv.Put(std::string(32768, 'K'), "longest key");
  testing::Bucket& in = kv.Child("inline");
  in.inlined = true;
  in.sequence = 9;
  in.Put("a", "").Put("b", "bee").Put(std::string("\xfe", 1), "x");
  kv.Child("inline-empty").inlined = true;
  kv.Child("regular-empty").sequence = 4;
  testing::Bucket* deep = &kv.Child("deep");
  for (int d = 0; d < 5; ++d) {
    deep->Put("level", std::to_string(d));
    deep = &deep->Child("d" + std::to_string(d));
  }
  deep->Put("bottom", "yes");
  testing::Bucket& wide = top.Child("wide-keys");
  for (size_t i = 0; i < 12; ++i)
    wide.Put(std::string(1500 + i, static_cast<char>('a' + i)), std::to_string(i));
  top.Child("a-lone-inline").inlined = true;
  top.Child("a-lone-inline").Put("only", "one");
  top.Child("z-empty");
  return top;
}

struct CompatCase {
  const char* name;
  Layout layout;
};

const CompatCase kCases[] = {
    {"fanout2-scattered", {.leafFanout = 2, .branchFanout = 2, .seed = 11, .freePages = 9}},
    {"fanout3-even-txid", {.leafFanout = 3, .branchFanout = 3, .seed = 12, .txid = 40}},
    {"wide-pages-in-order", {.leafFanout = 100, .branchFanout = 100, .scatter = false}},
    {"zero-checksums", {.leafFanout = 5, .seed = 13, .freePages = 2, .zeroChecksums = true}},
    {"empty-leaves",
     {.leafFanout = 3,
      .seed = 14,
      .emptyLeafEvery = 1,
      .leadingEmptyLeaf = true,
      .trailingEmptyLeaf = true,
      .freePages = 4}},
    {"some-empty-leaves", {.leafFanout = 2, .branchFanout = 4, .seed = 15, .emptyLeafEvery = 3}},
    {"16k-pages", {.pageSize = 16384, .leafFanout = 4, .seed = 16, .freePages = 6, .txid = 3}},
    {"16k-empty-leaves",
     {.pageSize = 16384,
      .leafFanout = 2,
      .seed = 17,
      .emptyLeafEvery = 2,
      .leadingEmptyLeaf = true}},
    {"1k-pages",
     {.pageSize = 1024, .leafFanout = 3, .branchFanout = 3, .seed = 18, .freePages = 5}},
    {"64k-pages",
     {.pageSize = 65536, .leafFanout = 6, .seed = 19, .trailingEmptyLeaf = true, .txid = 2}},
};

class Compat : public ::testing::TestWithParam<CompatCase> {};

TEST_P(Compat, EveryMoveSeesWhatWasWritten) {
  const CompatCase& c = GetParam();
  TempDir dir;
  testing::Bucket want = Content(c.layout.pageSize);
  Image img = Build(want, c.layout);
  img.WriteFile(dir.File("db"));

  auto db = tome::Open(dir.File("db"), 0644);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ((*db)->PageSize(), static_cast<int>(c.layout.pageSize));
  Status s = (*db)->View([&](Tx& tx) -> Status {
    EXPECT_EQ(tx.ID(), c.layout.txid);
    EXPECT_EQ(tx.Size(), static_cast<int64_t>(img.FileSize()));
    CheckBucket(tx.Root(), want, "", c.layout.trailingEmptyLeaf);
    // The top-level cursor returns bucket names with absent values.
    KeyValue kv = tx.Cursor().First();
    EXPECT_TRUE(kv.key && !kv.value);
    EXPECT_EQ(tx.Bucket("no-such").value(), nullptr);
    return {};
  });
  EXPECT_TRUE(s.has_value());
  EXPECT_EQ((*db)->Check(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Layouts, Compat, ::testing::ValuesIn(kCases), [](const auto& tested) {
  std::string n = tested.param.name;
  for (char& ch : n)
    if (ch == '-') ch = '_';
  return n;
});

TEST(CompatFile, LongFreeListIsReadAndRewritten) {
  TempDir dir;
  testing::Bucket want;
  want.Child("b").Put("k", "v");
  Image img = Build(want, {.seed = 21, .freePages = 70000});
  img.WriteFile(dir.File("db"));
  {
    auto db = tome::Open(dir.File("db"), 0644);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ((*db)->freelist().free_count(), 70000u);
    EXPECT_EQ((*db)->Check(), std::vector<std::string>{});
    (*db)->StrictMode = true;
    Status s = (*db)->Update([](Tx& tx) -> Status {
      auto b = tx.CreateBucket("new");
      if (!b) return Fail(b.error());
      return (*b)->Put("x", std::string(9000, 'x'));
    });
    ASSERT_TRUE(s.has_value()) << s.error().message();
  }
  want.Child("new").Put("x", std::string(9000, 'x'));
  ReadResult written = ReadPageFile(dir.File("db"));
  EXPECT_EQ(written.problems, std::vector<std::string>{});
  EXPECT_EQ(Diff(want, written.top, true), "");
  EXPECT_GT(written.freeIds.size(), 70000u - 10) << "written back in the long form";
  auto db = tome::Open(dir.File("db"), 0644);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ((*db)->Check(), std::vector<std::string>{});
  Status s = (*db)->View([&](Tx& tx) -> Status {
    CheckBucket(tx.Root(), want, "", false);
    return {};
  });
  EXPECT_TRUE(s.has_value());
  // The old free-list run and the old root leaf joined the list; the new 9000-byte run came from
  // it.
  EXPECT_GT((*db)->freelist().count(), 70000u - 10);
}

// Writing into a scattered file: the engine's own pages land among the foreign ones, deleted
// buckets give their scattered pages back, and the result reads back the same after reopening.
TEST(CompatFile, UpdatesOnAScatteredFileReadBack) {
  TempDir dir;
  testing::Bucket want = Content(4096);
  Build(want,
        {.leafFanout = 2, .branchFanout = 2, .seed = 31, .emptyLeafEvery = 2, .freePages = 12})
      .WriteFile(dir.File("db"));
  {
    auto db = tome::Open(dir.File("db"), 0644);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    (*db)->StrictMode = true;
    Status s = (*db)->Update([](Tx& tx) -> Status {
      tome::Bucket* kv = tx.Bucket("kv").value();
      if (!kv) return Fail("kv missing");
      for (int i = 0; i < 150; i += 3)
        if (auto r = kv->Delete("k" + std::to_string(100000 + i * 7)); !r) return r;
      if (auto r = kv->Put("added", "value"); !r) return r;
      if (auto r = kv->DeleteBucket("deep"); !r) return r;
      tome::Bucket* in = kv->Child("inline").value();
      if (!in) return Fail("inline missing");
      if (auto r = in->Put("c", "sea"); !r) return r;
      return tx.DeleteBucket("wide-keys");
    });
    ASSERT_TRUE(s.has_value()) << s.error().message();
  }
  testing::Bucket& kv = want.Child("kv");
  for (int i = 0; i < 150; i += 3) kv.values.erase("k" + std::to_string(100000 + i * 7));
  kv.Put("added", "value");
  std::erase_if(kv.buckets, [](const auto& p) { return p.name == "deep"; });
  kv.Child("inline").Put("c", "sea");
  std::erase_if(want.buckets, [](const auto& p) { return p.name == "wide-keys"; });
  ReadResult written = ReadPageFile(dir.File("db"));
  EXPECT_EQ(written.problems, std::vector<std::string>{});
  EXPECT_EQ(Diff(want, written.top, true), "");

  auto db = tome::Open(dir.File("db"), 0644);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ((*db)->Check(), std::vector<std::string>{});
  Status s = (*db)->View([&](Tx& tx) -> Status {
    CheckBucket(tx.Root(), want, "", false);
    return {};
  });
  EXPECT_TRUE(s.has_value());
}

// A damaged file gives an error of code Damage naming the problem; it never reads outside the
// mapping.
TEST(CompatFile, DamagedPagesGiveADamageError) {
  testing::Bucket want;
  testing::Bucket& b = want.Child("b");
  for (int i = 0; i < 20; ++i) b.Put("key" + std::to_string(10 + i), "value");
  b.Child("nested").Put("n", "1");
  struct Damage {
    const char* name;
    std::function<void(Image&)> apply;
  } damages[] = {
      {"branch child past the high-water mark",
       [](Image& img) {
         for (auto& [id, p] : img.runs)
           if (id > 1 && GetU16(p, 8) == kBranchFlag) PutU64(p, 16 + 8, img.highWater + 3);
       }},
      {"branch child is a meta page",
       [](Image& img) {
         for (auto& [id, p] : img.runs)
           if (id > 1 && GetU16(p, 8) == kBranchFlag) PutU64(p, 16 + 16 + 8, 1);
       }},
      {"leaf key position past the page",
       [](Image& img) {
         for (auto& [id, p] : img.runs)
           if (id > 1 && GetU16(p, 8) == kLeafFlag && GetU16(p, 10) > 1)
             PutU32(p, 16 + 16 + 4, 0x7FFFFFF0);
       }},
      {"leaf value length past the page",
       [](Image& img) {
         for (auto& [id, p] : img.runs)
           if (id > 1 && GetU16(p, 8) == kLeafFlag && GetU16(p, 10) > 1) PutU32(p, 16 + 12, 100000);
       }},
      {"element count past the page",
       [](Image& img) {
         for (auto& [id, p] : img.runs)
           if (id > 1 && GetU16(p, 8) == kLeafFlag && GetU16(p, 10) > 1) PutU16(p, 10, 0xFFFE);
       }},
      {"overflow past the mapping",
       [](Image& img) {
         for (auto& [id, p] : img.runs)
           if (id > 1 && GetU16(p, 8) == kLeafFlag && GetU16(p, 10) > 1) PutU32(p, 12, 1u << 30);
       }},
      {"nested bucket root past the high-water mark",
       [](Image& img) {
         for (auto& [id, p] : img.runs) {
           if (id < 2 || GetU16(p, 8) != kLeafFlag) continue;
           for (size_t i = 0; i < GetU16(p, 10); ++i) {
             size_t el = 16 + 16 * i;
             if (GetU32(p, el) & kBucketLeafFlag && GetU32(p, el + 12) == 16)
               PutU64(p, el + GetU32(p, el + 4) + GetU32(p, el + 8), img.highWater + 100);
           }
         }
       }},
      {"page type that is neither branch nor leaf",
       [](Image& img) {
         for (auto& [id, p] : img.runs)
           if (id > 1 && GetU16(p, 8) == kLeafFlag && GetU16(p, 10) > 1)
             PutU16(p, 8, kFreelistFlag);
       }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    Image img = Build(want, {.leafFanout = 3, .branchFanout = 2, .seed = 5});
    d.apply(img);
    img.WriteFile(dir.File("db"));
    auto db = tome::Open(dir.File("db"), 0644);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    Status s = (*db)->View([&](Tx& tx) -> Status {
      tome::Bucket* top = tx.Root();
      std::vector<std::string> names;
      tome::Cursor tc = top->Cursor();
      for (KeyValue kv = tc.First(); kv.key; kv = tc.Next()) names.emplace_back(*kv.key);
      if (Status e = tc.Err(); !e) return e;
      for (const std::string& name : names) {
        auto child = top->Child(name);
        if (!child) return Fail(child.error());
        if (*child == nullptr) continue;
        tome::Cursor c = (*child)->Cursor();
        for (KeyValue e = c.First(); e.key; e = c.Next()) {
          if (auto v = (*child)->Get(*e.key); !v) return Fail(v.error());
          if (e.value) continue;
          auto g = (*child)->Child(*e.key);
          if (!g) return Fail(g.error());
          // A damaged nested page met here is the View's outcome even though it goes unchecked.
          if (*g) (*g)->Cursor().First();
        }
        for (KeyValue e = c.Last(); e.key; e = c.Prev()) {
        }
        if (Status e = c.Err(); !e) return e;
      }
      return {};
    });
    ASSERT_FALSE(s.has_value()) << d.name;
    EXPECT_TRUE(s.error().IsDamage()) << d.name;
    EXPECT_FALSE(s.error().message().empty());
    if (getenv("TOME_TEST_VERBOSE")) printf("%s: %s\n", d.name, s.error().what());
    EXPECT_FALSE((*db)->Check().empty()) << "the consistency check reports the damage";
    // The managed read transaction was rolled back: the DB still closes.
    EXPECT_TRUE((*db)->Close().has_value());
  }
}

// A damaged current meta (checksum 0, so it is accepted) names a high-water mark far past the
// end of the file. The consistency check gives a report of bounded size rather than one finding
// per missing page, and a write is refused: committing at that mark would stretch the file to
// terabytes.
TEST(CompatFile, WildHighWaterMarkIsReportedAndRefusesWrites) {
  TempDir dir;
  testing::Bucket want;
  want.Child("b").Put("k", "v");
  Image img = Build(want, {.txid = 7, .zeroChecksums = true});
  PutU64(img.runs.at(1), 56, 1u << 20);  // meta 1 is current: 1 Mi pages, 4 GiB
  img.WriteFile(dir.File("db"));
  auto before = std::filesystem::file_size(dir.File("db"));
  auto db = tome::Open(dir.File("db"), 0644);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  std::vector<std::string> findings = (*db)->Check();
  ASSERT_FALSE(findings.empty()) << "pages past the end of the file are damage";
  EXPECT_LE(findings.size(), 1000u) << "first finding: " << findings.front();

  auto put = [](Tx& tx) -> Status {
    tome::Bucket* b = tx.Bucket("b").value();
    return b ? b->Put("k2", "v2") : Fail("b missing");
  };
  Status refused = (*db)->Update(put);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().IsDamage()) << refused.error().message();
  EXPECT_EQ(std::filesystem::file_size(dir.File("db")), before);
  EXPECT_EQ((*db)->Update(put).error(), refused.error()) << "the writer lock was released";
  EXPECT_TRUE((*db)->View([](Tx& tx) -> Status {
    tome::Bucket* b = tx.Bucket("b").value();
    return b && b->Get("k").value() == "v" ? Status{} : Fail("k lost");
  }));
}

}  // namespace
}  // namespace tome::testing
