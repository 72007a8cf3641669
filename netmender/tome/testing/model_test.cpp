// A randomised model test: seeded random transactions (small and page-sized puts, deletes,
// cursor deletes, nested buckets created and deleted, sequences, rollbacks) are applied both to
// the engine and to an in-memory model; after every commit, and after closing and reopening,
// the file must hold exactly the model, and it must pass the consistency check after every
// kCheckEvery-th commit, after every reopening and at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netmender/tome/db.h"
#include "netmender/tome/testing/page_reader.h"
#include "netmender/tome/testing/scatter_writer.h"
#include "tests/support/temp_dir.h"

namespace tome {
// Readable error values in failure messages.
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << '"' << e.message() << '"';
}
}  // namespace tome

namespace tome::testing {
namespace {

using testsupport::TempDir;

struct Model {
  uint64_t sequence = 0;
  std::map<std::string, std::string> values;
  std::map<std::string, Model> buckets;

  bool Has(const std::string& k) const { return values.count(k) || buckets.count(k); }
};

// The whole bucket against the model: the forward walk, Get of every key, and every child.
void Compare(tome::Bucket* got, const Model& want, const std::string& path) {
  ASSERT_NE(got, nullptr) << path;
  EXPECT_EQ(got->Sequence(), want.sequence) << path;
  auto v = want.values.begin();
  auto b = want.buckets.begin();
  tome::Cursor c = got->Cursor();
  for (KeyValue kv = c.First(); kv.key; kv = c.Next()) {
    std::string key(*kv.key);
    if (kv.value) {
      ASSERT_TRUE(v != want.values.end() && v->first == key)
          << path << ": unexpected value " << key;
      EXPECT_TRUE(*kv.value == v->second) << path << "/" << key;
      std::optional<std::string_view> g = got->Get(key).value();
      EXPECT_TRUE(g && *g == v->second) << path << ": Get " << key;
      ++v;
    } else {
      ASSERT_TRUE(b != want.buckets.end() && b->first == key)
          << path << ": unexpected bucket " << key;
      EXPECT_FALSE(got->Get(key).value().has_value()) << path << "/" << key;
      Compare(got->Child(key).value(), b->second, path + "/" + key);
      ++b;
    }
  }
  EXPECT_TRUE(v == want.values.end()) << path << ": missing value " << v->first;
  EXPECT_TRUE(b == want.buckets.end()) << path << ": missing bucket " << b->first;
}

// The content against the model, then (unless `check` is false) the engine's full consistency
// check, which walks every page of the file.
void CompareFile(tome::DB& db, const Model& want, bool check = true) {
  Status s = db.View([&](Tx& tx) -> Status {
    Compare(tx.Root(), want, "");
    return {};
  });
  EXPECT_TRUE(s.has_value()) << s.error().message();
  if (check) {
    EXPECT_EQ(db.Check(), std::vector<std::string>{});
  }
}

class Random {
 public:
  explicit Random(uint64_t seed) : rng_(seed) {}
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }
  std::string Key() {
    size_t n = Below(1000);
    if (n == 0) return std::string(32768 - Below(2), 'z');  // the longest keys there are
    if (n < 50)
      return std::string(200 + Below(800), static_cast<char>('a' + Below(3)));  // long keys
    return "k" + std::to_string(Below(300));
  }
  std::string Value() {
    size_t n = Below(100);
    size_t len = n < 8 ? 0 : n < 88 ? Below(60) : 3000 + Below(7000);  // empty, small, page-sized
    std::string v(len, '\0');
    for (char& ch : v) ch = static_cast<char>(Below(256));
    return v;
  }

 private:
  std::mt19937_64 rng_;
};

// One transaction's random operations, applied to the engine and to `m` (the working copy).
class Session {
 public:
  Session(Tx& tx, Model& m, Random& r) : tx_(tx), m_(m), r_(r) {}

  void Step() {
    std::vector<std::pair<tome::Bucket*, Model*>> all;
    Collect(tx_.Root(), &m_, 0, all);
    size_t op = r_.Below(100);
    if (op < 5 || all.size() == 1) return TopLevel();
    // One bucket gets a large share, so that its tree grows several levels deep.
    auto [b, m] = all[r_.Chance(40) ? 1 : 1 + r_.Below(all.size() - 1)];
    if (r_.Chance(5))
      b->FillPercent = kFills[r_.Below(std::size(kFills))];  // split thresholds, clamped
    if (op < 58) return Put(b, m);
    if (op < 70) return Delete(b, m);
    if (op < 73) return CursorDelete(b, m);
    if (op < 74) return DeleteRun(b, m);
    if (op < 81) return CreateChild(b, m);
    if (op < 83) return DeleteChild(b, m);
    if (op < 88) return Sequence(b, m);
    return ReadOwnWrites(b, m);
  }

