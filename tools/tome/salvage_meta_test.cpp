// tome salvage on stores with history, called through the library: damage to either meta page,
// orphaned pages that hold records, a leaf whose header names another page, and the report of
// what was lost. Each case checks which state comes back, the status and what the report names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "netmender/tome/meta.h"
#include "netmender/tome/testing/scatter_writer.h"
#include "tests/support/temp_dir.h"
#include "tools/tome/history_store.h"
#include "tools/tome/salvage.h"
#include "tools/tome/salvage_report.h"
#include "tools/tome/salvage_testing.h"
#include "tools/tome/scan.h"

namespace {

using tometool::testing::BuildHistoryStore;
using tometool::testing::Bytes;
using tometool::testing::HistoryStore;
using tometool::testing::Outcome;
using tometool::testing::ReadBytes;
using tometool::testing::ReadState;
using tometool::testing::SalvageBytes;
using tometool::testing::State;

constexpr std::uint64_t kPage = 4096;

// The leaves of the bucket "libnetwork" in the tree of meta page `meta`, with their keys.
std::vector<std::pair<tome::pgid, std::vector<std::string>>> NetworkLeaves(const Bytes& bytes,
                                                                           std::uint64_t meta) {
  tometool::PageFile f(bytes);
  std::vector<std::pair<tome::pgid, std::vector<std::string>>> out;
  std::vector<tome::pgid> stack;
  for (const tometool::Entry& e : f.Read(f.ReadMeta(meta).meta.root.root).entries)
    if (e.isBucket() && e.key == "libnetwork")
      stack.push_back(tome::decodeBucketValue(e.value)->header.root);
  while (!stack.empty()) {
    const tometool::Page p = f.Read(stack.back());
    const tome::pgid id = stack.back();
    stack.pop_back();
    for (const tometool::Child& c : p.children) stack.push_back(c.child);
    if (p.kind != tometool::Kind::Leaf) continue;
    std::vector<std::string> keys;
    for (const tometool::Entry& e : p.entries) keys.emplace_back(e.key);
    out.emplace_back(id, std::move(keys));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Overwrites with `fill` every leaf page of the file that holds one of `keys`: the pages of the
// newest tree and the older copies alike, so that no intact copy of those records is left.
void GarbleEveryCopy(Bytes& bytes, const std::vector<std::string>& keys, std::uint8_t fill) {
  const tometool::PageFile f(bytes);
  std::vector<tome::pgid> pages;
  for (tome::pgid id = 2; id < f.Pages(); ++id) {
    const tometool::Page p = f.Read(id);
    for (const tometool::Entry& e : p.entries)
      if (std::find(keys.begin(), keys.end(), e.key) != keys.end()) {
        pages.push_back(id);
        break;
      }
  }
  for (tome::pgid id : pages)
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(id * kPage), kPage, fill);
}

// The first key whose value differs between the last two commits.
std::string ChangedKey(const HistoryStore& h) {
  const State& older = h.states[h.states.size() - 2];
  for (const auto& [k, v] : h.states.back())
    if (auto it = older.find(k); it != older.end() && it->second != v) return k;
  ADD_FAILURE() << "no value changed between the last two commits";
  return "";
}

struct Field {
  const char* name;
  std::size_t offset, width;
};

constexpr Field kMetaFields[] = {
    {"magic", 16, 4}, {"version", 20, 4},       {"pageSize", 24, 4}, {"flags", 28, 4},
    {"root", 32, 8},  {"root sequence", 40, 8}, {"freelist", 48, 8}, {"pgid", 56, 8},
    {"txid", 64, 8},  {"checksum", 72, 8},
};

// Every field of the newest and of the older meta, garbled whole or by one low bit: salvage
// keeps exactly the newest commit's records, says the meta is damaged, and status is 1. Where
// the other meta's tree was compared, its copies that differ are in the side file.
TEST(SalvageMeta, EveryFieldOfEitherMetaKeepsTheNewestCommit) {
  testsupport::TempDir dir;
  const HistoryStore h = BuildHistoryStore(dir.File("history.db"));
  const Bytes original = ReadBytes(h.path);
  const std::string changed = ChangedKey(h);
  ASSERT_NE(h.states.back(), h.states[h.states.size() - 2]);
  for (const bool newest : {true, false}) {
    const std::uint64_t meta = newest ? h.newestMeta : 1 - h.newestMeta;
    for (const Field& field : kMetaFields) {
      for (const std::uint8_t pattern : {std::uint8_t{0xA5}, std::uint8_t{0x01}}) {
        SCOPED_TRACE(std::string(newest ? "newest" : "older") + " meta, " + field.name +
                     (pattern == 0x01 ? ", one bit" : ", garbled"));
        Bytes bytes = original;
        const std::size_t width = pattern == 0x01 ? 1 : field.width;
        for (std::size_t i = 0; i < width; ++i) bytes[meta * kPage + field.offset + i] ^= pattern;
        const Outcome o = SalvageBytes(dir, bytes, "meta");
        EXPECT_EQ(o.status, 1) << o.report;
        EXPECT_NE(o.report.find("meta: meta page " + std::to_string(meta)), std::string::npos)
            << o.report;
        EXPECT_TRUE(o.state == h.states.back()) << "not the newest commit's records\n" << o.report;
        if (o.report.find("compared: ") != std::string::npos) {
          EXPECT_NE(o.side.find("\"" + changed + "\" page "), std::string::npos) << o.report;
        }
      }
    }
  }
}

// Two fields of the newest meta garbled, its txid one of them: nothing tells which commit is
// newer. Salvage keeps the tree of the meta that validates, and every record where the other
// tree differs is named: its copy is in the side file and the report says a copy was chosen.
TEST(SalvageMeta, WhenNothingTellsTheNewestCommitEveryDifferenceIsNamed) {
  testsupport::TempDir dir;
  const HistoryStore h = BuildHistoryStore(dir.File("history.db"));
  Bytes bytes = ReadBytes(h.path);
  for (const std::size_t at : {std::size_t{40}, std::size_t{64}})  // root sequence, txid
    for (std::size_t i = 0; i < 8; ++i) bytes[h.newestMeta * kPage + at + i] ^= 0xA5;
  const Outcome o = SalvageBytes(dir, bytes, "rival");
  EXPECT_EQ(o.status, 1) << o.report;
  EXPECT_NE(o.report.find("its age is unknown"), std::string::npos) << o.report;
  EXPECT_TRUE(o.state == h.states[h.states.size() - 2]) << o.report;
  std::size_t differ = 0;
  for (const auto& [k, v] : h.states.back()) {
    if (auto it = o.state.find(k); it != o.state.end() && it->second == v) continue;
    ++differ;
    EXPECT_NE(o.side.find("\"" + k + "\" page "), std::string::npos) << k;
  }
  EXPECT_GT(differ, 0u);
  EXPECT_NE(o.report.find("competing copies: "), std::string::npos) << o.report;
}

// An intact store with history comes back whole at status 0 and without a side file: the older
// meta's tree is the commit before, not a competing copy.
TEST(SalvageMeta, AnIntactStoreWithHistoryIsStatusZero) {
  testsupport::TempDir dir;
  const HistoryStore h = BuildHistoryStore(dir.File("history.db"));
  const Outcome o = SalvageBytes(dir, ReadBytes(h.path), "intact");
  EXPECT_EQ(o.status, 0) << o.report;
  EXPECT_TRUE(o.state == h.states.back());
  EXPECT_EQ(o.side, "");
  EXPECT_EQ(o.report.find("\nsummary: kept "), o.report.find('\n')) << "the summary comes first\n"
                                                                    << o.report;
}

// Damage the check sees in the older meta page's own bytes (past its record, which still
// validates) is damage of the file: the new file holds the newest commit whole, but the status
// says that the file was not sound, and the report names the finding.
TEST(SalvageMeta, DamageInTheOlderMetaPagesBytesIsStatusOne) {
  testsupport::TempDir dir;
  const HistoryStore h = BuildHistoryStore(dir.File("history.db"));
  Bytes bytes = ReadBytes(h.path);
  const std::uint64_t older = 1 - h.newestMeta;
  bytes[older * kPage + 200] = 0x5A;
  const Outcome o = SalvageBytes(dir, bytes, "olderroom");
  EXPECT_EQ(o.status, 1) << o.report;
  EXPECT_TRUE(o.state == h.states.back()) << o.report;
  EXPECT_NE(o.report.find("  meta page " + std::to_string(older) + ": "), std::string::npos)
      << o.report;
}

// A leaf whose only damage is the page id in its header still gives its records: the tree
// names it and its keys fit the range.
TEST(SalvageMeta, ALeafWithAWrongOwnIdStillGivesItsRecords) {
  testsupport::TempDir dir;
  const HistoryStore h = BuildHistoryStore(dir.File("history.db"));
  Bytes bytes = ReadBytes(h.path);
  const auto leaves = NetworkLeaves(bytes, h.newestMeta);
  ASSERT_GE(leaves.size(), 3u);
  const tome::pgid leaf = leaves[leaves.size() / 2].first;
  tome::testing::PutU64(bytes, leaf * kPage, leaf + 1000);
  const Outcome o = SalvageBytes(dir, bytes, "wrongid");
  EXPECT_EQ(o.status, 1) << o.report;
  EXPECT_TRUE(o.state == h.states.back()) << o.report;
  EXPECT_NE(o.report.find("page header: pages " + std::to_string(leaf) + " "), std::string::npos)
      << o.report;
}

// A page that the file accounts as in use (below the high-water mark, not free) but that no tree
// names: its records are used even though the tree reads. The tree's copies win; keys only the
// orphan holds come back and are named; the orphan's other copies go to the side file.
TEST(SalvageMeta, OrphanedRecordsAreUsedWhenTheTreeReads) {
  testsupport::TempDir dir;
  const HistoryStore h = BuildHistoryStore(dir.File("history.db"));
  Bytes bytes = ReadBytes(h.path);
  const State& now = h.states.back();
  const std::string shared = now.rbegin()->first;  // in the tree, on the last leaf
  const std::string fresh1 = shared + "x1/", fresh2 = shared + "x2/";
  const tome::pgid orphan = bytes.size() / kPage;
  const Bytes page = tome::testing::LeafImage(
      orphan, {{0, shared, "orphan copy"}, {0, fresh1, "one"}, {0, fresh2, "two"}}, kPage);
  bytes.insert(bytes.end(), page.begin(), page.end());
  for (std::uint64_t m = 0; m < 2; ++m) {
    tome::Meta meta = tome::Meta::decode(bytes.data() + m * kPage + 16);
    meta.pgid = orphan + 1;
    meta.checksum = meta.sum64();
    meta.encode(bytes.data() + m * kPage + 16);
  }
  const Outcome o = SalvageBytes(dir, bytes, "orphan");
  EXPECT_EQ(o.status, 1) << o.report;
  State want = now;
  want[fresh1] = "one";
  want[fresh2] = "two";
  EXPECT_TRUE(o.state == want) << o.report;
  EXPECT_NE(o.report.find("orphaned: the trees at pages " + std::to_string(orphan)),
            std::string::npos)
      << o.report;
  EXPECT_NE(o.report.find("orphaned records: 2 record(s)"), std::string::npos) << o.report;
  EXPECT_NE(o.side.find("\"" + shared + "\" page " + std::to_string(orphan)), std::string::npos)
      << o.side;
}

// A leaf of network records lost: the report counts the records an older version held there,
// gives the key range, and names the networks whose network record did not come back.
TEST(SalvageMeta, TheReportSaysWhichNetworksLostARecord) {
  testsupport::TempDir dir;
  const HistoryStore h = BuildHistoryStore(dir.File("history.db"), 60);
  Bytes bytes = ReadBytes(h.path);
  const std::string prefix = "docker/network/v1.0/network/";
  std::string lostKey;
  tome::pgid leaf = 0;
  for (const auto& [id, keys] : NetworkLeaves(bytes, h.newestMeta)) {
    for (const std::string& k : keys)
      if (k.rfind(prefix, 0) == 0 && h.states[h.states.size() - 2].count(k) != 0) {
        lostKey = k;
        leaf = id;
      }
    if (leaf != 0) break;
  }
  ASSERT_NE(leaf, 0u);
  GarbleEveryCopy(bytes, {lostKey}, 0xEE);
  const Outcome o = SalvageBytes(dir, bytes, "lostnet");
  EXPECT_EQ(o.status, 1) << o.report;
  EXPECT_EQ(o.state.count(lostKey), 0u);
  EXPECT_NE(o.report.find("\nlost: "), std::string::npos) << o.report;
  const std::string id = lostKey.substr(prefix.size(), lostKey.size() - prefix.size() - 1);
  const std::string all = o.report + o.list;
  EXPECT_NE(all.find("network " + id + ": network record did not come back"), std::string::npos)
      << o.report;
  EXPECT_NE(o.report.find("networks: "), std::string::npos) << o.report;
}

// Many leaves of the newest tree lost, their older copies intact: the records come back from
// those, the report stays short (each list bounded, a summary first), and the file beside NEW
// lists every record that came back from an older copy, whole.
TEST(SalvageMeta, OnALargeLossTheReportStaysShortAndTheFullListIsBeside) {
  testsupport::TempDir dir;
  const HistoryStore h = BuildHistoryStore(dir.File("history.db"), 150);
  Bytes bytes = ReadBytes(h.path);
  const auto leaves = NetworkLeaves(bytes, h.newestMeta);
  std::vector<std::string> garbled;
  for (std::size_t i = 1; i < leaves.size(); i += 2) {
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(leaves[i].first * kPage), kPage, 0x3C);
    garbled.insert(garbled.end(), leaves[i].second.begin(), leaves[i].second.end());
  }
  const Outcome o = SalvageBytes(dir, bytes, "large");
  EXPECT_EQ(o.status, 1);
  // Every record the full list names as an older copy was on a garbled leaf (or in its range),
  // and came back with a value an older commit wrote.
  const std::string mark = "older copy \"libnetwork\"/\"";
  std::size_t listed = 0;
  for (std::size_t at = o.list.find(mark); at != std::string::npos; at = o.list.find(mark, at)) {
    at += mark.size();
    const std::string key = o.list.substr(at, o.list.find('"', at) - at);
    ++listed;
    ASSERT_EQ(o.state.count(key), 1u) << key;
    bool written = false;
    for (const State& s : h.states)
      written = written || (s.count(key) && s.at(key) == o.state.at(key));
    EXPECT_TRUE(written) << key;
    const bool removed = h.states.back().count(key) == 0;
    EXPECT_TRUE(removed || std::find(garbled.begin(), garbled.end(), key) != garbled.end()) << key;
  }
  ASSERT_GT(listed, 2 * tometool::kReportLines);
  EXPECT_NE(o.report.find("; " + std::to_string(listed) +
                          " record(s) from a copy older than the newest commit"),
            std::string::npos)
      << o.report;
  EXPECT_LT(std::count(o.report.begin(), o.report.end(), '\n'), 12 * tometool::kReportLines)
      << o.report;
  EXPECT_NE(o.report.find("full list: " + dir.File("large.new.lost")), std::string::npos);
}

// Every copy of many records garbled, the newest and the older alike: nothing names what was
// lost but the ranges, and the report says that it cannot tell how many records those held.
TEST(SalvageMeta, WithEveryCopyLostTheRangesAreNamed) {
  testsupport::TempDir dir;
  const HistoryStore h = BuildHistoryStore(dir.File("history.db"), 60);
  Bytes bytes = ReadBytes(h.path);
  const auto leaves = NetworkLeaves(bytes, h.newestMeta);
  ASSERT_GE(leaves.size(), 3u);
  GarbleEveryCopy(bytes, leaves[1].second, 0x3C);
  const Outcome o = SalvageBytes(dir, bytes, "every");
  EXPECT_EQ(o.status, 1);
  for (const std::string& k : leaves[1].second) EXPECT_EQ(o.state.count(k), 0u) << k;
  // The range is the lost leaf's, as its parent gives it (the report cuts keys at 64 bytes).
  const std::string& first = leaves[1].second.front();
  EXPECT_NE(o.report.find("keys from \"" + first.substr(0, 64) + "\""), std::string::npos)
      << o.report;
  EXPECT_NE(o.report.find("an unknown number of records lost"), std::string::npos) << o.report;
}

}  // namespace

