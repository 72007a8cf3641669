#include "netmender/tome/cursor.h"

#include <gtest/gtest.h>

#include "netmender/tome/db.h"
#include "netmender/tome/test_util.h"

namespace tome {
namespace {

using testutil::TempDir;

constexpr std::size_t PS = 4096;

struct Elem {
  std::uint32_t flags;
  std::string key;
  std::string value;  // leaf value
  pgid child = 0;     // branch child
};

// Lays out a small file page by page, so the reader sees pages this engine did not write.
class FileBuilder {
 public:
  explicit FileBuilder(std::size_t pages) : img_(pages * PS, 0) {}

  static std::string leafImage(pgid id, const std::vector<Elem>& elems, std::size_t room) {
    std::string p(room, '\0');
    auto* d = reinterpret_cast<std::uint8_t*>(p.data());
    setPageHeader(d, id, leafPageFlag, static_cast<std::uint16_t>(elems.size()), 0);
    std::size_t off = 16 + 16 * elems.size();
    for (std::size_t i = 0; i < elems.size(); ++i) {
      std::size_t e = 16 + 16 * i;
      store32(d + e, elems[i].flags);
      store32(d + e + 4, static_cast<std::uint32_t>(off - e));
      store32(d + e + 8, static_cast<std::uint32_t>(elems[i].key.size()));
      store32(d + e + 12, static_cast<std::uint32_t>(elems[i].value.size()));
      std::memcpy(d + off, elems[i].key.data(), elems[i].key.size());
      off += elems[i].key.size();
      std::memcpy(d + off, elems[i].value.data(), elems[i].value.size());
      off += elems[i].value.size();
    }
    p.resize(off);
    return p;
  }

  void leaf(pgid id, const std::vector<Elem>& elems) {
    std::string p = leafImage(id, elems, PS);
    std::memcpy(freshPage(id), p.data(), p.size());
  }

  void branch(pgid id, const std::vector<Elem>& elems) {
    std::uint8_t* d = freshPage(id);
    setPageHeader(d, id, branchPageFlag, static_cast<std::uint16_t>(elems.size()), 0);
    std::size_t off = 16 + 16 * elems.size();
    for (std::size_t i = 0; i < elems.size(); ++i) {
      std::size_t e = 16 + 16 * i;
      store32(d + e, static_cast<std::uint32_t>(off - e));
      store32(d + e + 4, static_cast<std::uint32_t>(elems[i].key.size()));
      store64(d + e + 8, elems[i].child);
      std::memcpy(d + off, elems[i].key.data(), elems[i].key.size());
      off += elems[i].key.size();
    }
  }

  void freelistPage(pgid id, const std::vector<pgid>& ids) {
    std::uint8_t* d = freshPage(id);
    setPageHeader(d, id, freelistPageFlag, static_cast<std::uint16_t>(ids.size()), 0);
    for (std::size_t i = 0; i < ids.size(); ++i) store64(d + 16 + 8 * i, ids[i]);
  }

  void metas(pgid root, pgid freelist, pgid hwm, txid tx) {
    for (pgid i = 0; i < 2; ++i) {
      std::uint8_t* d = img_.data() + i * PS;
      setPageHeader(d, i, metaPageFlag, 0, 0);
      Meta m;
      m.magic = magic;
      m.version = version;
      m.pageSize = PS;
      m.root = {root, 0};
      m.freelist = freelist;
      m.pgid = hwm;
      m.txid = tx + i - 1;
      m.checksum = m.sum64();
      m.encode(d + 16);
    }
  }

  std::vector<std::uint8_t>& bytes() { return img_; }

 private:
  // A page is written whole, from zeroed bytes, as a writer does.
  std::uint8_t* freshPage(pgid id) {
    std::uint8_t* d = img_.data() + id * PS;
    std::memset(d, 0, PS);
    return d;
  }

