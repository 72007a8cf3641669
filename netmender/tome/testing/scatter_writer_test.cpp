// The scatter writer checked on its own, without the engine: hand-computed byte layouts, and a
// small independent reader that walks every laid-out file back into its logical description
// and accounts for every page below the high-water mark.
#include "netmender/tome/testing/scatter_writer.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace tome::testing {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ScatterWriter, Fnv1aKnownVectors) {
  EXPECT_EQ(Fnv1a64(Bytes("")), 0xCBF29CE484222325ULL);
  EXPECT_EQ(Fnv1a64(Bytes("a")), 0xAF63DC4C8601EC8CULL);
  EXPECT_EQ(Fnv1a64(Bytes("foobar")), 0x85944171F73967E8ULL);
}

TEST(ScatterWriter, MetaPageLayoutOfTheNewFile) {
  std::vector<uint8_t> p = MetaPage(1, 4096, 3, 0, 2, 4, 1);
  ASSERT_EQ(p.size(), 4096u);
  EXPECT_EQ(GetU64(p, 0), 1u);
  EXPECT_EQ(GetU16(p, 8), 0x04);
  EXPECT_EQ(GetU16(p, 10), 0);
  EXPECT_EQ(GetU32(p, 12), 0u);
  const uint8_t head[] = {0xED, 0xDA, 0x0C, 0xED, 2, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), p.begin() + 16));
  EXPECT_EQ(GetU64(p, 32), 3u);
  EXPECT_EQ(GetU64(p, 48), 2u);
  EXPECT_EQ(GetU64(p, 56), 4u);
  EXPECT_EQ(GetU64(p, 64), 1u);
  EXPECT_EQ(GetU64(p, 72), Fnv1a64(std::span<const uint8_t>(p).subspan(16, 56)));
  EXPECT_TRUE(std::all_of(p.begin() + 80, p.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(GetU64(MetaPage(1, 4096, 3, 0, 2, 4, 1, true), 72), 0u);
}

TEST(ScatterWriter, LeafElementPositionsHandComputed) {
  // Keys of 1 and 2 bytes, values of 1 and 2 bytes: pos 32 and 18.
  std::vector<uint8_t> p = LeafImage(9, {{0, "a", "x"}, {1, "bc", "yz"}});
  ASSERT_EQ(p.size(), 16u + 32 + 6);
  EXPECT_EQ(GetU64(p, 0), 9u);
  EXPECT_EQ(GetU16(p, 8), 0x02);
  EXPECT_EQ(GetU16(p, 10), 2);
  EXPECT_EQ(GetU32(p, 16), 0u);
  EXPECT_EQ(GetU32(p, 20), 32u);
  EXPECT_EQ(GetU32(p, 24), 1u);
  EXPECT_EQ(GetU32(p, 28), 1u);
  EXPECT_EQ(GetU32(p, 32), 1u);
  EXPECT_EQ(GetU32(p, 36), 18u);
  EXPECT_EQ(GetU32(p, 40), 2u);
  EXPECT_EQ(GetU32(p, 44), 2u);
  EXPECT_EQ(std::string(p.begin() + 48, p.end()), "axbcyz");
}

TEST(ScatterWriter, InlineBucketValueIsHeaderAndLeafImage) {
  Bucket top;
  Bucket& b = top.Child("b");
  b.inlined = true;
  b.sequence = 5;
  b.Put("k", "v");
  Image img = Build(top, {.scatter = false});
  // Top-level root leaf at page 2: one element whose 50-byte value is the inline bucket.
  const std::vector<uint8_t>& leaf = img.runs.at(img.rootPage);
  EXPECT_EQ(GetU16(leaf, 10), 1);
  EXPECT_EQ(GetU32(leaf, 16), kBucketLeafFlag);
  EXPECT_EQ(GetU32(leaf, 28), 50u);
  size_t v = 16 + 16 + 1;
  EXPECT_EQ(GetU64(leaf, v), 0u);
  EXPECT_EQ(GetU64(leaf, v + 8), 5u);
  EXPECT_EQ(GetU64(leaf, v + 16), 0u);
  EXPECT_EQ(GetU16(leaf, v + 24), kLeafFlag);
  EXPECT_EQ(GetU16(leaf, v + 26), 1);
  EXPECT_EQ(GetU32(leaf, v + 36), 16u);
}

// ---- An independent reader of the images, for the round trip below. ----

struct Walk {
  explicit Walk(const Image& i) : img(i), file(i.Flatten()) {}
  const Image& img;
  std::vector<uint8_t> file;
  std::set<uint64_t> seen;

  std::span<const uint8_t> Run(uint64_t id) {
    EXPECT_LT(id, img.highWater);
    std::span<const uint8_t> page(file.data() + id * img.pageSize, img.pageSize);
    EXPECT_EQ(GetU64(page, 0), id);
    uint64_t n = GetU32(page, 12) + 1;
    for (uint64_t i = id; i < id + n; ++i) EXPECT_TRUE(seen.insert(i).second) << "page reached twice " << i;
    return {file.data() + id * img.pageSize, n * img.pageSize};
  }

  // Appends the entries of the tree at `id` to `out`, checking that they ascend.
  void Tree(uint64_t id, Bucket& out, std::string& prev) {
    auto p = Run(id);
    uint16_t flags = GetU16(p, 8), count = GetU16(p, 10);
    if (flags == kBranchFlag) {
      ASSERT_GT(count, 0);
      for (size_t i = 0; i < count; ++i) Tree(GetU64(p, 16 + 16 * i + 8), out, prev);
      return;
    }
    ASSERT_EQ(flags, kLeafFlag);
    LeafEntries(p, out, prev);
  }

  void LeafEntries(std::span<const uint8_t> p, Bucket& out, std::string& prev) {
    for (size_t i = 0; i < GetU16(p, 10); ++i) {
      size_t el = 16 + 16 * i;
      size_t k = el + GetU32(p, el + 4), ks = GetU32(p, el + 8), vs = GetU32(p, el + 12);
      std::string key(p.begin() + k, p.begin() + k + ks), value(p.begin() + k + ks, p.begin() + k + ks + vs);
      EXPECT_LT(prev, key);
      prev = key;
      if (!(GetU32(p, el) & kBucketLeafFlag)) {
        out.values[key] = value;
        continue;
      }
      Bucket& child = out.Child(key);
      auto v = Bytes(value);
      child.sequence = GetU64(v, 8);
      std::string cprev;
      if (GetU64(v, 0) == 0) {
        child.inlined = true;
        EXPECT_EQ(GetU64(v, 16), 0u);
        LeafEntries(v.subspan(16), child, cprev);
      } else {
        ASSERT_EQ(value.size(), 16u);
        Tree(GetU64(v, 0), child, cprev);
      }
    }
  }

  Bucket All() {
    auto meta = std::span<const uint8_t>(file).subspan((GetU64(img.runs.at(0), 64) > GetU64(img.runs.at(1), 64) ? 0 : 1) * img.pageSize);
    EXPECT_EQ(GetU64(meta, 72), Fnv1a64(meta.subspan(16, 56)));
    EXPECT_EQ(GetU64(meta, 56), img.highWater);
    seen = {0, 1};
    Bucket top;
    top.sequence = GetU64(meta, 40);
    std::string prev;
    Tree(GetU64(meta, 32), top, prev);
    auto fl = Run(GetU64(meta, 48));
    EXPECT_EQ(GetU16(fl, 8), kFreelistFlag);
    uint64_t n = GetU16(fl, 10), at = 16;
    if (n == 0xFFFF) n = GetU64(fl, 16), at = 24;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t id = GetU64(fl, at + 8 * i);
      EXPECT_LT(id, img.highWater);
      EXPECT_TRUE(seen.insert(id).second) << "listed page is in use " << id;
    }
    EXPECT_EQ(seen.size(), img.highWater) << "every page below the high-water mark is accounted for";
    return top;
  }
};

