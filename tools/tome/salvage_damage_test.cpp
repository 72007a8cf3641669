// tome salvage over a table of damage on stores with history (several commits, so that both
// metas name real trees and older versions of pages lie on disk), called through the library.
// Each case damages the newest tree in one way, at several positions, and compares what came
// back record by record: with the newest commit where its copy still reads, with the newest
// intact copy (the older meta's tree) where it does not; never a record no commit wrote, never
// status 0 unless the new file holds exactly the newest commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "netmender/tome/db.h"
#include "netmender/tome/meta.h"
#include "netmender/tome/testing/scatter_writer.h"
#include "tests/support/temp_dir.h"
#include "tools/mkstore/layout.h"
#include "tools/tome/history_store.h"
#include "tools/tome/salvage.h"
#include "tools/tome/salvage_testing.h"
#include "tools/tome/scan.h"

namespace {

using tome::pgid;
using tome::testing::GetU16;
using tome::testing::GetU32;
using tome::testing::PutU16;
using tome::testing::PutU32;
using tome::testing::PutU64;
using tometool::testing::BuildHistoryStore;
using tometool::testing::Bytes;
using tometool::testing::HistoryStore;
using tometool::testing::Outcome;
using tometool::testing::ReadBytes;
using tometool::testing::ReadState;
using tometool::testing::SalvageBytes;
using tometool::testing::State;

constexpr std::uint64_t kPage = 4096;

// A page of the bucket "libnetwork" as the test finds it: its keys, and where its parent
// names it (the parent branch and the element there; none for the bucket's root).
struct TreePage {
  pgid id = 0;
  bool leaf = false;
  std::vector<std::string> keys;
  pgid parent = 0;
  std::size_t slot = 0;
};

// Every page of the bucket "libnetwork" in the tree of meta page `meta`, in key order.
std::vector<TreePage> NetworkPages(const Bytes& bytes, std::uint64_t meta) {
  tometool::PageFile f(bytes);
  std::vector<TreePage> out;
  std::function<void(pgid, pgid, std::size_t)> walk = [&](pgid id, pgid parent, std::size_t slot) {
    const tometool::Page p = f.Read(id);
    TreePage t{id, p.kind == tometool::Kind::Leaf, {}, parent, slot};
    for (const tometool::Entry& e : p.entries) t.keys.emplace_back(e.key);
    for (const tometool::Child& c : p.children) t.keys.emplace_back(c.key);
    out.push_back(t);
    for (std::size_t i = 0; i < p.children.size(); ++i) walk(p.children[i].child, id, i);
  };
  for (const tometool::Entry& e : f.Read(f.ReadMeta(meta).meta.root.root).entries)
    if (e.isBucket() && e.key == mkstore::kBucket)
      walk(tome::decodeBucketValue(e.value)->header.root, 0, 0);
  return out;
}

std::vector<TreePage> Leaves(const std::vector<TreePage>& pages) {
  std::vector<TreePage> out;
  std::copy_if(pages.begin(), pages.end(), std::back_inserter(out),
               [](const TreePage& p) { return p.leaf; });
  return out;
}

// The leaves of the newest tree that the last commit wrote (the older meta's tree has its own,
// intact copy of their range), with a parent and at least `records` records.
std::vector<TreePage> RewrittenLeaves(const Bytes& bytes, const HistoryStore& h,
                                      std::size_t records) {
  std::set<pgid> older;
  for (const TreePage& p : NetworkPages(bytes, 1 - h.newestMeta)) older.insert(p.id);
  std::vector<TreePage> out;
  for (const TreePage& p : Leaves(NetworkPages(bytes, h.newestMeta)))
    if (older.count(p.id) == 0 && p.parent != 0 && p.slot > 0 && p.keys.size() >= records)
      out.push_back(p);
  return out;
}

std::size_t At(pgid page) {
  return static_cast<std::size_t>(page * kPage);
}

// The byte offset of leaf element i's key, and its key and value sizes.
std::size_t KeyAt(const Bytes& b, pgid page, std::size_t i) {
  const std::size_t e = At(page) + 16 + 16 * i;
  return e + GetU32(b, e + 4);
}

// A damaged leaf: its keys, and the range its parent gives it.
struct Damage;
Damage LeafDamage(const Bytes& b, const HistoryStore& h, const TreePage& leaf);

// What a case expects beyond the rules every case keeps.
enum class Expect {
  kNewest,       // every record comes back as the newest commit has it
  kOlderIntact,  // the damaged range comes back as the older meta's tree has it
  kSound,        // only the rules every case keeps
};

struct Damage {
  std::set<std::string> touched;  // keys whose newest copy the damage made unreadable
  // The key range of the damaged page: a record the newest commit removed from it may come
  // back from the older copy (named as one).
  std::optional<std::string> lo, hi;
  Expect expect = Expect::kNewest;
  std::set<std::string> invented;  // keys the damage wrote that no commit wrote
  std::string networkGone;         // a network whose network record cannot come back
  bool bounded = false;            // lost ranges are bounded by keys that came back
  bool everyCopy = false;          // no copy of the touched records is left: nothing names them
};

// Whether the report (which cuts keys after 64 bytes) or the full list names `key`.
Damage LeafDamage(const Bytes& b, const HistoryStore& h, const TreePage& leaf) {
  Damage d;
  d.touched = {leaf.keys.begin(), leaf.keys.end()};
  d.lo = leaf.keys.front();
  d.expect = Expect::kOlderIntact;
  for (const TreePage& p : NetworkPages(b, h.newestMeta))
    if (p.id == leaf.parent && leaf.slot + 1 < p.keys.size()) d.hi = p.keys[leaf.slot + 1];
  return d;
}

bool Named(const Outcome& o, const std::string& key) {
  const std::string whole = "\"" + key + "\"";
  const std::string cut = key.size() <= 64 ? whole
                                           : "\"" + key.substr(0, 64) + "\"...(" +
                                                 std::to_string(key.size()) + " bytes)";
  return o.report.find(cut) != std::string::npos || o.list.find(whole) != std::string::npos;
}

// The rules every damaged case keeps: status 1; every record the damage did not touch is the
// newest commit's; a touched record comes back with a value some commit wrote, named when it
// is older than the newest; a touched record of the older commit that did not come back is
// named as lost; nothing comes back that no commit wrote.
void ExpectSound(const Outcome& o, const HistoryStore& h, const Damage& d) {
  const State& newest = h.states.back();
  const State& older = h.states[h.states.size() - 2];
  EXPECT_EQ(o.status, 1) << o.report;
  for (const auto& [k, v] : newest) {
    if (d.touched.count(k) != 0) continue;
    auto got = o.state.find(k);
    ASSERT_NE(got, o.state.end()) << "untouched record lost: " << k << "\n" << o.report;
    EXPECT_EQ(got->second, v) << k;
  }
  for (const auto& [k, v] : o.state) {
    EXPECT_EQ(d.invented.count(k), 0u) << "invented record kept: " << k << "\n" << o.report;
    auto now = newest.find(k);
    if (now != newest.end() && now->second == v) continue;
    bool written = false;
    for (const State& s : h.states) written = written || (s.count(k) != 0 && s.at(k) == v);
    EXPECT_TRUE(written) << "a value no commit wrote: " << k << "\n" << o.report;
    const bool inRange = d.lo && k >= *d.lo && (!d.hi || k < *d.hi);
    EXPECT_TRUE(d.touched.count(k) != 0 || inRange)
        << "an older value of an untouched record: " << k;
    EXPECT_TRUE(Named(o, k)) << "older copy not named: " << k << "\n" << o.report;
  }
  for (const std::string& k : d.touched) {
    if (d.everyCopy || o.state.count(k) != 0 || older.count(k) == 0) continue;
    EXPECT_TRUE(Named(o, k)) << "lost record not named: " << k << "\n" << o.report;
  }
  if (d.expect == Expect::kNewest) {
    State want = newest;
    for (const std::string& k : d.touched) want.erase(k);
    State got = o.state;
    for (const std::string& k : d.touched) got.erase(k);
    EXPECT_TRUE(got == want) << o.report;
  } else if (d.expect == Expect::kOlderIntact) {
    for (const std::string& k : d.touched) {
      if (older.count(k) == 0) continue;
      auto got = o.state.find(k);
      ASSERT_NE(got, o.state.end()) << "the older meta's intact copy was not used: " << k << "\n"
                                    << o.report;
      EXPECT_EQ(got->second, older.at(k)) << k;
    }
  }
}

// Every lost range the report bounds by a key that came back names a key that did come back.
void ExpectBoundedRanges(const Outcome& o) {
  // A whole bucket named as lost while records of it came back is not bounded.
  EXPECT_EQ(o.report.find("\"libnetwork\", keys from the first to the last: "), std::string::npos)
      << o.report;
  const std::string after = "keys after \"";
  for (std::size_t at = o.report.find(after); at != std::string::npos;
       at = o.report.find(after, at)) {
    at += after.size();
    const std::string shown = o.report.substr(at, o.report.find('"', at) - at);
    EXPECT_TRUE(std::any_of(o.state.begin(), o.state.end(), [&](const auto& kv) {
      return kv.first.rfind(shown, 0) == 0;
    })) << shown;
  }
}

using DamageFn = std::function<std::optional<Damage>(Bytes&, const HistoryStore&, std::size_t)>;

struct Case {
  const char* name;
  DamageFn damage;
};

// A bit of a leaf's first key flipped, the order of its keys still holding.
std::optional<Damage> FlipFirstKey(Bytes& b, const HistoryStore& h, std::size_t pick) {
  const auto leaves = RewrittenLeaves(b, h, 2);
  if (leaves.empty()) return std::nullopt;
  const TreePage& leaf = leaves[pick % leaves.size()];
  const std::string& first = leaf.keys[0];
  const State& newest = h.states.back();
  for (std::size_t at = first.size() - 2; at > first.size() / 2; --at) {
    for (const int bit : {1, 2, 4}) {
      std::string flipped = first;
      flipped[at] = static_cast<char>(flipped[at] ^ bit);
      if (flipped >= leaf.keys[1] || newest.count(flipped) != 0) continue;
      Damage d = LeafDamage(b, h, leaf);
      d.touched = {first};
      d.invented = {flipped};
      b[KeyAt(b, leaf.id, 0) + at] ^= static_cast<std::uint8_t>(bit);
      return d;
    }
  }
  return std::nullopt;
}

// A leaf's count dropped to `Count`: its records' bytes from there on lie past what it now holds,
// and the leaf no longer reads. Only leaves that held at least two records more are picked.
template <std::uint16_t Count>
std::optional<Damage> CountDropped(Bytes& b, const HistoryStore& h, std::size_t pick) {
  const auto leaves = RewrittenLeaves(b, h, Count + 2u);
  if (leaves.empty()) return std::nullopt;
  const TreePage& leaf = leaves[pick % leaves.size()];
  Damage d = LeafDamage(b, h, leaf);
  PutU16(b, At(leaf.id) + 10, Count);
  return d;
}

// The size of a leaf's last value shrank by 2: the value reads cut short.
std::optional<Damage> ValueShrunk(Bytes& b, const HistoryStore& h, std::size_t pick) {
  const auto leaves = RewrittenLeaves(b, h, 2);
  if (leaves.empty()) return std::nullopt;
  const TreePage& leaf = leaves[pick % leaves.size()];
  const std::size_t e = At(leaf.id) + 16 + 16 * (leaf.keys.size() - 1);
  Damage d = LeafDamage(b, h, leaf);
  PutU32(b, e + 12, GetU32(b, e + 12) - 2);
  return d;
}

// A branch's child pointer names the older meta's copy of that child's range, a page the
// newest commit freed: the newest leaf is named by nothing.
std::optional<Damage> ChildToOlderPage(Bytes& b, const HistoryStore& h, std::size_t pick) {
  const auto leaves = RewrittenLeaves(b, h, 1);
  const auto older = Leaves(NetworkPages(b, 1 - h.newestMeta));
  for (std::size_t n = 0; n < leaves.size(); ++n) {
    const TreePage& leaf = leaves[(pick + n) % leaves.size()];
    for (const TreePage& o : older) {
      if (o.keys.front() != leaf.keys.front()) continue;
      PutU64(b, At(leaf.parent) + 16 + 16 * leaf.slot + 8, o.id);
      return Damage{};
    }
  }
  return std::nullopt;
}

// The newest meta's root names the older meta's root page (checksum mended: only the pointer is
// wrong).
std::optional<Damage> RootToOlderPage(Bytes& b, const HistoryStore& h, std::size_t) {
  const std::size_t at = At(h.newestMeta) + 16;
  tome::Meta m = tome::Meta::decode(b.data() + at);
  const tome::Meta other = tome::Meta::decode(b.data() + At(1 - h.newestMeta) + 16);
  if (m.root.root == other.root.root) return std::nullopt;
  m.root.root = other.root.root;
  m.checksum = m.sum64();
  m.encode(b.data() + at);
  return Damage{};
}

// A bit of a branch key flipped, the order of the branch's keys still holding; the leaf below
// is intact.
std::optional<Damage> FlipBranchKey(Bytes& b, const HistoryStore& h, std::size_t pick) {
  std::vector<TreePage> branches;
  for (const TreePage& p : NetworkPages(b, h.newestMeta))
    if (!p.leaf && p.keys.size() >= 3) branches.push_back(p);
  if (branches.empty()) return std::nullopt;
  const TreePage& br = branches[pick % branches.size()];
  const std::size_t i = 1 + pick % (br.keys.size() - 2);
  const std::string& key = br.keys[i];
  for (std::size_t at = key.size() - 2; at > key.size() / 2; --at) {
    for (const int bit : {1, 2, 4}) {
      std::string flipped = key;
      flipped[at] = static_cast<char>(flipped[at] ^ bit);
      if (flipped <= br.keys[i - 1] || flipped >= br.keys[i + 1]) continue;
      const std::size_t e = At(br.id) + 16 + 16 * i;
      b[e + GetU32(b, e) + at] ^= static_cast<std::uint8_t>(bit);
      return Damage{};
    }
  }
  return std::nullopt;
}

// Garbage over the last page of a leaf's overflow run (the leaf holds a large value that the
// last two commits each rewrote, so the older meta's tree has its own intact run).
std::optional<Damage> OverflowTail(Bytes& b, const HistoryStore& h, std::size_t pick) {
  const tometool::PageFile f(b);
  for (const TreePage& leaf : RewrittenLeaves(b, h, 1)) {
    const std::uint32_t overflow = f.Read(leaf.id).overflow;
    if (overflow == 0) continue;
    Damage d = LeafDamage(b, h, leaf);
    const std::size_t end = At(leaf.id + overflow + 1);
    for (std::size_t i = 0; i < 40; ++i)
      b[end - 1 - i * 7] = static_cast<std::uint8_t>(0x41 + pick + i);
    return d;
  }
  return std::nullopt;
}

// Every copy of the "none" network's network record garbled (the network has no bridge record),
// the older ones too: the report names the network from the records that came back.
std::optional<Damage> NoneNetworkGone(Bytes& b, const HistoryStore& h, std::size_t pick) {
  if (pick != 0) return std::nullopt;
  const std::string key = mkstore::NetworkKey(mkstore::MakeId(3));
  const tometool::PageFile f(b);
  Damage d;
  for (pgid id = 2; id < f.Pages(); ++id) {
    const tometool::Page p = f.Read(id);
    if (std::none_of(p.entries.begin(), p.entries.end(),
                     [&](const tometool::Entry& e) { return e.key == key; }))
      continue;
    for (const tometool::Entry& e : p.entries) d.touched.emplace(e.key);
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(At(id)), kPage, 0x5A);
  }
  if (d.touched.empty() || h.states.back().count(key) == 0) return std::nullopt;
  d.expect = Expect::kNewest;
  d.networkGone = mkstore::MakeId(3);
  d.everyCopy = true;
  return d;
}