  std::vector<std::uint8_t> img_;
};

std::string bucketValue(pgid root) {
  std::string v(16, '\0');
  store64(v.data(), root);
  return v;
}

std::string inlineValue(const std::vector<Elem>& elems) {
  return std::string(16, '\0') + FileBuilder::leafImage(0, elems, PS);
}

// Top-level leaf 3: bucket "inl" (inline: x=1, y=2) and bucket "t" (root branch 4).
// Branch 4 leads to leaf 5 (a, b), an empty leaf 6 under "c", and leaf 7 (d, e="", f=inline
// bucket). Page 8 is the free list (pages 2 and 9 free), high-water mark 10.
FileBuilder sampleFile() {
  FileBuilder f(10);
  f.leaf(3, {{bucketLeafFlag, "inl", inlineValue({{0, "x", "1"}, {0, "y", "2"}})},
             {bucketLeafFlag, "t", bucketValue(4)}});
  f.branch(4, {{0, "a", "", 5}, {0, "c", "", 6}, {0, "d", "", 7}});
  f.leaf(5, {{0, "a", "A"}, {0, "b", "B"}});
  f.leaf(6, {});
  f.leaf(7, {{0, "d", "D"}, {0, "e", ""}, {bucketLeafFlag, "f", inlineValue({{0, "z", "Z"}})}});
  f.freelistPage(8, {2, 9});
  f.metas(3, 8, 10, 5);
  return f;
}

std::unique_ptr<DB> openImage(TempDir& dir, std::vector<std::uint8_t>& bytes) {
  testutil::writeFile(dir.File("img.db"), bytes);
  return testutil::mustOpen(dir.File("img.db"));
}

std::string keyOf(const KeyValue& kv) {
  return kv.key ? std::string(*kv.key) : "<none>";
}

TEST(Cursor, WalksPagesItDidNotWrite) {
  TempDir dir;
  auto f = sampleFile();
  auto db = openImage(dir, f.bytes());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Check(), std::vector<std::string>{});
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    Bucket* t = tx.Bucket("t").value();
    EXPECT_TRUE(t);
    std::vector<std::string> forward, backward;
    Cursor c = t->Cursor();
    EXPECT_FALSE(c.Next().key);  // never positioned
    for (KeyValue kv = c.First(); kv.key; kv = c.Next()) forward.push_back(keyOf(kv));
    EXPECT_FALSE(c.Next().key);  // stays at the end
    for (KeyValue kv = c.Last(); kv.key; kv = c.Prev()) backward.push_back(keyOf(kv));
    EXPECT_EQ(forward, (std::vector<std::string>{"a", "b", "d", "e", "f"}));
    EXPECT_EQ(backward, (std::vector<std::string>{"f", "e", "d", "b", "a"}));

    struct Case {
      const char* seek;
      const char* want;
    };
    for (Case s : std::vector<Case>{{"", "a"},
                                    {"a", "a"},
                                    {"bb", "d"},
                                    {"c", "d"},
                                    {"e", "e"},
                                    {"ee", "f"},
                                    {"g", "<none>"}}) {
      KeyValue kv = c.Seek(s.seek);
      EXPECT_EQ(keyOf(kv), s.want) << s.seek;
      if (!kv.key) {
        EXPECT_FALSE(kv.value);
      }
    }

    KeyValue e = c.Seek("e");
    EXPECT_TRUE(e.value && e.value->empty());  // present and empty
    KeyValue fb = c.Seek("f");
    EXPECT_FALSE(fb.value);  // a child bucket
    EXPECT_FALSE(t->Get("f").value());
    EXPECT_FALSE(t->Get("c").value());
    EXPECT_EQ(*t->Get("e").value(), "");
    EXPECT_FALSE(tx.Bucket("nope").value());
    EXPECT_FALSE(t->Child("a").value());  // plain value
    EXPECT_EQ(*t->Child("f").value()->Get("z").value(), "Z");

    Bucket* inl = tx.Bucket("inl").value();
    EXPECT_EQ(inl->Root(), 0u);
    std::vector<std::string> seen;
    EXPECT_TRUE(inl->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Status {
      seen.push_back(std::string(k) + "=" + std::string(v.value_or("?")));
      return {};
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"x=1", "y=2"}));

