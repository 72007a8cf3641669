// tome salvage on damaged stores: stores laid out by the scatter writer and stores the engine
// wrote and then changed in several write transactions (so that freed pages hold older
// versions), each damaged in the ways a power cut, a bad disk or a half-copied backup leave
// them. For every case, every record on a leaf page that the damage left intact comes back with
// its exact bytes, nothing comes back that is not the current version (but the older copies
// the report names, where the newest copy of a range did not read), and the new file is a
// valid page file. The input file is never changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "netmender/tome/db.h"
#include "netmender/tome/page.h"
#include "netmender/tome/testing/page_reader.h"
#include "netmender/tome/testing/scatter_writer.h"
#include "process.h"
#include "tests/support/temp_dir.h"
#include "tools/mkstore/layout.h"
#include "tools/tome/run_testing.h"

namespace {

using testsupport::TempDir;
using tome::testing::Bucket;
using tome::testing::GetU16;
using tome::testing::GetU32;
using tome::testing::GetU64;
using tometool::testing::RunTome;  // tome in a forked child; RefusesWhatItCannotDo starts it
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPage = 4096;

std::string Tool() {
  return testsupport::BuildDir() + "/tools/tome/tome";
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// One record as the test sees it: the names of the buckets it lies in, its key and value.
struct Record {
  std::vector<std::string> path;
  std::string key, value;
};

// The pages of the current tree, found by a walk of this test's own from the current meta.
struct TreePages {
  std::map<uint64_t, std::vector<Record>> leaves;  // leaf page -> the records stored on it
  std::map<uint64_t, uint32_t> overflow;           // every tree page -> its continuation pages
  std::vector<uint64_t> branches;                  // in walk order
  std::map<std::string, uint64_t> bucketRoots;     // top-level and nested bucket name -> root
  std::map<std::vector<std::string>, uint64_t> elementLeaf;  // bucket -> leaf that names it
  uint64_t top = 0, freelist = 0;
};

void WalkPage(const Bytes& f, uint64_t id, const std::vector<std::string>& path, TreePages& t) {
  std::span<const uint8_t> p(f.data() + id * kPage, f.size() - id * kPage);
  const uint16_t flags = GetU16(p, 8), count = GetU16(p, 10);
  t.overflow[id] = GetU32(p, 12);
  if (flags == tome::testing::kBranchFlag) {
    t.branches.push_back(id);
    for (size_t i = 0; i < count; ++i) WalkPage(f, GetU64(p, 16 + 16 * i + 8), path, t);
    return;
  }
  std::vector<Record>& here = t.leaves[id];
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 16 + 16 * i;
    const size_t at = e + GetU32(p, e + 4), ks = GetU32(p, e + 8), vs = GetU32(p, e + 12);
    std::string key(reinterpret_cast<const char*>(p.data() + at), ks);
    std::string value(reinterpret_cast<const char*>(p.data() + at + ks), vs);
    if ((GetU32(p, e) & tome::testing::kBucketLeafFlag) == 0) {
      here.push_back({path, key, value});
      continue;
    }
    std::vector<std::string> inner = path;
    inner.push_back(key);
    t.elementLeaf[inner] = id;
    const uint64_t root = GetU64(p, at + ks);
    if (root != 0) {
      t.bucketRoots[key] = root;
      WalkPage(f, root, inner, t);
      continue;
    }
    std::span<const uint8_t> img(p.data() + at + ks + 16, vs - 16);
    for (size_t j = 0; j < GetU16(img, 10); ++j) {
      const size_t ie = 16 + 16 * j;
      const size_t iat = ie + GetU32(img, ie + 4), iks = GetU32(img, ie + 8);
      here.push_back({inner, std::string(reinterpret_cast<const char*>(img.data() + iat), iks),
                      std::string(reinterpret_cast<const char*>(img.data() + iat + iks),
                                  GetU32(img, ie + 12))});
    }
  }
}

TreePages Pages(const Bytes& f, uint64_t metaPage) {
  TreePages t;
  std::span<const uint8_t> meta(f.data() + metaPage * kPage, kPage);
  t.top = GetU64(meta, 32);
  t.freelist = GetU64(meta, 48);
  WalkPage(f, t.top, {}, t);
  return t;
}

const Bucket* Find(const Bucket& top, const std::vector<std::string>& path) {
  const Bucket* b = &top;
  for (const std::string& name : path) {
    auto it = std::find_if(b->buckets.begin(), b->buckets.end(),
                           [&](const auto& nb) { return nb.name == name; });
    if (it == b->buckets.end()) return nullptr;
    b = &it->bucket;
  }
  return b;
}

// Every record of `got` must be the current version in `want`: nothing stale or invented.
// Whether the report (which cuts keys after 64 bytes) or the full list names `key` among the
// records that came back from a copy older than the newest commit: where the newest copy of a
// range does not read, the newest intact one is kept, and named.
bool NamedAsOlder(const std::string& report, const std::string& list, const std::string& key) {
  const std::string cut = key.size() <= 64 ? "\"" + key + "\""
                                           : "\"" + key.substr(0, 64) + "\"...(" +
                                                 std::to_string(key.size()) + " bytes)";
  const std::size_t section = report.find("\nolder copies: ");
  return (section != std::string::npos && report.find(cut, section) != std::string::npos) ||
         list.find("older copy \"libnetwork\"/\"" + key + "\"") != std::string::npos;
}

// Every record that came back is the current version's, or an older copy the report names.
void ExpectOnlyCurrent(const Bucket& want, const Bucket& got, const std::string& path,
                       std::vector<std::string>& wrong, const std::string& report = "",
                       const std::string& list = "") {
  for (const auto& [k, v] : got.values) {
    if (NamedAsOlder(report, list, k)) continue;
    auto it = want.values.find(k);
    if (it == want.values.end())
      wrong.push_back(path + "/" + k + ": not in the current version");
    else if (it->second != v)
      wrong.push_back(path + "/" + k + ": an older value");
  }
  for (const auto& nb : got.buckets) {
    const Bucket* w = Find(want, {nb.name});
    if (w == nullptr)
      wrong.push_back(path + "/" + nb.name + ": a bucket not in the current version");
    else
      ExpectOnlyCurrent(*w, nb.bucket, path + "/" + nb.name, wrong, report, list);
  }
}

// A store before the damage: its bytes, its current content and the pages of its current tree.
struct Store {
  std::string name;
  Bytes bytes;
  Bucket content;
  TreePages pages;
};

Store Load(const std::string& name, const std::string& path) {
  Store s{name, ReadBytes(path), {}, {}};
  auto read = tome::testing::ReadPageFile(path);
  EXPECT_EQ(read.problems, std::vector<std::string>{}) << name;
  s.content = read.top;
  s.pages = Pages(s.bytes, read.metaPage);
  return s;
}

std::string Json(int i, const std::string& subnet) {
  return R"({"id":"net)" + std::to_string(i) + R"(","ipamV4Config":"[{\"PreferredPool\":\")" +
         subnet + R"(\"}]","name":"n)" + std::to_string(i) + "\"}";
}

// Written by the scatter writer: pages in shuffled order, small fan-out, a nested bucket, an
// inline bucket, a value on an overflow run and listed free pages.
Store ScatterStore(const TempDir& dir) {
  Bucket top;
  Bucket& net = top.Child("libnetwork");
  net.sequence = 41;
  for (int i = 0; i < 150; ++i)
    net.Put("docker/network/v1.0/network/" + std::to_string(1000 + i) + "/",
            mkstore::WithIndex(static_cast<uint64_t>(i + 1), Json(i, "10.1.0.0/16")));
  net.Put("docker/network/v1.0/zbig/", std::string(9000, 'b'));
  Bucket& nested = net.Child("nested");
  nested.sequence = 3;
  for (int i = 0; i < 40; ++i) nested.Put("n" + std::to_string(100 + i), std::string(120, 'x'));
  Bucket& small = net.Child("small");
  small.inlined = true;
  small.Put("a", std::string("\x00\x01", 2));
  const std::string path = dir.File("scatter.db");
  tome::testing::Build(top, {.leafFanout = 5, .branchFanout = 3, .seed = 11, .freePages = 6})
      .WriteFile(path);
  return Load("scatter", path);
}

// Written by the engine: the records of a Docker engine's 60 networks, then six write
// transactions that move networks to new subnets, remove some and add others, so that freed
// pages hold the older versions.
Store EngineStore(const TempDir& dir) {
  const std::string path = dir.File("engine.db");
  EXPECT_TRUE(mkstore::Write(path, mkstore::StoreRecords(mkstore::DockerNetworks(60))));
  auto db = tome::Open(path, 0644);
  EXPECT_TRUE(db);
  EXPECT_TRUE((*db)->Update([](tome::Tx& tx) -> tome::Status {
    auto extra = tx.Root()->Child("libnetwork").value()->CreateBucket("extra");
    if (!extra) return tl::unexpected(extra.error());
    for (int i = 0; i < 30; ++i)
      if (auto s = (*extra)->Put("e" + std::to_string(i), std::string(200, 'e')); !s) return s;
    auto inl = (*extra)->CreateBucket("inl");
    if (!inl) return tl::unexpected(inl.error());
    return (*inl)->Put("only", "1");
  }));
  for (int round = 0; round < 6; ++round) {
    EXPECT_TRUE((*db)->Update([&](tome::Tx& tx) -> tome::Status {
      tome::Bucket* net = tx.Bucket("libnetwork").value();
      std::vector<std::string> keys;
      tome::Cursor c = net->Cursor();
      for (tome::KeyValue kv = c.First(); kv.key; kv = c.Next())
        if (kv.value) keys.push_back(std::string(*kv.key));
      if (auto s = c.Err(); !s) return s;
      for (size_t i = static_cast<size_t>(round); i < keys.size(); i += 9) {
        const std::string v = mkstore::WithIndex(
            static_cast<uint64_t>(100 + round),
            Json(static_cast<int>(i), "10." + std::to_string(round) + ".0.0/16"));
        if (auto s = net->Put(keys[i], v); !s) return s;
      }
      for (size_t i = static_cast<size_t>(round) * 5 + 3; i < keys.size(); i += 41)
        if (auto s = net->Delete(keys[i]); !s) return s;
      if (auto s = net->Put("docker/network/v1.0/added/" + std::to_string(round),
                            mkstore::WithIndex(7, Json(round, "192.168.0.0/24")));
          !s)
        return s;
      return net->Put(
          "docker/network/v1.0/zbig/",
          std::string(static_cast<size_t>(6000 + 100 * round), static_cast<char>('a' + round)));
    }));
  }
  EXPECT_TRUE((*db)->Close());
  return Load("engine", path);
}

// A damage: changes the bytes of a store and says which pages it touched (all pages from
// `cutAt` on are gone when the file was truncated).
struct Damaged {
  Bytes bytes;
  std::set<uint64_t> touched;
};

using Damage = std::function<Damaged(const Store&)>;

Damaged Zero(const Store& s, std::vector<uint64_t> ids) {
  Damaged d{s.bytes, {}};
  for (uint64_t id : ids) {
    std::fill_n(d.bytes.begin() + static_cast<std::ptrdiff_t>(id * kPage), kPage, 0);
    d.touched.insert(id);
  }
  return d;
}

Damaged Garbage(const Store& s, std::vector<uint64_t> ids) {
  Damaged d{s.bytes, {}};
  uint64_t x = 88172645463325252ULL;
  for (uint64_t id : ids) {
    for (uint64_t i = 0; i < kPage; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      d.bytes[id * kPage + i] = static_cast<uint8_t>(x);
    }
    d.touched.insert(id);
  }
  return d;
}

Damaged Truncate(const Store& s, uint64_t size) {
  Damaged d{Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(size)), {}};
  for (uint64_t id = size / kPage; id < s.bytes.size() / kPage; ++id) d.touched.insert(id);
  return d;
}

std::vector<uint64_t> Leaves(const Store& s, const std::vector<std::string>& path) {
  std::vector<uint64_t> ids;
  for (const auto& [id, recs] : s.pages.leaves)
    if (!recs.empty() && recs.front().path == path) ids.push_back(id);
  return ids;
}

const std::vector<std::string> kNet = {"libnetwork"};

// The free-list page with its last id listed once more, as a torn or doubled write leaves it.
Damaged FreeIdTwice(const Store& s) {
  Damaged d{s.bytes, {s.pages.freelist}};
  const size_t at = s.pages.freelist * kPage;
  const uint16_t n = GetU16(d.bytes, at + 10);
  if (n == 0 || n == 0xFFFF || 16 + 8 * (size_t{n} + 1) > kPage) {
    ADD_FAILURE() << s.name << ": the free-list page holds " << n << " ids";
    return d;
  }
  tome::testing::PutU16(d.bytes, at + 10, static_cast<uint16_t>(n + 1));
  tome::testing::PutU64(d.bytes, at + 16 + 8 * size_t{n},
                        GetU64(d.bytes, at + 16 + 8 * (size_t{n} - 1)));
  return d;
}

// The free-list page with a meta page's id put before its ids.
Damaged MetaPageFreed(const Store& s) {
  Damaged d{s.bytes, {s.pages.freelist}};
  const size_t at = s.pages.freelist * kPage;
  const uint16_t n = GetU16(d.bytes, at + 10);
  if (n == 0xFFFF || 16 + 8 * (size_t{n} + 1) > kPage) {
    ADD_FAILURE() << s.name << ": the free-list page holds " << n << " ids";
    return d;
  }
  tome::testing::PutU16(d.bytes, at + 10, static_cast<uint16_t>(n + 1));
  std::copy_backward(d.bytes.begin() + static_cast<std::ptrdiff_t>(at + 16),
                     d.bytes.begin() + static_cast<std::ptrdiff_t>(at + 16 + 8 * size_t{n}),
                     d.bytes.begin() + static_cast<std::ptrdiff_t>(at + 24 + 8 * size_t{n}));
  tome::testing::PutU64(d.bytes, at + 16, 1);
  return d;
}

// The free-list page with another page's id in its header, as a write to the wrong place leaves it.
Damaged FreelistNamedElsewhere(const Store& s) {
  Damaged d{s.bytes, {s.pages.freelist}};
  tome::testing::PutU64(d.bytes, s.pages.freelist * kPage, s.pages.top);
  return d;
}

uint64_t BigLeaf(const Store& s) {
  for (const auto& [id, n] : s.pages.overflow)
    if (n > 0) return id;
  ADD_FAILURE() << "no overflow run in " << s.name;
  return 0;
}

struct Case {
  std::string name;
  Damage damage;
  bool needsHistory = false;  // only where an older tree survives to tell a bucket's name
  bool mayChoose = false;     // nothing in the file tells the current version from the last one
  bool freelistLost = false;  // not read as the free list: nothing is lost, yet status 1
};

std::vector<Case> Cases() {
  return {
      {"a branch page zeroed", [](const Store& s) { return Zero(s, {s.pages.branches.at(1)}); }},
      {"the bucket's root branch zeroed",
       [](const Store& s) { return Zero(s, {s.pages.bucketRoots.at("libnetwork")}); }},
      {"a leaf overwritten",
       [](const Store& s) {
         auto l = Leaves(s, kNet);
         return Garbage(s, {l.at(l.size() / 2)});
       }},
      {"two leaves overwritten",
       [](const Store& s) {
         auto l = Leaves(s, kNet);
         return Garbage(s, {l.at(1), l.at(l.size() - 2)});
       }},
      {"the top-level leaf overwritten", [](const Store& s) { return Garbage(s, {s.pages.top}); },
       true},
      {"a nested bucket's root zeroed",
       [](const Store& s) {
         return Zero(s, {s.pages.bucketRoots.count("nested") ? s.pages.bucketRoots.at("nested")
                                                             : s.pages.bucketRoots.at("extra")});
       }},
      {"both metas fail their checksum",
       [](const Store& s) {
         Damaged d{s.bytes, {0, 1}};
         d.bytes[72] ^= 0x5A;
         d.bytes[kPage + 72] ^= 0x5A;
         return d;
       }},
      {"both metas zeroed",
       [](const Store& s) {
         return Zero(s, {0, 1});
       },
       false, true},
      {"the free list overwritten", [](const Store& s) { return Garbage(s, {s.pages.freelist}); },
       false, false, true},
      {"truncated to 90%", [](const Store& s) { return Truncate(s, s.bytes.size() * 9 / 10); }},
      {"truncated to 60%", [](const Store& s) { return Truncate(s, s.bytes.size() * 6 / 10); }},
      {"truncated to 25%, inside a page",
       [](const Store& s) { return Truncate(s, s.bytes.size() / 4 + 1000); }},
      {"an overflow run cut",
       [](const Store& s) { return Truncate(s, (BigLeaf(s) + 1) * kPage + 100); }},
      {"the free list names a page twice", FreeIdTwice, false, false, true},
      {"the free list carries another page's id", FreelistNamedElsewhere, false, false, true},
      {"the free list names a meta page", MetaPageFreed, false, false, true},
  };
}

// Runs salvage on the damaged bytes and checks what came back.
void Salvage(const TempDir& dir, const Store& s, const Case& c) {
  SCOPED_TRACE(s.name + ": " + c.name);
  Damaged d = c.damage(s);
  const std::string in = dir.File(s.name + "-damaged"), out = dir.File(s.name + "-salvaged");
  std::remove(out.c_str());
  std::remove((out + ".others").c_str());
  std::remove((out + ".lost").c_str());
  WriteBytes(in, d.bytes);
  auto r = RunTome({"salvage", in, out});
  ASSERT_TRUE(r.status == 0 || r.status == 1) << r.out << r.err;
  EXPECT_EQ(ReadBytes(in), d.bytes) << "the input was changed";

  auto got = tome::testing::ReadPageFile(out);
  EXPECT_EQ(got.problems, std::vector<std::string>{}) << r.out;
  auto check = RunTome({"check", out});
  EXPECT_EQ(check.out, "OK\n");

  // Where the damage took both the tree's root and its free list, nothing tells older pages
  // from current ones: a choice is allowed, but the report must say so.
  const bool mayChoose =
      c.mayChoose || (d.touched.count(s.pages.top) && d.touched.count(s.pages.freelist));
  const Bytes sideBytes = ReadBytes(out + ".others");
  const std::string side(sideBytes.begin(), sideBytes.end());
  auto lost = [&](uint64_t id) {
    if (id * kPage + (s.pages.overflow.at(id) + 1) * kPage > d.bytes.size()) return true;
    for (uint64_t p = id; p <= id + s.pages.overflow.at(id); ++p)
      if (d.touched.count(p)) return true;
    return false;
  };
  size_t intact = 0, missing = 0;
  for (const auto& [id, recs] : s.pages.leaves) {
    if (lost(id)) continue;
    for (const Record& rec : recs) {
      ++intact;
      const Bucket* b = Find(got.top, rec.path);
      auto v = b ? b->values.find(rec.key) : decltype(b->values.end()){};
      if (b != nullptr && v != b->values.end() && v->second == rec.value) continue;
      // A record whose nested bucket lost the leaf that named it cannot go back in its place;
      // nor can a record the report says was chosen against: the side file must hold it.
      bool nameLost = false;
      for (size_t n = 2; n <= rec.path.size(); ++n)
        nameLost =
            nameLost || lost(s.pages.elementLeaf.at(
                            {rec.path.begin(), rec.path.begin() + static_cast<std::ptrdiff_t>(n)}));
      if ((nameLost || mayChoose) && side.find("\"" + rec.key + "\" page ") != std::string::npos)
        continue;
      ++missing;
      if (missing < 5) ADD_FAILURE() << "not back: " << rec.key << " from page " << id;
    }
  }
  EXPECT_EQ(missing, 0u) << "of " << intact << " records on intact leaves\n" << r.out;
  std::vector<std::string> wrong;
  const Bytes listBytes = ReadBytes(out + ".lost");
  ExpectOnlyCurrent(s.content, got.top, "", wrong, r.out,
                    std::string(listBytes.begin(), listBytes.end()));
  if (mayChoose && !wrong.empty()) {
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.find("nothing tells which is newer") != std::string::npos ||
                r.out.find("competing copies: ") != std::string::npos)
        << r.out;
  } else {
    EXPECT_EQ(wrong, std::vector<std::string>{}) << r.out;
  }
  // Status 0 only when all of the current version came back; anything lost means status 1.
  const std::string diff = tome::testing::Diff(s.content, got.top, true);
  if (!diff.empty()) {
    EXPECT_EQ(r.status, 1) << r.out;
  }
  if (r.status == 0) {
    EXPECT_EQ(diff, "") << r.out;
  }
  if (c.freelistLost) {
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(diff, "") << r.out;
    EXPECT_NE(r.out.find("\nfree list: page " + std::to_string(s.pages.freelist) + " "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("; the new file gets a fresh one\n"), std::string::npos) << r.out;
  }
}

void EveryCase(const Store& s, const TempDir& dir) {
  ASSERT_GE(s.pages.branches.size(), 2u) << s.name;
  for (const Case& c : Cases())
    if (!c.needsHistory || s.name == "engine") Salvage(dir, s, c);
}

TEST(Salvage, EveryDamageCaseOnAScatteredStore) {
  TempDir dir;
  EveryCase(ScatterStore(dir), dir);
}

TEST(Salvage, EveryDamageCaseOnAStoreTheEngineChangedSeveralTimes) {
  TempDir dir;
  EveryCase(EngineStore(dir), dir);
}

TEST(Salvage, AnIntactStoreComesBackWhole) {
  TempDir dir;
  const Store s = EngineStore(dir);
  const std::string out = dir.File("copy");
  auto r = RunTome({"salvage", dir.File("engine.db"), out});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("status 0: everything reachable was kept\n"), std::string::npos) << r.out;
  auto got = tome::testing::ReadPageFile(out);
  EXPECT_EQ(got.problems, std::vector<std::string>{});
  EXPECT_EQ(tome::testing::Diff(s.content, got.top, true), "");
  struct stat st {};
  EXPECT_NE(::stat((out + ".others").c_str(), &st), 0) << "no side file when nothing is left out";
}

// Two readable copies of one key that nothing tells apart: one is kept, the report names the
// choice, and the other copy is in the side file with its exact bytes.
TEST(Salvage, ACompetingCopyIsReportedAndKeptAside) {
  TempDir dir;
  Bucket top;
  Bucket& net = top.Child("libnetwork");
  for (int i = 0; i < 12; ++i) net.Put("k" + std::to_string(10 + i), "v" + std::to_string(i));
  tome::testing::Image img = tome::testing::Build(top, {.leafFanout = 4, .branchFanout = 3});
  Bytes bytes = img.Flatten();
  const std::string path = dir.File("twice");
  WriteBytes(path, bytes);
  Store s = Load("twice", path);
  // A second leaf with the same keys as the first leaf under the root, but other values, at a
  // new page past the old end; then the root branch is lost.
  const auto first = s.pages.leaves.begin();
  const uint64_t extra = bytes.size() / kPage;
  std::vector<std::tuple<uint32_t, std::string, std::string>> entries;
  for (const Record& rec : first->second) entries.emplace_back(0, rec.key, rec.value + "'");
  Bytes page = tome::testing::LeafImage(extra, entries, kPage);
  bytes.insert(bytes.end(), page.begin(), page.end());
  // Raise both metas' high-water marks so the new page counts; then zero the bucket's root.
  for (uint64_t m = 0; m < 2; ++m) {
    tome::testing::PutU64(bytes, m * kPage + 56, extra + 1);
    tome::testing::PutU64(bytes, m * kPage + 72, 0);
  }
  std::fill_n(
      bytes.begin() + static_cast<std::ptrdiff_t>(s.pages.bucketRoots.at("libnetwork") * kPage),
      kPage, 0);
  WriteBytes(path, bytes);
  const std::string out = dir.File("twice-out");
  auto r = RunTome({"salvage", path, out});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("competing copies: " + std::to_string(first->second.size()) + " key(s)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("kept the one on the page with the highest id, " + std::to_string(extra)),
            std::string::npos)
      << r.out;
  const Bytes sideBytes = ReadBytes(out + ".others");
  const std::string side(sideBytes.begin(), sideBytes.end());
  const Record& one = first->second.front();
  EXPECT_NE(side.find("\"libnetwork\" \"" + one.key + "\" page " + std::to_string(first->first) +
                      " (a competing copy; "),
            std::string::npos)
      << side;
  EXPECT_NE(side.find(": \"" + one.value + "\"\n"), std::string::npos) << side;
  auto got = tome::testing::ReadPageFile(out);
  EXPECT_EQ(got.problems, std::vector<std::string>{});
  EXPECT_EQ(Find(got.top, kNet)->values.at(one.key), one.value + "'");
}

// The engine writes pages of the system's page size, and some kernels use 16 KiB or 64 KiB pages:
// such a store is read at its own page size, from its metas or, with the first meta lost, from the
// other meta, or from the layout of its pages.
TEST(Salvage, AStoreIsReadAtTheEnginesPageSizeWhateverItIs) {
  TempDir dir;
  Bucket top;
  Bucket& net = top.Child("libnetwork");
  for (int i = 0; i < 40; ++i)
    net.Put("docker/network/v1.0/network/" + std::to_string(1000 + i) + "/",
            mkstore::WithIndex(static_cast<uint64_t>(i + 1), Json(i, "10.2.0.0/16")));
  net.Put("docker/network/v1.0/zbig/", std::string(70000, 'b'));  // a run of pages at any size
  Bucket& nested = net.Child("nested");
  for (int i = 0; i < 12; ++i) nested.Put("n" + std::to_string(100 + i), "x");
  for (const uint32_t size : {4096U, 16384U, 65536U}) {
    for (const uint32_t metasLost : {0U, 1U, 2U}) {
      SCOPED_TRACE(std::to_string(size) + ", " + std::to_string(metasLost) + " meta(s) zeroed");
      Bytes bytes =
          tome::testing::Build(top, {.pageSize = size, .leafFanout = 4, .freePages = 3}).Flatten();
      std::fill_n(bytes.begin(), metasLost * size, 0);
      const std::string in = dir.File("big-pages"), out = dir.File("big-pages-out");
      for (const std::string& f : {in, out, out + ".others", out + ".lost"}) std::remove(f.c_str());
      WriteBytes(in, bytes);
      auto r = RunTome({"salvage", in, out});
      EXPECT_EQ(r.status, metasLost != 0 ? 1 : 0) << r.out << r.err;
      if (r.status == 2) continue;
      auto got = tome::testing::ReadPageFile(out);
      EXPECT_EQ(got.problems, std::vector<std::string>{});
      EXPECT_EQ(tome::testing::Diff(top, got.top, true), "") << r.out;
    }
  }
}

// A record that the new file cannot hold (a key longer than the longest the engine writes) is
// left out, in the side file, and makes the status 1; a key of exactly that length comes back.
TEST(Salvage, ARecordTheNewFileCannotHoldMakesTheStatusOne) {
  TempDir dir;
  for (const size_t length : {tome::MaxKeySize, tome::MaxKeySize + 1}) {
    SCOPED_TRACE("a key of " + std::to_string(length) + " bytes");
    Bucket top;
    Bucket& net = top.Child("libnetwork");
    const std::string longKey(length, 'k');
    net.Put("a", "1");
    net.Put(longKey, "long");
    net.Put("z", "2");
    const std::string in = dir.File("long-key"), out = dir.File("long-key-out");
    for (const std::string& f : {in, out, out + ".others", out + ".lost"}) std::remove(f.c_str());
    WriteBytes(in, tome::testing::Build(top, {.leafFanout = 4}).Flatten());
    auto r = RunTome({"salvage", in, out});
    const bool fits = length <= tome::MaxKeySize;
    EXPECT_EQ(r.status, fits ? 0 : 1) << r.out << r.err;
    auto got = tome::testing::ReadPageFile(out);
    EXPECT_EQ(got.problems, std::vector<std::string>{});
    const Bucket* b = Find(got.top, kNet);
    ASSERT_NE(b, nullptr) << r.out;
    EXPECT_EQ(b->values.count("a") + b->values.count("z"), 2u) << r.out;
    EXPECT_EQ(b->values.count(longKey), fits ? 1u : 0u) << r.out;
    const Bytes sideBytes = ReadBytes(out + ".others");
    const std::string side(sideBytes.begin(), sideBytes.end());
    if (fits) {
      EXPECT_EQ(side, "");
    } else {
      EXPECT_NE(r.out.find("\nleft out: 1 record(s) the new file cannot hold\n"), std::string::npos)
          << r.out;
      EXPECT_NE(side.find("\"libnetwork\" \"kkkk"), std::string::npos) << side.substr(0, 300);
      EXPECT_NE(side.find("(cannot be stored: "), std::string::npos) << side.substr(0, 300);
    }
  }
}

TEST(Salvage, RefusesWhatItCannotDo) {
  TempDir dir;
  const Store s = ScatterStore(dir);
  const std::string good = dir.File("scatter.db");
  const std::string text = dir.File("notes.txt"), empty = dir.File("empty");
  WriteBytes(text, Bytes(20000, 'x'));
  WriteBytes(empty, {});
  WriteBytes(dir.File("taken"), {'1'});
  WriteBytes(dir.File("side-taken.others"), {'1'});
  struct Refusal {
    std::string in, out, message;
  } cases[] = {
      {text, dir.File("o1"), "not a page file"},
      {empty, dir.File("o2"), "not a page file"},
      {dir.File("absent"), dir.File("o3"), "No such file"},
      {good, dir.File("taken"), "already exists"},
      {good, dir.File("side-taken"), "already exists"},
      {good, good, "already exists"},
      {good, dir.File("no/such/dir/out"), "cannot be written"},
      {dir.File(""), dir.File("o4"), "not a regular file"},
  };
  for (const Refusal& c : cases) {
    const bool file = std::filesystem::is_regular_file(c.in);
    const Bytes before = file ? ReadBytes(c.in) : Bytes{};
    auto r = testsupport::Run({Tool(), "salvage", c.in, c.out});
    EXPECT_EQ(r.status, 2) << c.in << " -> " << c.out << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (file) {
      EXPECT_EQ(ReadBytes(c.in), before);
    }
  }
  for (const char* name : {"o1", "o2", "o3", "o4"}) {
    struct stat st {};
    EXPECT_NE(::stat(dir.File(name).c_str(), &st), 0) << name;
  }
  EXPECT_EQ(ReadBytes(dir.File("taken")), Bytes{'1'});
}

}  // namespace