 private:
  // Every bucket reachable (top-level first), at most three levels deep.
  void Collect(tome::Bucket* b, Model* m, int depth,
               std::vector<std::pair<tome::Bucket*, Model*>>& out) {
    out.emplace_back(b, m);
    if (depth == 3) return;
    for (auto& [name, child] : m->buckets) {
      tome::Bucket* cb = b->Child(name).value();
      ASSERT_NE(cb, nullptr) << name;
      Collect(cb, &child, depth + 1, out);
    }
  }

  // Deletes a run of consecutive entries through one cursor, so leaves empty out, merge and
  // the root collapses; a child bucket in the way ends the run.
  void DeleteRun(tome::Bucket* b, Model* m) {
    b->FillPercent = kFills[r_.Below(std::size(kFills))];
    tome::Cursor c = b->Cursor();
    KeyValue kv = c.Seek(r_.Chance(30) ? std::string(1, '\0') : r_.Key());
    for (size_t n = 1 + r_.Below(120); n > 0 && kv.key && kv.value; --n) {
      std::string key(*kv.key);
      ASSERT_TRUE(c.Delete().has_value()) << key;
      ASSERT_EQ(m->values.erase(key), 1u) << key;
      kv = c.Seek(key);  // the entry after the deleted one
    }
  }

  static constexpr double kFills[] = {0.05, 0.1, 0.5, 0.9, 1.0, 1.5};

  void TopLevel() {
    std::string name = "b" + std::to_string(r_.Below(6));
    if (r_.Chance(10) && m_.buckets.count(name)) {
      ASSERT_TRUE(tx_.DeleteBucket(name).has_value());
      m_.buckets.erase(name);
      return;
    }
    auto b = tx_.CreateBucketIfNotExists(name);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    m_.buckets[name];
  }