    std::vector<std::string> names;
    Cursor top = tx.Cursor();
    for (KeyValue kv = top.First(); kv.key; kv = top.Next()) {
      EXPECT_FALSE(kv.value);
      names.push_back(keyOf(kv));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"inl", "t"}));
    return {};
  }));
}

TEST(Cursor, ForEachStopsAtTheFirstError) {
  TempDir dir;
  auto f = sampleFile();
  auto db = openImage(dir, f.bytes());
  int calls = 0;
  Status s = db->View([&](Tx& tx) -> Status {
    return tx.Bucket("t").value()->ForEach(
        [&](std::string_view k, std::optional<std::string_view>) -> Status {
          ++calls;
          if (k == "b") return Fail("stop");
          return {};
        });
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "stop");
  EXPECT_EQ(calls, 2);
}

TEST(EmptyLeaf, FillingItWritesItNormally) {
  TempDir dir;
  auto f = sampleFile();
  auto db = openImage(dir, f.bytes());
  db->StrictMode = true;
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.Bucket("t").value()->Put("c", "C"); }));
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_EQ(*tx.Bucket("t").value()->Get("c").value(), "C");
    EXPECT_EQ(*tx.Bucket("t").value()->Get("d").value(), "D");
    return {};
  }));
  EXPECT_TRUE(db->Check().empty());
}

TEST(EmptyLeaf, MaterialisedAndLeftEmptyItIsDropped) {
  TempDir dir;
  auto f = sampleFile();
  auto db = openImage(dir, f.bytes());
  db->StrictMode = true;
  // Deleting "a" rebalances leaf 5, which merges its empty right sibling (page 6) into itself.
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status { return tx.Bucket("t").value()->Delete("a"); }));
  EXPECT_TRUE(db->Check().empty());
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    std::vector<std::string> keys;
    Cursor c = tx.Bucket("t").value()->Cursor();
    for (KeyValue kv = c.First(); kv.key; kv = c.Next()) keys.push_back(keyOf(kv));
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "d", "e", "f"}));
    return {};
  }));
  // Page 6 is now pending in the free list.
  EXPECT_TRUE(db->freelist().freed(6));

  // An empty leaf materialised through a sibling's merge from the other side.
  TempDir dir2;
  auto g = sampleFile();
  auto db2 = openImage(dir2, g.bytes());
  db2->StrictMode = true;
  ASSERT_TRUE(db2->Update([](Tx& tx) -> Status { return tx.Bucket("t").value()->Delete("d"); }));
  EXPECT_TRUE(db2->Check().empty());
  ASSERT_TRUE(db2->View([](Tx& tx) -> Status {
    EXPECT_FALSE(tx.Bucket("t").value()->Get("d").value());
    EXPECT_EQ(*tx.Bucket("t").value()->Get("b").value(), "B");
    return {};
  }));
}