void ExpectSame(const Bucket& want, const Bucket& got, const std::string& path) {
  EXPECT_EQ(want.sequence, got.sequence) << path;
  EXPECT_EQ(want.values, got.values) << path;
  ASSERT_EQ(want.buckets.size(), got.buckets.size()) << path;
  std::map<std::string, const Bucket*> g;
  for (const auto& [n, b] : got.buckets) g[n] = &b;
  for (const auto& [n, b] : want.buckets) {
    ASSERT_TRUE(g.count(n)) << path << "/" << n;
    EXPECT_EQ(b.inlined, g[n]->inlined) << path << "/" << n;
    ExpectSame(b, *g[n], path + "/" + n);
  }
}

Bucket Sample() {
  Bucket top;
  top.sequence = 3;
  Bucket& big = top.Child("big");
  big.sequence = 42;
  for (int i = 0; i < 60; ++i) big.Put("key" + std::to_string(1000 + i), std::string(i % 7 == 0 ? 5000 : i, 'a' + i % 26));
  big.Put("empty", "");
  Bucket& in = big.Child("in");
  in.inlined = true;
  in.Put("x", "1").Put("y", "");
  big.Child("nested").Child("deeper").Put(std::string(3000, 'k'), "v");
  for (int i = 0; i < 8; ++i) big.Child("nested").Put(std::string(3000, 'a' + i), "long keys make branch runs");
  top.Child("empty-regular");
  top.Child("empty-inline").inlined = true;
  return top;
}

