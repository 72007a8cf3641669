// tome salvage on small stores laid out page by page, each shaped to sit on one edge of a rule:
// a key equal to a bound, a page exactly at the high-water mark, two versions of a leaf that
// share a single key. Each row says which records come back, the status, and what the report
// and the side file must (and must not) say.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "netmender/tome/testing/scatter_writer.h"
#include "tests/support/temp_dir.h"
#include "tools/tome/history_store.h"
#include "tools/tome/salvage_testing.h"

namespace {

using tometool::testing::Bytes;
using Entries = std::vector<std::tuple<std::uint32_t, std::string, std::string>>;
using tometool::testing::State;

constexpr std::uint64_t kPage = 4096;

// The value of a bucket element whose tree begins at `root`.
std::string BucketAt(std::uint64_t root) {
  Bytes v(16, 0);
  tome::testing::PutU64(v, 0, root);
  return std::string(v.begin(), v.end());
}

Bytes Branch(std::uint64_t id, const std::vector<std::pair<std::string, std::uint64_t>>& children) {
  Bytes p(kPage, 0);
  tome::testing::PutU64(p, 0, id);
  tome::testing::PutU16(p, 8, tome::testing::kBranchFlag);
  tome::testing::PutU16(p, 10, static_cast<std::uint16_t>(children.size()));
  std::size_t data = 16 + 16 * children.size();
  for (std::size_t i = 0; i < children.size(); ++i) {
    const std::size_t el = 16 + 16 * i;
    tome::testing::PutU32(p, el, static_cast<std::uint32_t>(data - el));
    tome::testing::PutU32(p, el + 4, static_cast<std::uint32_t>(children[i].first.size()));
    tome::testing::PutU64(p, el + 8, children[i].second);
    std::copy(children[i].first.begin(), children[i].first.end(),
              p.begin() + static_cast<std::ptrdiff_t>(data));
    data += children[i].first.size();
  }
  return p;
}

Bytes Freelist(std::uint64_t id, const std::vector<std::uint64_t>& ids) {
  Bytes p(kPage, 0);
  tome::testing::PutU64(p, 0, id);
  tome::testing::PutU16(p, 8, tome::testing::kFreelistFlag);
  tome::testing::PutU16(p, 10, static_cast<std::uint16_t>(ids.size()));
  for (std::size_t i = 0; i < ids.size(); ++i) tome::testing::PutU64(p, 16 + 8 * i, ids[i]);
  return p;
}

Bytes Leaf(std::uint64_t id, const Entries& entries) {
  return tome::testing::LeafImage(id, entries, kPage);
}

// A top-level leaf that holds the one bucket "libnetwork", its tree at `root`.
Bytes Top(std::uint64_t id, std::uint64_t root) {
  return Leaf(id, {{tome::testing::kBucketLeafFlag, "libnetwork", BucketAt(root)}});
}

// A page that reads as nothing: what a bad sector or a torn write leaves.
Bytes Garbled() {
  return Bytes(kPage, 0xEE);
}

// A store being laid out: its pages by id, the rest zero.
struct Laid {
  std::map<std::uint64_t, Bytes> pages;