// Each damage must surface as an error of code Damage naming the page (or a Check finding), never
// as a read outside the mapping.
TEST(Damage, ReadPathReportsDamagedPages) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* want;  // prefix of the failure
  };
  std::vector<Case> cases = {
      {"key past the page", [](auto& b) { store32(b.data() + 5 * PS + 16 + 4, 5000); },
       "page 5: element 0 out of bounds"},
      {"value past the page", [](auto& b) { store32(b.data() + 5 * PS + 16 + 12, 0x7FFFFFFF); },
       "page 5: element 0 out of bounds"},
      {"count past the page", [](auto& b) { store16(b.data() + 5 * PS + 10, 300); },
       "page 5: 300 elements do not fit"},
      {"child past high water", [](auto& b) { store64(b.data() + 4 * PS + 16 + 8, 50); },
       "page 50: beyond the high-water mark 10"},
      {"child is a free-list page", [](auto& b) { store64(b.data() + 4 * PS + 16 + 8, 8); },
       "invalid page type: 8: 10"},
      // A read transaction judges each page it loads by every rule of the layout, one of which is
      // that a branch never names itself.
      {"a branch that names itself", [](auto& b) { store64(b.data() + 4 * PS + 16 + 8, 4); },
       "page 4: element 0 refers to its own page"},
      {"run past high water", [](auto& b) { store32(b.data() + 5 * PS + 12, 9); },
       "page 5: run of 10 pages beyond the high-water mark 10"},
      {"short bucket value", [](auto& b) { store32(b.data() + 3 * PS + 32 + 12, 4); },
       "bucket value of 4 bytes"},
      // Leaf 5's keys are in order, but its last one is the key its parent lists leaf 6 under.
      {"a key equal to the parent's next key",
       [](auto& b) {
         const std::string p = FileBuilder::leafImage(5, {{0, "a", "A"}, {0, "c", "C"}}, PS);
         std::copy(p.begin(), p.end(), b.begin() + 5 * PS);
       },
       "page 5: key at element 1 not below the next parent key"},
      // A leaf whose count dropped keeps its records' bytes past what it now holds.
      {"a leaf's count dropped", [](auto& b) { store16(b.data() + 7 * PS + 10, 2); },
       "page 7: element 0 is not packed after the one before it"},
      // In a file longer than the mark, the pages from the mark on are still readable.
      {"run reaching the high-water mark",
       [](auto& b) {
         b.resize(12 * PS);
         store32(b.data() + 5 * PS + 12, 5);
       },
       "page 5: run of 6 pages beyond the high-water mark 10"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto f = sampleFile();
    c.damage(f.bytes());
    auto db = openImage(dir, f.bytes());
    ASSERT_TRUE(db) << c.name;
    Status read = db->View([](Tx& tx) -> Status {
      tx.JudgePages();
      auto t = tx.Bucket("t");
      if (!t || *t == nullptr) return t.map([](Bucket*) {});
      Cursor forward = (*t)->Cursor();
      for (KeyValue kv = forward.First(); kv.key; kv = forward.Next()) {
      }
      if (Status s = forward.Err(); !s) return s;
      Cursor backward = (*t)->Cursor();
      for (KeyValue kv = backward.Last(); kv.key; kv = backward.Prev()) {
      }
      if (Status s = backward.Err(); !s) return s;
      return (*t)->Get("e").map([](std::optional<std::string_view>) {});
    });
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().IsDamage()) << c.name;
    EXPECT_EQ(read.error().message().rfind(c.want, 0), 0u)
        << c.name << ": " << read.error().message();
    EXPECT_FALSE(db->Check().empty()) << c.name;
    // The failed read transaction was rolled back: a writer can still begin.
    EXPECT_TRUE(db->Begin(true)) << c.name;
  }
}

// The sample file with bucket "inl" holding `value` in place of its inline image.
void withInline(FileBuilder& f, const std::string& value) {
  f.leaf(3, {{bucketLeafFlag, "inl", value}, {bucketLeafFlag, "t", bucketValue(4)}});
}