  void Put(tome::Bucket* b, Model* m) {
    std::string k = r_.Key();
    std::string v = r_.Value();
    Status s = b->Put(k, v);
    if (m->buckets.count(k)) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), ErrIncompatibleValue);
      return;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    m->values[k] = v;
  }

  void Delete(tome::Bucket* b, Model* m) {
    std::string k = r_.Chance(70) && !m->values.empty() ? Nth(m->values) : r_.Key();
    Status s = b->Delete(k);
    if (m->buckets.count(k)) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), ErrIncompatibleValue);
      return;
    }
    if (!s.has_value()) {
      // Deleting an absent key whose next greater key is a child bucket may report that entry.
      EXPECT_EQ(s.error(), ErrIncompatibleValue);
      EXPECT_FALSE(m->values.count(k));
      auto next = m->buckets.lower_bound(k);
      auto nextValue = m->values.lower_bound(k);
      EXPECT_TRUE(next != m->buckets.end() &&
                  (nextValue == m->values.end() || next->first < nextValue->first))
          << "incompatible value for a key whose next entry is not a bucket: " << k;
      return;
    }
    m->values.erase(k);
  }

  void CursorDelete(tome::Bucket* b, Model* m) {
    std::string k = r_.Key();
    tome::Cursor c = b->Cursor();
    KeyValue kv = c.Seek(k);
    if (!kv.key) return;
    std::string found(*kv.key);
    Status s = c.Delete();
    if (!kv.value) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), ErrIncompatibleValue);
      EXPECT_TRUE(m->buckets.count(found));
      return;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(m->values.erase(found), 1u) << found;
  }

  void CreateChild(tome::Bucket* b, Model* m) {
    std::string name = r_.Chance(50) ? "c" + std::to_string(r_.Below(5)) : r_.Key();
    bool ifNotExists = r_.Chance(50);
    auto got = ifNotExists ? b->CreateBucketIfNotExists(name) : b->CreateBucket(name);
    if (m->values.count(name)) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), ErrIncompatibleValue);
    } else if (m->buckets.count(name) && !ifNotExists) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), ErrBucketExists);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_NE(*got, nullptr);
      EXPECT_EQ((*got)->Sequence(), m->buckets[name].sequence);
    }
  }

  void DeleteChild(tome::Bucket* b, Model* m) {
    std::string name = r_.Chance(70) && !m->buckets.empty() ? Nth(m->buckets) : r_.Key();
    Status s = b->DeleteBucket(name);
    if (m->values.count(name)) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), ErrIncompatibleValue);
    } else if (!m->buckets.count(name)) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), ErrBucketNotFound);
    } else {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      m->buckets.erase(name);
      EXPECT_EQ(b->Child(name).value(), nullptr);
    }
  }

  void Sequence(tome::Bucket* b, Model* m) {
    if (r_.Chance(60)) {
      auto n = b->NextSequence();
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, ++m->sequence);
    } else {
      uint64_t v = r_.Chance(20) ? ~0ULL - r_.Below(3) : r_.Below(1000);
      ASSERT_TRUE(b->SetSequence(v).has_value());
      m->sequence = v;
    }
    EXPECT_EQ(b->Sequence(), m->sequence);
  }

  void ReadOwnWrites(tome::Bucket* b, Model* m) {
    std::string k = r_.Chance(60) && !m->values.empty() ? Nth(m->values) : r_.Key();
    std::optional<std::string_view> v = b->Get(k).value();
    auto it = m->values.find(k);
    ASSERT_EQ(v.has_value(), it != m->values.end()) << k;
    if (v) {
      EXPECT_TRUE(*v == it->second) << k;
    }
    KeyValue kv = b->Cursor().Seek(k);
    auto lv = m->values.lower_bound(k);
    auto lb = m->buckets.lower_bound(k);
    std::optional<std::string> want;
    if (lv != m->values.end()) want = lv->first;
    if (lb != m->buckets.end() && (!want || lb->first < *want)) want = lb->first;
    ASSERT_EQ(kv.key.has_value(), want.has_value()) << "Seek " << k;
    if (want) {
      EXPECT_EQ(*kv.key, *want) << "Seek " << k;
    }
  }

  template <class Map>
  std::string Nth(const Map& map) {
    auto it = map.begin();
    std::advance(it, r_.Below(map.size()));
    return it->first;
  }

  Tx& tx_;
  Model& m_;
  Random& r_;
};

// A foreign file to start from: buckets with the key space of Random::Key, nested regular and
// inline buckets, laid out by the scatter writer.
testing::Bucket StartContent(Random& r) {
  testing::Bucket top;
  for (int b = 0; b < 4; ++b) {
    testing::Bucket& bucket = top.Child("b" + std::to_string(b));
    bucket.sequence = r.Below(1000);
    for (size_t i = 0, n = 20 + r.Below(120); i < n; ++i) bucket.Put(r.Key(), r.Value());
    testing::Bucket& in = bucket.Child("c0");
    in.inlined = true;
    in.Put("k1", "inline").Put("k2", "");
    testing::Bucket& regular = bucket.Child("c1");
    for (size_t i = 0, n = r.Below(40); i < n; ++i) regular.Put(r.Key(), r.Value());
  }
  return top;
}

Model FromDescription(const testing::Bucket& b) {
  Model m;
  m.sequence = b.sequence;
  m.values = b.values;
  for (const auto& [name, child] : b.buckets) m.buckets[name] = FromDescription(child);
  return m;
}

testing::Bucket ToDescription(const Model& m) {
  testing::Bucket b;
  b.sequence = m.sequence;
  b.values = m.values;
  for (const auto& [name, child] : m.buckets) b.buckets.push_back({name, ToDescription(child)});
  return b;
}

// The file as the page reader (which shares no code with the engine) decodes it.
void ExpectFileHolds(const std::string& path, const Model& want) {
  ReadResult r = ReadPageFile(path);
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  EXPECT_EQ(Diff(ToDescription(want), r.top, true), "");
}

struct ModelCase {
  uint64_t seed;
  int transactions;
  std::optional<Layout> start;  // begin from a scattered file laid out this way
};

class ModelTest : public ::testing::TestWithParam<ModelCase> {};

// How many transactions pass between two full consistency checks of the file.
constexpr int kCheckEvery = 5;