// The file cut short: the pages the newest commit wrote last are gone.
std::optional<Damage> Truncated(Bytes& b, const HistoryStore& h, std::size_t pick) {
  // The pages the newest commit wrote last lie just below its high-water mark.
  const std::size_t mark = tome::Meta::decode(b.data() + At(h.newestMeta) + 16).pgid;
  const std::size_t keep = mark - 2 - pick * 3;
  Damage d;
  for (const TreePage& p : Leaves(NetworkPages(b, h.newestMeta)))
    if (p.id >= keep) d.touched.insert(p.keys.begin(), p.keys.end());
  if (d.touched.empty()) return std::nullopt;
  b.resize(At(keep));
  d.expect = Expect::kSound;
  d.bounded = true;
  return d;
}

const Case kCases[] = {
    {"garbage over the end of an overflow run", OverflowTail},
    {"the none network's record lost everywhere", NoneNetworkGone},
    {"truncated", Truncated},
    {"leaf first key bit flip", FlipFirstKey},
    {"leaf count 3 to 1", CountDropped<1>},
    {"leaf count to 0", CountDropped<0>},
    {"last value size -2", ValueShrunk},
    {"child pointer to an older page", ChildToOlderPage},
    {"root pointer to an older page", RootToOlderPage},
    {"branch key bit flip", FlipBranchKey},
};