  // Both metas: the newest (txid 7, page 1) and the one before (txid 6, page 0).
  void Metas(std::uint64_t newRoot, std::uint64_t oldRoot, std::uint64_t freelist,
             std::uint64_t highWater) {
    pages[1] = tome::testing::MetaPage(1, kPage, newRoot, 0, freelist, highWater, 7);
    pages[0] = tome::testing::MetaPage(0, kPage, oldRoot, 0, freelist, highWater, 6);
  }
  Bytes Flatten() const {
    Bytes out((pages.rbegin()->first + 1) * kPage, 0);
    for (const auto& [id, p] : pages)
      std::copy(p.begin(), p.end(), out.begin() + static_cast<std::ptrdiff_t>(id * kPage));
    return out;
  }
};

struct Row {
  const char* name;
  std::function<Laid()> lay;
  State want;  // the bucket "libnetwork" as it must come back
  std::vector<std::string> reportHas, reportLacks, sideHas;
};

std::vector<Row> Rows() {
  return {
      // The newest commit deleted a..d and changed e; the top-level leaf and the free list are
      // lost, so the scan finds the older leaf (which the older meta's tree names) and the
      // newer one, which share just the key e: the older is the older version of that part.
      {"an older and a newer leaf that share exactly one key",
       [] {
         Laid l;
         l.Metas(2, 3, 6, 7);
         l.pages[2] = Garbled();
         l.pages[3] = Top(3, 5);
         l.pages[4] = Leaf(4, {{0, "e", "e2"}, {0, "f", "f2"}, {0, "g", "g2"}, {0, "h", "h2"}});
         l.pages[5] = Leaf(
             5, {{0, "a", "a1"}, {0, "b", "b1"}, {0, "c", "c1"}, {0, "d", "d1"}, {0, "e", "e1"}});
         l.pages[6] = Garbled();
         return l;
       },
       {{"e", "e2"}, {"f", "f2"}, {"g", "g2"}, {"h", "h2"}},
       {},
       {"competing copies"},
       {"\"libnetwork\" \"e\" page 5 (an older tree names this page; page 4 holds the same keys)"}},
      // The same from the other side: the newest commit added a..d, changed e and deleted
      // f..h, so the newer leaf ends at the key where the older one begins.
      {"a newer and an older leaf that share exactly one key",
       [] {
         Laid l;
         l.Metas(2, 3, 6, 7);
         l.pages[2] = Garbled();
         l.pages[3] = Top(3, 5);
         l.pages[4] = Leaf(
             4, {{0, "a", "a2"}, {0, "b", "b2"}, {0, "c", "c2"}, {0, "d", "d2"}, {0, "e", "e2"}});
         l.pages[5] = Leaf(5, {{0, "e", "e1"}, {0, "f", "f1"}, {0, "g", "g1"}, {0, "h", "h1"}});
         l.pages[6] = Garbled();
         return l;
       },
       {{"a", "a2"}, {"b", "b2"}, {"c", "c2"}, {"d", "d2"}, {"e", "e2"}},
       {},
       {"competing copies"},
       {"\"libnetwork\" \"e\" page 5 (an older tree names this page; page 4 holds the same keys)"}},
      // The leaf from e up to before m is lost; the older version held e, f, g and also m,
      // which the newest commit deleted: e, f and g come back as older copies, while m lies at
      // the lost range's upper bound, outside it, and does not come back.
      {"a lost range whose upper bound is a key an older version held",
       [] {
         Laid l;
         l.Metas(2, 3, 9, 10);
         l.pages[2] = Top(2, 4);
         l.pages[3] = Top(3, 5);
         l.pages[4] = Branch(4, {{"a", 6}, {"e", 7}, {"m", 8}});
         l.pages[5] = Leaf(5, {{0, "a", "a1"},
                               {0, "b", "b1"},
                               {0, "e", "e1"},
                               {0, "f", "f1"},
                               {0, "g", "g1"},
                               {0, "m", "m1"},
                               {0, "n", "n1"}});
         l.pages[6] = Leaf(6, {{0, "a", "a2"}, {0, "b", "b2"}});
         l.pages[7] = Garbled();
         l.pages[8] = Leaf(8, {{0, "n", "n2"}, {0, "o", "o2"}});
         l.pages[9] = Freelist(9, {3, 5});
         return l;
       },
       {{"a", "a2"}, {"b", "b2"}, {"e", "e1"}, {"f", "f1"}, {"g", "g1"}, {"n", "n2"}, {"o", "o2"}},
       {"older copies: 3 record(s)", "\"libnetwork\"/\"g\" (page 5, the older meta's tree)"},
       {"\"libnetwork\"/\"m\""},
       {}},
      // The leaf from e up to before m is lost; a page that no tree names holds its newest copy,
      // e and g, and takes its place. The older version also held f, which lies inside that
      // newer page's span: the newest commit removed it, so it neither comes back nor counts
      // as lost.
      {"a record an older version held inside the span of the newer page that took its place",
       [] {
         Laid l;
         l.Metas(2, 3, 9, 11);
         l.pages[2] = Top(2, 4);
         l.pages[3] = Top(3, 5);
         l.pages[4] = Branch(4, {{"a", 6}, {"e", 7}, {"m", 8}});
         l.pages[5] = Leaf(5, {{0, "e", "e1"}, {0, "f", "f1"}, {0, "g", "g1"}});
         l.pages[6] = Leaf(6, {{0, "a", "a2"}, {0, "b", "b2"}});
         l.pages[7] = Garbled();
         l.pages[8] = Leaf(8, {{0, "m", "m2"}, {0, "n", "n2"}});
         l.pages[9] = Freelist(9, {3, 5});
         l.pages[10] = Leaf(10, {{0, "e", "e2"}, {0, "g", "g2"}});
         return l;
       },
       {{"a", "a2"}, {"b", "b2"}, {"e", "e2"}, {"g", "g2"}, {"m", "m2"}, {"n", "n2"}},
       {"in its place the pages found by the scan at 10"},
       {"1 record(s) that an older version held", "\"libnetwork\"/\"f\""},
       {}},
      // The high-water mark is 6, and the bucket's branch names page 6, where a stale leaf lies
      // in the file's bytes: it is not the tree's.
      {"a branch that names the page at the high-water mark",
       [] {
         Laid l;
         l.Metas(2, 2, 3, 6);
         l.pages[2] = Top(2, 4);
         l.pages[3] = Freelist(3, {});
         l.pages[4] = Branch(4, {{"a", 5}, {"e", 6}});
         l.pages[5] = Leaf(5, {{0, "a", "a2"}, {0, "b", "b2"}});
         l.pages[6] = Leaf(6, {{0, "e", "stale"}, {0, "f", "stale"}});
         return l;
       },
       {{"a", "a2"}, {"b", "b2"}},
       {"unreadable: page 6 lies past the high-water mark", "nothing found to take its place"},
       {},
       {}},
      // The first leaf also holds e, the key its parent gives the next leaf. Its keys stay within
      // the parent's own range, so the leaf keeps its place, named as suspect; but its copy of e
      // lies outside the range its parent gives it and gives way to the next leaf's, which lies
      // in place (the higher page id alone would have kept the wrong one).
      {"a leaf holding a key equal to its parent's next separator",
       [] {
         Laid l;
         l.Metas(2, 2, 3, 7);
         l.pages[2] = Top(2, 4);
         l.pages[3] = Freelist(3, {});
         l.pages[4] = Branch(4, {{"a", 6}, {"e", 5}});
         l.pages[5] = Leaf(5, {{0, "e", "e2"}, {0, "f", "f2"}});
         l.pages[6] = Leaf(6, {{0, "a", "a2"}, {0, "b", "b2"}, {0, "e", "wrong"}});
         return l;
       },
       {{"a", "a2"}, {"b", "b2"}, {"e", "e2"}, {"f", "f2"}},
       {"suspect: page 6: its keys leave the range its parent gives it"},
       {},
       {"\"libnetwork\" \"e\" page 6 (its page holds it outside the range its parent gives"}},
      // The leaf from e up to before m is lost; a leaf that no page names holds e and f: it
      // begins exactly at the lost range's lower bound, so it takes the range's place.
      {"a scanned tree whose first key equals the lost range's lower bound",
       [] {
         Laid l;
         l.Metas(2, 2, 3, 9);
         l.pages[2] = Top(2, 4);
         l.pages[3] = Freelist(3, {});
         l.pages[4] = Branch(4, {{"a", 5}, {"e", 6}, {"m", 7}});
         l.pages[5] = Leaf(5, {{0, "a", "a2"}, {0, "b", "b2"}});
         l.pages[6] = Garbled();
         l.pages[7] = Leaf(7, {{0, "m", "m2"}, {0, "n", "n2"}});
         l.pages[8] = Leaf(8, {{0, "e", "e3"}, {0, "f", "f3"}});
         return l;
       },
       {{"a", "a2"}, {"b", "b2"}, {"e", "e3"}, {"f", "f3"}, {"m", "m2"}, {"n", "n2"}},
       {"unreadable: page 6 ", "in its place the pages found by the scan at 8"},
       {},
       {}},
      // The first leaf is lost (keys before e); a leaf that no page names holds a, b and e: its
      // last key is the lost range's upper bound, so it does not fit there, and its records go
      // where their keys belong instead.
      {"a scanned tree whose last key equals the lost range's upper bound",
       [] {
         Laid l;
         l.Metas(2, 2, 3, 8);
         l.pages[2] = Top(2, 4);
         l.pages[3] = Freelist(3, {});
         l.pages[4] = Branch(4, {{"a", 5}, {"e", 6}});
         l.pages[5] = Garbled();
         l.pages[6] = Leaf(6, {{0, "e", "e2"}, {0, "f", "f2"}});
         l.pages[7] = Leaf(7, {{0, "a", "a3"}, {0, "b", "b3"}, {0, "e", "e3"}});
         return l;
       },
       {{"a", "a3"}, {"b", "b3"}, {"e", "e2"}, {"f", "f2"}},
       {"unreadable: page 5 ", "nothing found to take its place", "orphaned: the trees at pages 7"},
       {"in its place the pages found by the scan at 7"},
       {}},
  };
}

TEST(SalvageLaid, EachEdgeOfTheRules) {
  testsupport::TempDir dir;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const tometool::testing::Outcome o =
        tometool::testing::SalvageBytes(dir, row.lay().Flatten(), "laid");
    EXPECT_EQ(o.status, 1) << o.report;
    if (o.status == 2) continue;
    EXPECT_EQ(o.state, row.want) << o.report;
    for (const std::string& s : row.reportHas)
      EXPECT_NE(o.report.find(s), std::string::npos) << s << "\n" << o.report;
    for (const std::string& s : row.reportLacks)
      EXPECT_EQ(o.report.find(s), std::string::npos) << s << "\n" << o.report;
    for (const std::string& s : row.sideHas)
      EXPECT_NE(o.side.find(s), std::string::npos) << s << "\n" << o.side;
  }
}

}  // namespace