// A read that does not judge its pages still refuses a cycle, where a branch names itself (a read
// that judges them stops earlier, at the branch's own element naming its page).
TEST(Damage, AReadThatDoesNotJudgeItsPagesStillStopsAtACycle) {
  TempDir dir;
  auto f = sampleFile();
  store64(f.bytes().data() + 4 * PS + 16 + 8, 4);
  auto db = openImage(dir, f.bytes());
  ASSERT_TRUE(db);
  Status read = db->View([](Tx& tx) -> Status {
    auto t = tx.Bucket("t");
    if (!t || *t == nullptr) return t.map([](Bucket*) {});
    Cursor c = (*t)->Cursor();
    for (KeyValue kv = c.First(); kv.key; kv = c.Next()) {
    }
    return c.Err();
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "page 4: cycle in the tree");
}

TEST(Damage, CheckFindsAccountingFaults) {
  struct Case {
    const char* name;
    std::function<void(FileBuilder&)> damage;
    const char* want;
  };
  std::vector<Case> cases = {
      {"page neither used nor free", [](FileBuilder& f) { f.freelistPage(8, {2}); },
       "1 page that neither the tree nor the free list accounts for: 9"},
      {"reachable page listed free",
       [](FileBuilder& f) {
         f.freelistPage(8, {2, 7, 9});
       },
       "page 7: reachable freed"},
      {"two references",
       [](FileBuilder& f) {
         f.branch(4, {{0, "a", "", 5}, {0, "c", "", 5}, {0, "d", "", 7}});
         f.freelistPage(8, {2, 6, 9});
       },
       "page 5: multiple references"},
      {"keys out of order",
       [](FileBuilder& f) {
         f.leaf(5, {{0, "b", "B"}, {0, "a", "A"}});
       },
       "page 5: keys out of order at element 1"},
      {"one key twice in a leaf",
       [](FileBuilder& f) {
         f.leaf(5, {{0, "a", "A"}, {0, "a", "B"}});
       },
       "page 5: keys out of order at element 1"},
      // Every key of page 7 still sorts at or above "cz", the key its parent lists it under.
      {"a branch key below its child's first key",
       [](FileBuilder& f) {
         f.branch(4, {{0, "a", "", 5}, {0, "c", "", 6}, {0, "cz", "", 7}});
       },
       "page 7: its first key differs from its parent's key for it"},
      {"a key equal to the parent's next key",
       [](FileBuilder& f) {
         f.leaf(5, {{0, "a", "A"}, {0, "c", "C"}});
       },
       "page 5: key at element 1 not below the next parent key"},
      {"free list out of order",
       [](FileBuilder& f) {
         f.freelistPage(8, {9, 2});
       },
       "page 8: free list out of order at page 2"},
      {"a header that names another page",
       [](FileBuilder& f) { store64(f.bytes().data() + 5 * PS, 6); },
       "page 5: its header names page 6"},
      {"an empty key",
       [](FileBuilder& f) {
         f.leaf(3, {{0, "", "x"}, {bucketLeafFlag, "t", bucketValue(4)}});
       },
       "page 3: element 0 has an empty key"},
      {"a bucket value one byte short of its header",
       [](FileBuilder& f) { withInline(f, std::string(15, '\0')); },
       "bucket \"inl\": value of 15 bytes is shorter than a bucket header"},
      {"an inline page that is a branch",
       [](FileBuilder& f) {
         std::string v = inlineValue({{0, "x", "1"}});
         store16(v.data() + 16 + 8, branchPageFlag);
         withInline(f, v);
       },
       "bucket \"inl\": inline page is not a leaf"},
      {"an empty key in an inline bucket",
       [](FileBuilder& f) {
         withInline(f, inlineValue({{0, "", "1"}}));
       },
       "bucket \"inl\": inline element 0 has an empty key"},
      {"one key twice in an inline bucket",
       [](FileBuilder& f) {
         withInline(f, inlineValue({{0, "x", "1"}, {0, "x", "2"}}));
       },
       "bucket \"inl\": inline keys out of order at element 1"},
      {"an inline bucket that holds a bucket",
       [](FileBuilder& f) {
         withInline(f, inlineValue({{0, "x", "1"}, {bucketLeafFlag, "y", bucketValue(0)}}));
       },
       "bucket \"inl\": inline element 1 is a bucket, which an inline bucket cannot hold"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto f = sampleFile();
    c.damage(f);
    auto db = openImage(dir, f.bytes());
    ASSERT_TRUE(db) << c.name;
    auto findings = db->Check();
    bool found = std::find(findings.begin(), findings.end(), c.want) != findings.end();
    EXPECT_TRUE(found) << c.name << ": got " << ::testing::PrintToString(findings);
  }
}

// A nested bucket's value that the check refuses, a read that judges its pages refuses as it opens
// the bucket; one whose bytes do not frame a bucket header every read refuses. Where the read names
// the bucket, it says what the check says.
TEST(Damage, ReadsRefuseTheBucketValuesTheCheckRefuses) {
  struct Case {
    const char* name;
    std::string value;
    const char* finding;  // the check's, for bucket "inl"
    const char* judged;   // a read that judges its pages
    const char* plain;    // a read that does not; null: it reads
  };
  const Case cases[] = {
      {"a root page and one byte more", bucketValue(9) + "x",
       "bucket \"inl\": value of 17 bytes for a bucket with a root page",
       "bucket value of 17 bytes for a bucket with a root page",
       "bucket value of 17 bytes for a bucket with a root page"},
      {"one byte short of a header", std::string(15, '\0'),
       "bucket \"inl\": value of 15 bytes is shorter than a bucket header",
       "bucket value of 15 bytes is shorter than a bucket header",
       "bucket value of 15 bytes is shorter than a bucket header"},
      {"a root that is a meta page", bucketValue(1), "bucket \"inl\": its root is meta page 1",
       "bucket \"inl\": its root is meta page 1", "invalid page type: 1: 4"},
      {"an inline page with one key twice", inlineValue({{0, "x", "1"}, {0, "x", "2"}}),
       "bucket \"inl\": inline keys out of order at element 1",
       "bucket \"inl\": inline keys out of order at element 1", nullptr},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto f = sampleFile();
    withInline(f, c.value);
    auto db = openImage(dir, f.bytes());
    ASSERT_TRUE(db) << c.name;
    const auto findings = db->Check();
    EXPECT_NE(std::find(findings.begin(), findings.end(), c.finding), findings.end())
        << c.name << ": got " << ::testing::PrintToString(findings);
    auto readInl = [&](bool judge) {
      return db->View([judge](Tx& tx) -> Status {
        if (judge) tx.JudgePages();
        auto inl = tx.Bucket("inl");
        if (!inl) return Fail(inl.error());
        if (*inl == nullptr) return Fail("no bucket inl");
        return (*inl)->ForEach(
            [](std::string_view, std::optional<std::string_view>) -> Status { return {}; });
      });
    };
    Status judged = readInl(true);
    ASSERT_FALSE(judged) << c.name;
    EXPECT_TRUE(judged.error().IsDamage()) << c.name;
    EXPECT_EQ(judged.error().message(), c.judged) << c.name;
    Status plain = readInl(false);
    if (c.plain) {
      ASSERT_FALSE(plain) << c.name;
      EXPECT_EQ(plain.error().message(), c.plain) << c.name;
    } else {
      EXPECT_TRUE(plain) << c.name << ": " << plain.error().message();
    }
  }
}

// A branch listed under a key above its own first key: its parent lists it under the key it had
// when the parent was written, so a first key below that key is the one finding "its first key
// differs", not a second one for a key below its parent's key.
TEST(Damage, ABranchWhoseFirstKeySortsBelowItsParentsKeyIsOneFinding) {
  FileBuilder f(12);
  f.leaf(3, {{bucketLeafFlag, "t", bucketValue(4)}});
  f.branch(4, {{0, "a", "", 5}, {0, "c", "", 10}});
  f.leaf(5, {{0, "a", "A"}});
  f.branch(10, {{0, "b", "", 6}, {0, "d", "", 7}});
  f.leaf(6, {{0, "b", "B"}});
  f.leaf(7, {{0, "d", "D"}});
  f.freelistPage(8, {2, 9, 11});
  f.metas(3, 8, 12, 5);
  TempDir dir;
  auto db = openImage(dir, f.bytes());
  ASSERT_TRUE(db);
  std::vector<std::string> onPage10;
  for (const std::string& finding : db->Check())
    if (finding.rfind("page 10: ", 0) == 0) onPage10.push_back(finding);
  EXPECT_EQ(onPage10, std::vector<std::string>{
                          "page 10: its first key differs from its parent's key for it"});
}

}  // namespace
}  // namespace tome