TEST_P(ModelTest, RandomTransactionsMatchTheModel) {
  TempDir dir;
  const std::string path = dir.File("db");
  Random r(GetParam().seed);
  Model committed;
  if (GetParam().start) {
    testing::Bucket content = StartContent(r);
    Build(content, *GetParam().start).WriteFile(path);
    committed = FromDescription(content);
  }
  // The mapping starts small, so it is rebuilt while write transactions hold nodes.
  auto opened = tome::Open(path, 0644);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::unique_ptr<tome::DB> db = std::move(*opened);
  db->StrictMode = true;
  db->NoSync = true;
  CompareFile(*db, committed);
  int commits = 0, rollbacks = 0;
  for (int t = 0; t < GetParam().transactions && !HasFatalFailure(); ++t) {
    SCOPED_TRACE("transaction " + std::to_string(t));
    Model work = committed;
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    Session session(**tx, work, r);
    size_t ops = 1 + r.Below(r.Chance(10) ? 200 : 15);
    for (size_t i = 0; i < ops && !HasFatalFailure(); ++i) session.Step();
    if (r.Chance(15)) {
      ASSERT_TRUE((*tx)->Rollback().has_value());
      ++rollbacks;
    } else {
      Status s = (*tx)->Commit();
      ASSERT_TRUE(s.has_value()) << s.error().message();
      committed = std::move(work);
      ++commits;
    }
    Status again = (*tx)->Rollback();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), ErrTxClosed);
    tx->reset();
    // Damage stays in the pages no later commit rewrites, so a check every few transactions
    // still finds it; the content is compared after every transaction.
    CompareFile(*db, committed, t % kCheckEvery == kCheckEvery - 1);
    if (t % 25 == 24) {
      ASSERT_TRUE(db->Close().has_value());
      db.reset();
      ExpectFileHolds(path, committed);
      auto reopened = tome::Open(path, 0644);
      ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
      db = std::move(*reopened);
      db->StrictMode = true;
      db->NoSync = true;
      CompareFile(*db, committed);
    }
  }
  EXPECT_GT(commits, 0);
  EXPECT_GT(rollbacks, 0);
  size_t values = 0, buckets = 0;
  std::function<void(const Model&)> count = [&](const Model& m) {
    values += m.values.size();
    for (const auto& [n, c] : m.buckets) ++buckets, count(c);
  };
  count(committed);
  RecordProperty("commits", commits);
  RecordProperty("rollbacks", rollbacks);
  RecordProperty("values", static_cast<int>(values));
  RecordProperty("buckets", static_cast<int>(buckets));
  if (getenv("TOME_TEST_VERBOSE"))
    printf("commits %d rollbacks %d values %zu (largest bucket %zu) buckets %zu size %lld\n",
           commits, rollbacks, values,
           committed.buckets.empty() ? 0 : committed.buckets.begin()->second.values.size(), buckets,
           static_cast<long long>(std::filesystem::file_size(path)));
  ASSERT_TRUE(db->Close().has_value());
  ExpectFileHolds(path, committed);
  auto last = tome::Open(path, 0644);
  ASSERT_TRUE(last.has_value()) << last.error().message();
  CompareFile(**last, committed);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, ModelTest,
    ::testing::Values(ModelCase{1, 300, {}}, ModelCase{2, 300, {}}, ModelCase{20261215, 300, {}},
                      // Foreign files: scattered pages, small fan-out, empty leaves, free pages.
                      ModelCase{3, 150,
                                Layout{.leafFanout = 3,
                                       .branchFanout = 2,
                                       .seed = 3,
                                       .emptyLeafEvery = 2,
                                       .freePages = 40}},
                      ModelCase{4, 150,
                                Layout{.pageSize = 16384,
                                       .leafFanout = 5,
                                       .branchFanout = 3,
                                       .seed = 4,
                                       .emptyLeafEvery = 3,
                                       .freePages = 7,
                                       .txid = 12}}),
    [](const auto& tested) {
      std::string name = "seed" + std::to_string(tested.param.seed);
      if (tested.param.start) name += "_scattered_" + std::to_string(tested.param.start->pageSize);
      return name;
    });