TEST(ScatterWriter, RoundTripThroughAnIndependentReader) {
  struct Case {
    Layout layout;
  } cases[] = {
      {{}},
      {{.leafFanout = 1, .branchFanout = 2, .seed = 9, .emptyLeafEvery = 1, .leadingEmptyLeaf = true,
        .trailingEmptyLeaf = true, .freePages = 17}},
      {{.pageSize = 16384, .leafFanout = 3, .seed = 4, .emptyLeafEvery = 2, .freePages = 3, .txid = 10}},
      {{.pageSize = 4096, .leafFanout = 64, .branchFanout = 64, .scatter = false}},
  };
  Bucket want = Sample();
  for (const auto& c : cases) {
    Image img = Build(want, c.layout);
    Walk w(img);
    ExpectSame(want, w.All(), "");
  }
}

TEST(ScatterWriter, PagesAreScatteredAndRunsFormed) {
  Image plain = Build(Sample(), {.leafFanout = 2, .scatter = false, .freePages = 5});
  Image img = Build(Sample(), {.leafFanout = 2, .seed = 3, .freePages = 5});
  ASSERT_EQ(plain.highWater, img.highWater);
  // In creation order the free pages come last; shuffled, they are spread among the others.
  EXPECT_EQ(plain.freeIds.front(), plain.highWater - 5);
  EXPECT_LT(img.freeIds.front(), img.highWater - 5);
  EXPECT_NE(plain.rootPage, img.rootPage);
  bool longRun = false;
  for (const auto& [id, bytes] : img.runs) longRun |= bytes.size() > img.pageSize;
  EXPECT_TRUE(longRun);
}

TEST(ScatterWriter, LongFreeListForm) {
  Image img = Build(Bucket{}, {.freePages = 70000});
  const std::vector<uint8_t>& fl = img.runs.at(img.freelistPage);
  EXPECT_EQ(GetU16(fl, 10), 0xFFFF);
  EXPECT_EQ(GetU64(fl, 16), 70000u);
  EXPECT_EQ(GetU32(fl, 12), (24 + 8 * 70000 + 4095) / 4096 - 1);
  uint64_t prev = 1;
  for (size_t i = 0; i < 70000; ++i) {
    uint64_t id = GetU64(fl, 24 + 8 * i);
    ASSERT_GT(id, prev);
    prev = id;
  }
  EXPECT_LT(prev, img.highWater);
}

TEST(ScatterWriter, RefusesWhatTheFormatCannotHold) {
  Bucket dup;
  dup.Put("a", "1");
  dup.Child("a");
  EXPECT_THROW(Build(dup), std::invalid_argument);
  Bucket nestedInline;
  Bucket& in = nestedInline.Child("in");
  in.inlined = true;
  in.Child("x");
  EXPECT_THROW(Build(nestedInline), std::invalid_argument);
  Bucket emptyKey;
  emptyKey.Child("b").Put("", "v");
  EXPECT_THROW(Build(emptyKey), std::invalid_argument);
}

}  // namespace
}  // namespace tome::testing