// Two more commits that each rewrite one value larger than a page: the newest and the older
// meta's trees each hold it on their own overflow run.
void AddLargeValue(HistoryStore& h) {
  auto db = tome::Open(h.path, 0644);
  ASSERT_TRUE(db.has_value());
  std::uint64_t txid = 0;
  for (int round = 0; round < 2; ++round) {
    const std::string value =
        mkstore::WithIndex(50, "{\"round\":" + std::to_string(round) + ",\"pad\":\"" +
                                   std::string(6000, static_cast<char>('a' + round)) + "\"}");
    ASSERT_TRUE((*db)->Update([&](tome::Tx& tx) -> tome::Status {
      txid = tx.ID();
      auto net = tx.Bucket(mkstore::kBucket);
      if (!net || *net == nullptr) return tome::Fail("no bucket");
      return (*net)->Put("docker/network/v1.0/large/", value);
    }));
  }
  ASSERT_TRUE((*db)->Close());
  (*db).reset();
  h.states.push_back(ReadState(h.path));
  h.states.push_back(ReadState(h.path));
  h.states[h.states.size() - 2]["docker/network/v1.0/large/"] =
      mkstore::WithIndex(50, "{\"round\":0,\"pad\":\"" + std::string(6000, 'a') + "\"}");
  h.newestMeta = txid % 2;
}

