/*
 * Checks the tree and free-list page decoders against pages built byte by byte here. `image` lays
 * out a leaf or branch page: a 16-byte header, then a 16-byte element per entry, then the keys and
 * values packed in element order. `inlineBucket` and `rootedBucket` build bucket values to nest
 * inside those pages. Most cases start from a sound page, break one rule with a `damage` function,
 * and compare the decoder's message through `judge`. Other tests cover pages cut short by the end
 * of the file, the per-element read-path helpers, page type bits and free-list ids.
 */
#include "netmender/tome/page_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace tome {
namespace {

// `flags` and `value` are read only for leaf pages and `child` only for branch pages, so one list
// of elements can build either type.
struct Elem {
  std::uint32_t flags = 0;
  std::string key;
  std::string value;  // leaf
  pgid child = 0;     // branch
};

// A packed leaf or branch image of exactly the bytes its elements need.
std::string image(pgid id, std::uint16_t type, const std::vector<Elem>& elems) {
  // Header and element table start zeroed; keys and values are appended after them, so the string
  // ends exactly at the last data byte.
  std::string p(16 + 16 * elems.size(), '\0');
  for (const Elem& e : elems) p += e.key + (type == leafPageFlag ? e.value : "");
  // The pointer is taken only after every append, because `+=` may reallocate the buffer and move
  // its bytes.
  auto* d = reinterpret_cast<std::uint8_t*>(p.data());
  setPageHeader(d, id, type, static_cast<std::uint16_t>(elems.size()), 0);
  std::size_t off = 16 + 16 * elems.size();
  for (std::size_t i = 0; i < elems.size(); ++i) {
    std::uint8_t* e = d + 16 + 16 * i;
    // A position counts from the element's own start, not from the page start. For
    // {a,A},{bb,B},{c,""} the data begins at 64, so element 0 at byte 16 gets 48, element 1 at 32
    // gets 66-32=34, and element 2 at 48 gets 69-48=21.
    const auto pos = static_cast<std::uint32_t>(off - (16 + 16 * i));
    const auto ksize = static_cast<std::uint32_t>(elems[i].key.size());
    // A leaf element is flags, position, key size and value size, each 32 bits; the value follows
    // its key directly.
    if (type == leafPageFlag) {
      store32(e, elems[i].flags);
      store32(e + 4, pos);
      store32(e + 8, ksize);
      store32(e + 12, static_cast<std::uint32_t>(elems[i].value.size()));
      off += elems[i].value.size();
    } else {
      // A branch element is position and key size, then the 64-bit child page id; no value bytes
      // follow the key.
      store32(e, pos);
      store32(e + 4, ksize);
      store64(e + 8, elems[i].child);
    }
    off += ksize;
  }
  return p;
}

// An inline bucket value is a 16-byte zeroed bucket header, whose root of 0 marks it inline,
// followed by a leaf page image with id 0.
std::string inlineBucket(const std::vector<Elem>& elems) {
  return std::string(16, '\0') + image(0, leafPageFlag, elems);
}

// A bucket value of only its 16-byte header, with the root page id in the first 8 bytes and the
// rest zero.
std::string rootedBucket(pgid root) {
  std::string v(16, '\0');
  store64(reinterpret_cast<std::uint8_t*>(v.data()), root);
  return v;
}

std::uint8_t* bytes(std::string& s) {
  return reinterpret_cast<std::uint8_t*>(s.data());
}

// What decodeTreePage, then the leaf's bucket values, say of a page: "" when it reads.
std::string judge(const std::string& page, std::size_t avail, pgid self) {
  // `avail` is how many of the page's bytes lie inside the file, while `page.size()` is the page's
  // full length; a smaller `avail` models a page cut by the end of the file.
  auto tree = decodeTreePage(
      PageBytes{reinterpret_cast<const std::uint8_t*>(page.data()), avail, page.size()}, self);
  if (!tree) return tree.error().what;
  // Bucket values are judged only after the page itself decodes, so a page fault is reported
  // before any bucket fault.
  if (auto bad = bucketValuesFault(*tree)) return bad->what;
  return "";
}

// Every rule of the layout, each broken once on a sound page.
TEST(PageDecode, EachRuleOfTheLayoutIsAFaultOfItsOwn) {
  // Built as a leaf this is 70 bytes: table to 64, then a,A at 64–65, bb,B at 66–68, c at 69. The
  // byte offsets in the cases below follow from this.
  const std::vector<Elem> leaf = {{0, "a", "A"}, {0, "bb", "B"}, {0, "c", ""}};
  // Built as a branch this is 50 bytes: table to 48, with key a at 48 and key m at 49.
  const std::vector<Elem> branch = {{0, "a", "", 5}, {0, "m", "", 6}};
  struct Case {
    const char* name;
    std::string page;
    std::function<void(std::string&)> damage;
    std::string want;
    std::size_t cut = 0;  // bytes of the page past the end of the file
  };
  // Shifts the position field at +4 of leaf element i. A gap (+1) or overlap (-1) then breaks the
  // rule that each key starts right after the previous element's data.
  auto packedAt = [](std::string& p, std::size_t i, std::int32_t by) {
    std::uint8_t* e = bytes(p) + 16 + 16 * i + 4;
    store32(e, load32(e) + static_cast<std::uint32_t>(by));
  };
  const std::vector<Case> cases = {
      {"sound leaf", image(7, leafPageFlag, leaf), nullptr, ""},
      {"sound branch", image(7, branchPageFlag, branch), nullptr, ""},
      {"shorter than a header", "0123456789", nullptr, "shorter than its header"},
      {"a free-list page", image(7, leafPageFlag, leaf),
       [](std::string& p) { setPageFlags(bytes(p), freelistPageFlag); }, "invalid page type 10"},
      {"both tree types", image(7, leafPageFlag, leaf),
       [](std::string& p) { setPageFlags(bytes(p), leafPageFlag | branchPageFlag); },
       "invalid page type 3"},
      {"count at the limit", image(7, leafPageFlag, leaf),
       [](std::string& p) { setPageCount(bytes(p), 0xFFFF); },
       "65535 elements, more than a page holds"},
      {"table past the page", image(7, leafPageFlag, leaf),
       [](std::string& p) { setPageCount(bytes(p), 9); }, "9 elements do not fit"},
      {"branch without elements", image(7, branchPageFlag, {}), nullptr,
       "branch page without elements"},
      {"unknown element flags", image(7, leafPageFlag, leaf),
       [](std::string& p) { store32(bytes(p) + 16 + 16, 4); }, "element 1 has unknown flags 4"},
      {"a gap before a key", image(7, leafPageFlag, leaf),
       [&](std::string& p) { packedAt(p, 2, 1); },
       "element 2 is not packed after the one before it"},
      {"keys overlapping", image(7, leafPageFlag, leaf),
       [&](std::string& p) { packedAt(p, 1, -1); },
       "element 1 is not packed after the one before it"},
      {"empty leaf key", image(7, leafPageFlag, {{0, "", "x"}}), nullptr,
       "element 0 has an empty key"},
      {"empty branch key", image(7, branchPageFlag, {{0, "", "", 5}}), nullptr,
       "element 0 has an empty key"},
      {"value past the page", image(7, leafPageFlag, leaf),
       [](std::string& p) { store32(bytes(p) + 16 + 32 + 12, 1); }, "element 2 out of bounds"},
      {"one key twice", image(7, leafPageFlag, {{0, "a", "1"}, {0, "a", "2"}}), nullptr,
       "keys out of order at element 1"},
      {"branch keys descending", image(7, branchPageFlag, {{0, "m", "", 5}, {0, "a", "", 6}}),
       nullptr, "keys out of order at element 1"},
      {"branch naming a meta page", image(7, branchPageFlag, {{0, "a", "", 1}}), nullptr,
       "element 0 names meta page 1"},
      {"branch naming itself", image(7, branchPageFlag, {{0, "a", "", 5}, {0, "b", "", 7}}),
       nullptr, "element 1 refers to its own page"},
      {"element table past the file", image(7, leafPageFlag, leaf), nullptr,
       "the element table lies past the end of the file", 20},
      {"branch key past the file", image(7, branchPageFlag, branch), nullptr,
       "element 1 lies past the end of the file", 1},
      {"bucket value short of its header",
       image(7, leafPageFlag, {{bucketLeafFlag, "b", std::string(15, '\0')}}), nullptr,
       "element 0: value of 15 bytes is shorter than a bucket header"},
      {"rooted bucket with bytes after its header",
       image(7, leafPageFlag, {{bucketLeafFlag, "b", rootedBucket(9) + "x"}}), nullptr,
       "element 0: value of 17 bytes for a bucket with a root page"},
      {"bucket rooted at a meta page",
       image(7, leafPageFlag, {{bucketLeafFlag, "b", rootedBucket(1)}}), nullptr,
       "element 0: its root is meta page 1"},
      {"inline bucket without its page",
       image(7, leafPageFlag, {{bucketLeafFlag, "b", std::string(20, '\0')}}), nullptr,
       "element 0: inline page shorter than its header"},
      {"inline page naming a page",
       image(7, leafPageFlag,
             {{bucketLeafFlag, "b",
               [] {
                 // An inline page must carry id 0, so giving it id 3 must be reported.
                 std::string v = inlineBucket({{0, "x", "1"}});
                 // The inline page header starts 16 bytes into the value, after the bucket header.
                 setPageId(bytes(v) + 16, 3);
                 return v;
               }()}}),
       nullptr, "element 0: inline page names page 3"},
      {"inline page that is a branch",
       image(7, leafPageFlag,
             {{bucketLeafFlag, "b",
               [] {
                 std::string v = inlineBucket({{0, "x", "1"}});
                 // Inline pages may only be leaves.
                 setPageFlags(bytes(v) + 16, branchPageFlag);
                 return v;
               }()}}),
       nullptr, "element 0: inline page is not a leaf"},
      {"inline page with continuation pages",
       image(7, leafPageFlag,
             {{bucketLeafFlag, "b",
               [] {
                 std::string v = inlineBucket({{0, "x", "1"}});
                 // An inline page has no continuation pages, so an overflow count of 1 is a fault.
                 setPageOverflow(bytes(v) + 16, 1);
                 return v;
               }()}}),
       nullptr, "element 0: inline page claims continuation pages"},
      {"inline bucket holding a bucket",
       image(7, leafPageFlag,
             {{bucketLeafFlag, "b", inlineBucket({{bucketLeafFlag, "x", rootedBucket(9)}})}}),
       nullptr, "element 0: inline element 0 is a bucket, which an inline bucket cannot hold"},
      {"inline keys out of order",
       image(7, leafPageFlag,
             {{bucketLeafFlag, "b", inlineBucket({{0, "y", "1"}, {0, "x", "2"}})}}),
       nullptr, "element 0: inline keys out of order at element 1"},
      {"inline page with bytes after its last element",
       image(7, leafPageFlag, {{bucketLeafFlag, "b", inlineBucket({{0, "x", "1"}}) + "z"}}),
       nullptr, "element 0: inline page has bytes after its last element"},
      // A page is written from zeroed bytes: what no record covers stays zero.
      {"zeroed room past the last record", image(7, leafPageFlag, leaf) + std::string(8, '\0'),
       nullptr, ""},
      {"a leaf byte past the last record", image(7, leafPageFlag, leaf) + std::string(8, '\0'),
       [](std::string& p) { p[75] = 'x'; }, "byte 75, past its last record, is not zero"},
      {"a byte past blocks of zeroed room", image(7, leafPageFlag, leaf) + std::string(300, '\0'),
       [](std::string& p) { p[70 + 150] = 1; }, "byte 220, past its last record, is not zero"},
      {"a branch byte past the last record",
       image(7, branchPageFlag, branch) + std::string(8, '\0'), [](std::string& p) { p[50] = 1; },
       "byte 50, past its last record, is not zero"},
      {"a last value that shrank", image(7, leafPageFlag, {{0, "a", "A"}, {0, "b", "BB"}}),
       [](std::string& p) { store32(bytes(p) + 16 + 16 + 12, 1); },
       "byte 52, past its last record, is not zero"},
      {"a leaf that lost its last elements", image(7, leafPageFlag, {{0, "a", "A"}}),
       [](std::string& p) { setPageCount(bytes(p), 0); },
       "byte 20, past its last record, is not zero"},
  };
  // Each case is copied, so `damage` edits a private page and leaves the const table unchanged.
  for (Case c : cases) {
    if (c.damage) c.damage(c.page);
    // Guards the subtraction below, which would wrap for an unsigned `cut` larger than the page.
    ASSERT_LE(c.cut, c.page.size()) << c.name;
    // Page id 7 is the page's own id in every case, which lets "branch naming itself" hit child 7.
    EXPECT_EQ(judge(c.page, c.page.size() - c.cut, 7), c.want) << c.name;
  }
}

TEST(PageDecode, ASoundPageGivesItsElements) {
  // One leaf holding a plain value, an inline bucket and a rooted bucket; `decodeBucketValue` then
  // tells the two bucket forms apart.
  std::string leaf = image(7, leafPageFlag,
                           {{0, "a", "A"},
                            {bucketLeafFlag, "b", inlineBucket({{0, "x", "1"}, {0, "y", ""}})},
                            {bucketLeafFlag, "c", rootedBucket(9)}});
  auto tree = decodeTreePage(PageBytes{bytes(leaf), leaf.size(), leaf.size()}, 7);
  ASSERT_TRUE(tree) << tree.error().what;
  ASSERT_TRUE(tree->leaf);
  ASSERT_EQ(tree->entries.size(), 3u);
  EXPECT_EQ(tree->entries[0].key, "a");
  EXPECT_EQ(tree->entries[0].value, "A");
  EXPECT_FALSE(tree->entries[0].isBucket());

  // The bucket value's bytes come out of the page unchanged, so decoding them a second time gives
  // the nested entries.
  auto in = decodeBucketValue(tree->entries[1].value);
  ASSERT_TRUE(in) << in.error().what;
  EXPECT_TRUE(in->isInline());
  ASSERT_EQ(in->inlineEntries.size(), 2u);
  EXPECT_EQ(in->inlineEntries[1].key, "y");
  EXPECT_EQ(in->inlineEntries[1].value, "");

  auto rooted = decodeBucketValue(tree->entries[2].value);
  ASSERT_TRUE(rooted) << rooted.error().what;
  EXPECT_EQ(rooted->header.root, 9u);

  std::string branch = image(7, branchPageFlag, {{0, "a", "", 5}, {0, "m", "", 6}});
  auto b = decodeTreePage(PageBytes{bytes(branch), branch.size(), branch.size()}, 7);
  ASSERT_TRUE(b) << b.error().what;
  ASSERT_EQ(b->children.size(), 2u);
  EXPECT_EQ(b->children[1].key, "m");
  EXPECT_EQ(b->children[1].child, 6u);
}

// A leaf that the end of the file cuts gives the elements whose bytes are all there.
TEST(PageDecode, ALeafCutByTheEndOfTheFileGivesWhatLiesBefore) {
  // 71 bytes: table to 64, a,A at 64–65, b,BB at 66–68, c,C at 69–70.
  std::string leaf = image(7, leafPageFlag, {{0, "a", "A"}, {0, "b", "BB"}, {0, "c", "C"}});
  const std::size_t secondEnds = leaf.size() - 2;  // "c" and "C" are gone
  // At 70 only C is missing, and at 69 both c and C are missing; either way element 2 is dropped
  // and `cut` counts one element.
  for (std::size_t avail : {leaf.size() - 1, secondEnds}) {
    auto tree = decodeTreePage(PageBytes{bytes(leaf), avail, leaf.size()}, 7);
    ASSERT_TRUE(tree) << tree.error().what;
    EXPECT_EQ(tree->entries.size(), 2u) << avail;
    EXPECT_EQ(tree->cut, 1u) << avail;
  }
  // At 68 the last byte of BB is gone too, so element 1 is dropped as well and `cut` is 2.
  auto oneShort = decodeTreePage(PageBytes{bytes(leaf), secondEnds - 1, leaf.size()}, 7);
  ASSERT_TRUE(oneShort);
  EXPECT_EQ(oneShort->entries.size(), 1u);
  EXPECT_EQ(oneShort->cut, 2u);
}

// The read path's checks are the same decoder's, one element at a time.
TEST(PageDecode, TheReadPathChecksEachElementAgainstThePage) {
  // 53 bytes: table to 48, a,A at 48–49, bb at 50–51, B at 52.
  std::string leaf = image(7, leafPageFlag, {{0, "a", "A"}, {0, "bb", "B"}});
  EXPECT_EQ(treePageShape(bytes(leaf), leaf.size()), TreePageShape::kReads);
  EXPECT_EQ(*leafKeyAt(bytes(leaf), leaf.size(), 1), "bb");
  EXPECT_EQ(leafEntryAt(bytes(leaf), leaf.size(), 1)->value, "B");
  // One byte fewer: the last value no longer fits, its key still does.
  EXPECT_TRUE(leafKeyAt(bytes(leaf), leaf.size() - 1, 1));
  // B sits at byte 52, which falls outside an `avail` of 52.
  EXPECT_FALSE(leafEntryAt(bytes(leaf), leaf.size() - 1, 1));
  // Two elements need 16 + 32 = 48 bytes of table, more than the 40 given.
  ASSERT_EQ(treePageShape(bytes(leaf), 40), TreePageShape::kTableDoesNotFit);
  EXPECT_EQ(treePageFault(TreePageShape::kTableDoesNotFit, bytes(leaf)).what,
            "2 elements do not fit");
  // With a meta type the same bytes are no longer a tree page at all, and the fault marks a wrong
  // type rather than a bad layout.
  setPageFlags(bytes(leaf), metaPageFlag);
  ASSERT_EQ(treePageShape(bytes(leaf), leaf.size()), TreePageShape::kNotTree);
  EXPECT_TRUE(treePageFault(TreePageShape::kNotTree, bytes(leaf)).wrongType);

  // 51 bytes: keys a at 48 and mm at 49–50, so an `avail` of 50 cuts the second key.
  std::string branch = image(7, branchPageFlag, {{0, "a", "", 5}, {0, "mm", "", 6}});
  EXPECT_EQ(*branchKeyAt(bytes(branch), branch.size(), 1), "mm");
  EXPECT_FALSE(branchKeyAt(bytes(branch), branch.size() - 1, 1));
}

// A reader tests the type bits, and one with the leaf bit reads a leaf; the whole page's rules
// add that a writer sets exactly one type flag.
TEST(PageDecode, APageTypeIsReadByItsBits) {
  // `tree` means the reader accepts the page, `leaf` is the reader's verdict, and `whole` means
  // the whole-page rules also accept it.
  const struct {
    std::uint16_t flags;
    bool tree, leaf, whole;
  } cases[] = {
      {leafPageFlag, true, true, true},
      {branchPageFlag, true, false, true},
      {leafPageFlag | branchPageFlag, true, true, false},
      {leafPageFlag | freelistPageFlag, true, true, false},
      {metaPageFlag, false, false, false},
      {0, false, false, false},
  };
  for (const auto& c : cases) {
    // Only a page flagged purely as a branch needs branch elements; every other flag set is tried
    // on a leaf image.
    std::string page = c.flags == branchPageFlag ? image(7, branchPageFlag, {{0, "a", "", 5}})
                                                 : image(7, leafPageFlag, {{0, "a", "A"}});
    setPageFlags(bytes(page), c.flags);
    const PageRef ref{bytes(page), page.size(), false};
    EXPECT_EQ(treePageShape(bytes(page), page.size()) == TreePageShape::kReads, c.tree) << c.flags;
    if (c.tree) {
      EXPECT_EQ(ref.isLeaf(), c.leaf) << c.flags;
      EXPECT_EQ(ref.isBranch(), !c.leaf) << c.flags;
    }
    // The whole-page check rejects any mix of type bits, and every rejection here must be flagged
    // as a wrong type.
    auto whole = treePageWholeFault(PageBytes{bytes(page), page.size(), page.size()}, 7);
    EXPECT_EQ(!whole, c.whole) << c.flags;
    if (whole) {
      EXPECT_TRUE(whole->wrongType) << c.flags;
    }
  }
}

TEST(PageDecode, FreeListIds) {
  // 40 bytes: the header plus three 8-byte ids.
  std::string page(16 + 8 * 3, '\0');
  setPageHeader(bytes(page), 2, freelistPageFlag, 3, 0);
  // The ids are stored in descending order, 9, 8, 7.
  for (std::size_t i = 0; i < 3; ++i) store64(bytes(page) + 16 + 8 * i, 9 - i);
  auto ids = decodeFreelistIds(PageBytes{bytes(page), page.size(), page.size()});
  ASSERT_TRUE(ids) << ids.error().what;
  EXPECT_EQ(*ids, (std::vector<pgid>{9, 8, 7}));  // as stored: order is the reader's rule
  // The engine needs only the ids; the whole-page reading also judges the bytes after them.
  std::string tail = page + std::string(8, '\0');
  // The 48-byte tail page ends in a non-zero byte at 47, just past the last id.
  tail.back() = 'x';
  EXPECT_TRUE(decodeFreelistIds(PageBytes{bytes(tail), tail.size(), tail.size()}));
  // The second argument asks for the whole-page reading, which rejects that stray byte.
  EXPECT_FALSE(decodeFreelistIds(PageBytes{bytes(tail), tail.size(), tail.size()}, true));

  // A count too large for the header's field sits in the first id slot.
  std::string big(16 + 8 + 8 * 2, '\0');
  // A header count of 0xFFFF means the real count is in the first id slot, here 2, and the ids 4
  // and 5 follow it.
  setPageHeader(bytes(big), 2, freelistPageFlag, 0xFFFF, 0);
  store64(bytes(big) + 16, 2);
  store64(bytes(big) + 24, 4);
  store64(bytes(big) + 32, 5);
  auto bigIds = decodeFreelistIds(PageBytes{bytes(big), big.size(), big.size()});
  ASSERT_TRUE(bigIds) << bigIds.error().what;
  EXPECT_EQ(*bigIds, (std::vector<pgid>{4, 5}));

  struct Case {
    const char* name;
    std::string page;
    std::size_t avail;
    const char* want;
  };
  // Page sizes are 40 for `page` and 40 for `big`. The 32-byte cut holds only two of three ids, a
  // 20-byte page ends inside the 8-byte count slot, and the last case puts x at byte 47 of 48.
  const std::vector<Case> cases = {
      {"more ids than the page holds", page.substr(0, 16 + 8 * 2), 16 + 8 * 2,
       "free list of 3 ids out of bounds"},
      {"ids past the end of the file", page, page.size() - 1,
       "the free list's ids lie past the end of the file"},
      {"a count slot past the page", big.substr(0, 20), 20, "free list count out of bounds"},
      {"a count slot past the file", big, 20, "the free list count lies past the end of the file"},
      {"a header past the file", page, 10, "the header lies past the end of the file"},
      {"a byte past the last id", page + std::string(7, '\0') + "x", page.size() + 8,
       "byte 47, past its last record, is not zero"},
  };
  for (Case c : cases) {
    // Each failure is requested under the whole-page reading, so trailing-byte faults are reported
    // as well.
    auto got = decodeFreelistIds(PageBytes{bytes(c.page), c.avail, c.page.size()}, true);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().what, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tome