// A damaged meta is still read for what its sound fields tell. An older meta whose txid field
// alone is damaged has a checksum that matches the txid one below the newest: it is mended to
// that commit (even where the damage made it look newer), not taken as a tree of unknown age.
// A newest meta whose high-water mark damage lowered fails its checksum, so that mark hides
// none of the pages above it.
TEST(SalvageMeta, ADamagedMetaIsReadForWhatItStillTells) {
  testsupport::TempDir dir;
  const HistoryStore h = BuildHistoryStore(dir.File("history.db"));
  const Bytes original = ReadBytes(h.path);
  const std::uint64_t newest = h.newestMeta, older = 1 - h.newestMeta;
  const tome::Meta now = tome::Meta::decode(original.data() + newest * kPage + 16);
  const std::string mendedTo = ", but the checksum matches txid " + std::to_string(now.txid - 1);
  struct Row {
    std::string name;
    std::uint64_t meta;
    std::size_t offset;  // of a 64-bit field
    std::uint64_t value;
    std::vector<std::string> reportHas, reportLacks;
  };
  const std::uint64_t garbled = (now.txid - 1) ^ 0xA5A5A5A5A5A5A5A5ULL;
  const Row rows[] = {
      {"the older meta's txid garbled",
       older,
       64,
       garbled,
       {"its txid field says " + std::to_string(garbled) + mendedTo},
       {"its age is unknown"}},
      {"the older meta's txid raised to one past the newest",
       older,
       64,
       now.txid + 1,
       {"its txid field says " + std::to_string(now.txid + 1) + mendedTo},
       {"its age is unknown"}},
      {"the newest meta's high-water mark lowered to 2",
       newest,
       56,
       2,
       {"meta: meta page " + std::to_string(newest)},
       {"past the high-water mark"}},
      {"the newest meta's high-water mark lowered to half",
       newest,
       56,
       now.pgid / 2,
       {"meta: meta page " + std::to_string(newest)},
       {"past the high-water mark"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes bytes = original;
    tome::testing::PutU64(bytes, row.meta * kPage + row.offset, row.value);
    const Outcome o = SalvageBytes(dir, bytes, "told");
    EXPECT_EQ(o.status, 1) << o.report;
    EXPECT_TRUE(o.state == h.states.back()) << "not the newest commit's records\n" << o.report;
    for (const std::string& s : row.reportHas)
      EXPECT_NE(o.report.find(s), std::string::npos) << s << "\n" << o.report;
    for (const std::string& s : row.reportLacks)
      EXPECT_EQ(o.report.find(s), std::string::npos) << s << "\n" << o.report;
  }
}