TEST(SalvageDamage, EveryClassAtSeveralPositionsGivesTheNewestIntactCopies) {
  testsupport::TempDir dir;
  std::vector<HistoryStore> stores;
  for (const int networks : {20, 90})
    stores.push_back(
        BuildHistoryStore(dir.File("history" + std::to_string(networks) + ".db"), networks, 4));
  stores.push_back(BuildHistoryStore(dir.File("large.db"), 20, 3));
  AddLargeValue(stores.back());
  for (const Case& c : kCases) {
    std::size_t ran = 0;
    for (const HistoryStore& h : stores) {
      const Bytes intact = ReadBytes(h.path);
      for (std::size_t pick = 0; pick < 3; ++pick) {
        SCOPED_TRACE(std::string(c.name) + ", " + h.path + ", pick " + std::to_string(pick));
        Bytes bytes = intact;
        const std::optional<Damage> d = c.damage(bytes, h, pick);
        if (!d) continue;
        ++ran;
        const Outcome o = SalvageBytes(dir, bytes, "case");
        ExpectSound(o, h, *d);
        if (!d->everyCopy) {
          EXPECT_EQ(o.report.find("an unknown number of records lost"), std::string::npos)
              << o.report;
        }
        if (!d->networkGone.empty()) {
          EXPECT_NE((o.report + o.list)
                        .find("network " + d->networkGone + ": network record did not come back"),
                    std::string::npos)
              << o.report;
        }
        if (d->bounded) ExpectBoundedRanges(o);
        // A record whose key the damage made is set aside, with its bytes, not dropped.
        for (const std::string& k : d->invented)
          EXPECT_NE(o.side.find("\"" + k + "\""), std::string::npos) << o.side;
      }
    }
    EXPECT_GT(ran, 0u) << c.name << " found no place to damage";
  }
}

