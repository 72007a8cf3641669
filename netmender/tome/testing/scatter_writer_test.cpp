// The scatter writer checked on its own, without the engine: hand-computed byte layouts, and a
// small independent reader that walks every laid-out file back into its logical description
// and accounts for every page below the high-water mark.
#include "netmender/tome/testing/scatter_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "netmender/tome/testing/page_reader.h"

namespace tome::testing {
namespace {

// Views the string's bytes in place, without a terminator, so Bytes("") is an empty span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ScatterWriter, Fnv1aKnownVectors) {
  // Empty input leaves the starting value unchanged.
  EXPECT_EQ(Fnv1a64(Bytes("")), 0xCBF29CE484222325ULL);
  EXPECT_EQ(Fnv1a64(Bytes("a")), 0xAF63DC4C8601EC8CULL);
  EXPECT_EQ(Fnv1a64(Bytes("foobar")), 0x85944171F73967E8ULL);
}

TEST(ScatterWriter, MetaPageLayoutOfTheNewFile) {
  // Arguments: page 1, size 4096, root 3, sequence 0, free list 2, pgid 4, txid 1.
  std::vector<uint8_t> p = MetaPage(1, 4096, 3, 0, 2, 4, 1);
  ASSERT_EQ(p.size(), 4096u);
  EXPECT_EQ(GetU64(p, 0), 1u);
  EXPECT_EQ(GetU16(p, 8), 0x04);
  EXPECT_EQ(GetU16(p, 10), 0);
  EXPECT_EQ(GetU32(p, 12), 0u);
  // Bytes 16 to 31 are compared raw so byte order is checked apart from GetU32: magic, version 2,
  // page size 4096 as 0x00 0x10, then the zero word.
  const uint8_t head[] = {0xED, 0xDA, 0x0C, 0xED, 2, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), p.begin() + 16));
  EXPECT_EQ(GetU64(p, 32), 3u);
  EXPECT_EQ(GetU64(p, 48), 2u);
  EXPECT_EQ(GetU64(p, 56), 4u);
  EXPECT_EQ(GetU64(p, 64), 1u);
  EXPECT_EQ(GetU64(p, 72), Fnv1a64(std::span<const uint8_t>(p).subspan(16, 56)));
  // Nothing follows the checksum, which ends at byte 80.
  EXPECT_TRUE(std::all_of(p.begin() + 80, p.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(GetU64(MetaPage(1, 4096, 3, 0, 2, 4, 1, true), 72), 0u);
}

TEST(ScatterWriter, LeafElementPositionsHandComputed) {
  // Keys of 1 and 2 bytes, values of 1 and 2 bytes: pos 32 and 18.
  std::vector<uint8_t> p = LeafImage(9, {{0, "a", "x"}, {1, "bc", "yz"}});
  // 16-byte header, two 16-byte elements and 1 + 1 + 2 + 2 data bytes.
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
  // 16 bucket header + 16 leaf header + 16 element + key 'k' + value 'v'.
  EXPECT_EQ(GetU32(leaf, 28), 50u);
  // The value starts after the page header, one element and the 1-byte key 'b'.
  size_t v = 16 + 16 + 1;
  // Root 0 marks the bucket as inline; the sequence follows at 8.
  EXPECT_EQ(GetU64(leaf, v), 0u);
  EXPECT_EQ(GetU64(leaf, v + 8), 5u);
  EXPECT_EQ(GetU64(leaf, v + 16), 0u);
  EXPECT_EQ(GetU16(leaf, v + 24), kLeafFlag);
  EXPECT_EQ(GetU16(leaf, v + 26), 1);
  // The inline leaf's element sits at v + 32 and its key at v + 48, so its position field is 16.
  EXPECT_EQ(GetU32(leaf, v + 36), 16u);
}

// Every seventh value is 5000 bytes and spans two pages; 3000-byte keys in nested force multi-page
// leaves and branches; empty values and empty regular and inline buckets cover zero-length cases.
Bucket Sample() {
  Bucket top;
  top.sequence = 3;
  Bucket& big = top.Child("big");
  big.sequence = 42;
  for (size_t i = 0; i < 60; ++i)
    big.Put("key" + std::to_string(1000 + i),
            std::string(i % 7 == 0 ? 5000 : i, static_cast<char>('a' + i % 26)));
  big.Put("empty", "");
  Bucket& in = big.Child("in");
  in.inlined = true;
  in.Put("x", "1").Put("y", "");
  big.Child("nested").Child("deeper").Put(std::string(3000, 'k'), "v");
  for (int i = 0; i < 8; ++i)
    big.Child("nested").Put(std::string(3000, static_cast<char>('a' + i)),
                            "long keys make branch runs");
  top.Child("empty-regular");
  top.Child("empty-inline").inlined = true;
  return top;
}

TEST(ScatterWriter, RoundTripThroughThePageReader) {
  struct Case {
    Layout layout;
  } cases[] = {
      {{}},
      {{.leafFanout = 1,
        .branchFanout = 2,
        .seed = 9,
        .emptyLeafEvery = 1,
        .leadingEmptyLeaf = true,
        .trailingEmptyLeaf = true,
        .freePages = 17}},
      {{.pageSize = 16384,
        .leafFanout = 3,
        .seed = 4,
        .emptyLeafEvery = 2,
        .freePages = 3,
        .txid = 10}},
      {{.pageSize = 4096, .leafFanout = 64, .branchFanout = 64, .scatter = false}},
  };
  // In the last case big fits one leaf: 60 values, 'empty', 'in' and 'nested' are 63 entries,
  // under fan-out 64.
  Bucket want = Sample();
  for (const auto& c : cases) {
    Image img = Build(want, c.layout);
    ReadResult r = ReadImage(img.Flatten());
    EXPECT_EQ(r.problems, std::vector<std::string>{});
    EXPECT_EQ(Diff(want, r.top), "");
    EXPECT_EQ(r.txid, c.layout.txid);
    // Default txid 7 puts the current meta on page 1; txid 10 puts it on page 0.
    EXPECT_EQ(r.metaPage, c.layout.txid % 2);
    EXPECT_EQ(r.highWater, img.highWater);
    EXPECT_EQ(r.freeIds, img.freeIds);
  }
}

TEST(ScatterWriter, PagesAreScatteredAndRunsFormed) {
  Image plain = Build(Sample(), {.leafFanout = 2, .scatter = false, .freePages = 5});
  Image img = Build(Sample(), {.leafFanout = 2, .seed = 3, .freePages = 5});
  // Shuffling moves pages but never changes how many there are.
  ASSERT_EQ(plain.highWater, img.highWater);
  // In creation order the free pages come last; shuffled, they are spread among the others.
  EXPECT_EQ(plain.freeIds.front(), plain.highWater - 5);
  EXPECT_LT(img.freeIds.front(), img.highWater - 5);
  EXPECT_NE(plain.rootPage, img.rootPage);
  bool longRun = false;
  // 5000-byte values make at least one run longer than a page.
  for (const auto& [id, bytes] : img.runs) longRun |= bytes.size() > img.pageSize;
  EXPECT_TRUE(longRun);
}

TEST(ScatterWriter, LongFreeListForm) {
  // 70000 exceeds 0xFFFF, so the free list takes the long form.
  Image img = Build(Bucket{}, {.freePages = 70000});
  const std::vector<uint8_t>& fl = img.runs.at(img.freelistPage);
  EXPECT_EQ(GetU16(fl, 10), 0xFFFF);
  EXPECT_EQ(GetU64(fl, 16), 70000u);
  // Header, count and 70000 ids need 560024 bytes, 137 pages of 4096, so the overflow field holds
  // 136.
  EXPECT_EQ(GetU32(fl, 12), (24 + 8 * 70000 + 4095) / 4096 - 1);
  // Starting at 1 requires the first id to be above both metas; each later id must be larger,
  // which checks ascending order.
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
  // 'a' is used both as a value key and as a bucket name.
  dup.Child("a");
  EXPECT_THROW(Build(dup), std::invalid_argument);
  Bucket nestedInline;
  Bucket& in = nestedInline.Child("in");
  in.inlined = true;
  in.Child("x");
  EXPECT_THROW(Build(nestedInline), std::invalid_argument);
  Bucket emptyKey;
  // The empty key is in a child, so the refusal must come from building the child bucket.
  emptyKey.Child("b").Put("", "v");
  EXPECT_THROW(Build(emptyKey), std::invalid_argument);
}

// The page reader finds each rule broken in an otherwise good image.
TEST(PageReader, ReportsBrokenRules) {
  Bucket content = Sample();
  struct Case {
    const char* name;
    std::function<void(Image&)> damage;
    const char* expect;  // a fragment of one problem
  } cases[] = {
      {"element not packed",
       [](Image& img) {
         auto& p = img.runs.at(img.rootPage);
         // Moves element 0's key one byte past where the packed data starts.
         PutU32(p, 16 + 4, GetU32(p, 16 + 4) + 1);
       },
       "not packed"},
      {"stray byte after the data", [](Image& img) { img.runs.at(img.freelistPage).back() = 1; },
       "not zero"},
      {"free page also in use",
       [](Image& img) { PutU64(img.runs.at(img.freelistPage), 16, img.rootPage); },
       "in use and on the free list"},
      {"page never accounted for", [](Image& img) { PutU16(img.runs.at(img.freelistPage), 10, 1); },
       "neither in use nor free"},
      {"header id differs from the position",
       [](Image& img) { PutU64(img.runs.at(img.rootPage), 0, 1234); }, "header id 1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With two free pages the list uses the short form: its first id is at 16, a count of 1 leaves
    // the second free page unlisted, and the run's last byte lies past its ids, where zeros are
    // required.
    Image img = Build(content, {.leafFanout = 3, .seed = 8, .freePages = 2});
    c.damage(img);
    ReadResult r = ReadImage(img.Flatten());
    bool found = false;
    // A case passes when any reported problem contains its fragment.
    for (const auto& p : r.problems) found |= p.find(c.expect) != std::string::npos;
    EXPECT_TRUE(found) << ::testing::PrintToString(r.problems);
  }
}

TEST(PageReader, CurrentMetaFallsBackWhenTheNewerFailsItsChecksum) {
  Image img = Build(Sample(), {.txid = 9});
  ReadResult good = ReadImage(img.Flatten());
  EXPECT_EQ(good.metaPage, 1u);
  // txid 9 makes page 1 current; flipping a checksum byte makes it fail verification.
  img.runs.at(1)[72] ^= 1;  // meta 1 (txid 9) checksum
  ReadResult r = ReadImage(img.Flatten());
  // The fallback is page 0 with txid 8, which names the same root, so the content still matches.
  EXPECT_EQ(r.metaPage, 0u);
  EXPECT_EQ(r.txid, 8u);
  EXPECT_EQ(Diff(Sample(), r.top), "");
}

}  // namespace
}  // namespace tome::testing