// A read transaction keeps its snapshot while later commits rewrite, free and reuse pages.
TEST(ModelSnapshot, ReaderKeepsItsStateAcrossCommits) {
  TempDir dir;
  Options opts;
  opts.InitialMmapSize = 64 << 20;  // no remap, so this thread may hold a reader while it commits
  auto opened = tome::Open(dir.File("db"), 0644, opts);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  tome::DB& db = **opened;
  db.StrictMode = true;
  Random r(99);
  Model committed;
  for (int round = 0; round < 8; ++round) {
    auto reader = db.Begin(false);
    ASSERT_TRUE(reader.has_value());
    Model snapshot = committed;
    for (int t = 0; t < 4; ++t) {
      Model work = committed;
      Status s = db.Update([&](Tx& tx) -> Status {
        Session session(tx, work, r);
        for (int i = 0; i < 40 && !HasFatalFailure(); ++i) session.Step();
        return {};
      });
      ASSERT_TRUE(s.has_value()) << s.error().message();
      committed = std::move(work);
    }
    Compare((*reader)->Root(), snapshot, "snapshot");
    ASSERT_TRUE((*reader)->Rollback().has_value());
  }
  CompareFile(db, committed);
}

// Every entry of a tree as path -> value ("<bucket N>" with the sequence for a bucket).
using Flat = std::map<std::string, std::string>;

void Flatten(const Model& m, const std::string& path, Flat& out) {
  for (const auto& [k, v] : m.values) out[path + "/" + k] = v;
  for (const auto& [k, c] : m.buckets) {
    out[path + "/" + k] = "<bucket " + std::to_string(c.sequence) + ">";
    Flatten(c, path + "/" + k, out);
  }
}

void Flatten(tome::Bucket* b, const std::string& path, Flat& out) {
  tome::Cursor c = b->Cursor();
  for (KeyValue kv = c.First(); kv.key; kv = c.Next()) {
    std::string p = path + "/" + std::string(*kv.key);
    if (kv.value) {
      out[p] = std::string(*kv.value);
      continue;
    }
    tome::Bucket* child = b->Child(*kv.key).value();
    out[p] = child ? "<bucket " + std::to_string(child->Sequence()) + ">" : "<missing bucket>";
    if (child) Flatten(child, p, out);
  }
}

// Readers on other threads walk whole snapshots while the writer commits and the mapping is
// rebuilt under them; each reader must see exactly the state committed as its transaction id.
TEST(ModelConcurrency, ReadersSeeWholeSnapshotsWhileTheWriterCommits) {
  TempDir dir;
  auto opened = tome::Open(dir.File("db"), 0644);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  tome::DB& db = **opened;
  db.NoSync = true;
  std::mutex mu;
  std::map<uint64_t, Flat> committedAt;  // txid -> state
  committedAt[1] = {};
  std::atomic<bool> done{false};
  std::vector<std::vector<std::pair<uint64_t, Flat>>> seen(2);

  std::vector<std::thread> readers;
  for (size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&, i] {
      while (!done.load() && seen[i].size() < 200) {
        Flat flat;
        uint64_t id = 0;
        Status s = db.View([&](Tx& tx) -> Status {
          id = tx.ID();
          Flatten(tx.Root(), "", flat);
          return {};
        });
        if (!s) break;
        seen[i].emplace_back(id, std::move(flat));
        std::this_thread::yield();
      }
    });
  }

  Random r(7);
  Model committed;
  for (int t = 0; t < 120 && !HasFatalFailure(); ++t) {
    Model work = committed;
    uint64_t id = 0;
    Status s = db.Update([&](Tx& tx) -> Status {
      id = tx.ID();
      Session session(tx, work, r);
      for (int i = 0; i < 20 && !HasFatalFailure(); ++i) session.Step();
      return {};
    });
    ASSERT_TRUE(s.has_value()) << s.error().message();
    committed = std::move(work);
    Flat flat;
    Flatten(committed, "", flat);
    std::lock_guard<std::mutex> lock(mu);
    committedAt[id] = std::move(flat);
  }
  done = true;
  for (auto& th : readers) th.join();

  size_t checked = 0;
  std::set<uint64_t> distinct;
  for (const auto& list : seen) {
    for (const auto& [id, flat] : list) {
      ASSERT_TRUE(committedAt.count(id))
          << "a reader saw txid " << id << ", which was never committed";
      EXPECT_TRUE(flat == committedAt[id]) << "reader at txid " << id << " saw another state";
      ++checked;
      distinct.insert(id);
    }
  }
  EXPECT_GT(checked, 0u);
  RecordProperty("snapshots", static_cast<int>(distinct.size()));
  if (getenv("TOME_TEST_VERBOSE"))
    printf("%zu reads over %zu distinct snapshots\n", checked, distinct.size());
}

}  // namespace
}  // namespace tome::testing