// The intact stores the table damages come back whole, at status 0.
TEST(SalvageDamage, AnIntactStoreWithHistoryIsTheNewestCommitAtStatusZero) {
  testsupport::TempDir dir;
  HistoryStore h = BuildHistoryStore(dir.File("large.db"), 20, 3);
  AddLargeValue(h);
  const Outcome o = SalvageBytes(dir, ReadBytes(h.path), "intact");
  EXPECT_EQ(o.status, 0) << o.report;
  EXPECT_TRUE(o.state == h.states.back());
  EXPECT_NE(o.report.find("\ncheck: OK\n"), std::string::npos) << o.report;
}

// A store of 16 KiB pages (as some kernels use): read at its own page size, whole at status 0;
// a leaf whose count dropped loses exactly its records, at status 1.
TEST(SalvageDamage, AStoreOfSixteenKiBPagesIsReadAtItsOwnPageSize) {
  testsupport::TempDir dir;
  tome::testing::Bucket top;
  tome::testing::Bucket& net = top.Child(mkstore::kBucket);
  State want;
  for (const mkstore::Record& rec : mkstore::StoreRecords(mkstore::DockerNetworks(40))) {
    net.Put(rec.key, mkstore::WithIndex(rec.index, rec.value));
    want[rec.key] = mkstore::WithIndex(rec.index, rec.value);
  }
  tome::testing::Layout layout;
  layout.pageSize = 16384;
  layout.leafFanout = 8;
  const Bytes intact = tome::testing::Build(top, layout).Flatten();
  ASSERT_EQ(tometool::PageFile(intact).PageSize(), 16384u);
  const Outcome whole = SalvageBytes(dir, intact, "big");
  EXPECT_EQ(whole.status, 0) << whole.report;
  EXPECT_TRUE(whole.state == want) << whole.report;

  const std::uint64_t meta = layout.txid % 2;
  const auto leaves = Leaves(NetworkPages(intact, meta));
  ASSERT_GE(leaves.size(), 3u);
  const TreePage& leaf = leaves[leaves.size() / 2];
  Bytes bytes = intact;
  PutU16(bytes, leaf.id * 16384 + 10, 0);
  const Outcome o = SalvageBytes(dir, bytes, "bigdamaged");
  EXPECT_EQ(o.status, 1) << o.report;
  State rest = want;
  for (const std::string& k : leaf.keys) rest.erase(k);
  EXPECT_TRUE(o.state == rest) << o.report;
  EXPECT_NE(o.report.find("unreadable: page " + std::to_string(leaf.id) + " "), std::string::npos)
      << o.report;
}

}  // namespace
