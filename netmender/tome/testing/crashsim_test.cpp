// A simulated disk under the engine: every write goes through to the file, but the test keeps
// its own image of what a sync has made durable. At each data sync it builds crash images from
// that durable image and the writes issued since the previous sync, each write dropped, kept or
// torn at 512-byte sectors, and checks that every image opens at a committed state no older than
// the last synced meta, holds exactly that state's contents and passes the consistency checks.
// A meta write is one sector here, so it lands whole or not at all; each commit is also tried
// with its meta torn inside the record, and once more with the tear taking its root too, which
// must leave the newer tree to the check and salvage and keep every writer off it.
// The workload commits many seeded random transactions: growth, runs of overflow pages, deletes
// and whole buckets dropped so that freed pages are written again.
//
// Size from the environment: TOME_CRASHSIM_COMMITS (default 60), TOME_CRASHSIM_TRIALS (crash
// images per sync point, default 4), TOME_CRASHSIM_SEED (default 1). `make crashsim` runs a
// large configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "netmender/tome/db.h"
#include "netmender/tome/testing/page_reader.h"
#include "tests/support/temp_dir.h"

namespace tome::testing {
namespace {

using testsupport::TempDir;

constexpr size_t kSector = 512;

using Contents = std::map<std::string, std::string>;  // "bucket/key" -> value
using Buffers = std::span<const std::span<const std::byte>>;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

Contents ReadAll(tome::DB& db, uint64_t* txid) {
  Contents out;
  Status s = db.View([&](Tx& tx) -> Status {
    *txid = tx.ID();
    tome::Cursor top = tx.Cursor();
    for (KeyValue b = top.First(); b.key; b = top.Next()) {
      tome::Bucket* bucket = tx.Bucket(*b.key).value();
      if (bucket == nullptr) return Fail("bucket vanished");
      tome::Cursor c = bucket->Cursor();
      for (KeyValue kv = c.First(); kv.key; kv = c.Next()) {
        out[std::string(*b.key) + "/" + std::string(*kv.key)] = std::string(kv.value.value_or(""));
      }
    }
    return {};
  });
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return out;
}

// Overwrites in place: truncating to zero first would make the file system flush on close.
void WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  ::close(fd);
}

std::vector<uint8_t> ReadWhole(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  uint8_t buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  ::close(fd);
  return out;
}

// The disk as the test sees it: what the last sync made durable, and what was written since.
class SimDisk {
 public:
  struct Write {
    uint64_t off;
    std::vector<uint8_t> bytes;
  };

  // Takes over the DB's file operations; the file as it is now counts as durable.
  SimDisk(tome::DB& db, std::string crashPath, std::mt19937_64& rng, int trials)
      : db_(db), crashPath_(std::move(crashPath)), rng_(rng), trials_(trials) {
    durable_ = ReadWhole(db.Path());
    syncedTxid_ = CurrentTxid();
    auto writeAt = db.ops.writeAt;
    auto writevAt = db.ops.writevAt;
    db.ops.writeAt = [this, writeAt](std::span<const std::byte> d, uint64_t off) {
      Record(off, {&d, 1});
      return writeAt(d, off);
    };
    db.ops.writevAt = [this, writevAt](Buffers d, uint64_t off) {
      Record(off, d);
      return writevAt(d, off);
    };
    // The durability model is this class, so the real sync is left out.
    db.ops.fdatasync = [this]() -> Status {
      SyncPoint();
      return {};
    };
  }

  // The contents of every committed state by txid, and of the commit under way.
  std::map<uint64_t, Contents> states;
  Contents pending;
  int syncPoints = 0;
  int images = 0;
  int tornWrites = 0;

 private:
  uint64_t CurrentTxid() {
    uint64_t txid = 0;
    (void)ReadAll(db_, &txid);
    return txid;
  }

  void Record(uint64_t off, Buffers bufs) {
    Write w{off, {}};
    for (auto b : bufs) {
      const auto* p = reinterpret_cast<const uint8_t*>(b.data());
      w.bytes.insert(w.bytes.end(), p, p + b.size());
    }
    since_.push_back(std::move(w));
  }

  static void Apply(std::vector<uint8_t>& image, const Write& w, const std::vector<bool>* keep) {
    if (image.size() < w.off + w.bytes.size()) image.resize(w.off + w.bytes.size());
    for (size_t at = 0; at < w.bytes.size(); at += kSector) {
      if (keep != nullptr && !(*keep)[at / kSector]) continue;
      size_t n = std::min(kSector, w.bytes.size() - at);
      std::memcpy(image.data() + w.off + at, w.bytes.data() + at, n);
    }
  }

  // The txid of a full meta page among the writes, or 0.
  uint64_t MetaWritten() const {
    auto ps = static_cast<uint64_t>(db_.PageSize());
    uint64_t txid = 0;
    for (const Write& w : since_) {
      if (w.off < 2 * ps && w.off % ps == 0 && w.bytes.size() >= pageHeaderSize + metaSize) {
        txid = std::max(txid, load64(w.bytes.data() + pageHeaderSize + 48));
      }
    }
    return txid;
  }

  void SyncPoint() {
    ++syncPoints;
    // File growth is made durable by its own full sync before any page is written to it.
    std::vector<uint8_t> base = durable_;
    auto size = static_cast<size_t>(std::filesystem::file_size(db_.Path()));
    if (base.size() < size) base.resize(size);
    uint64_t newest = MetaWritten();
    for (int trial = 0; trial < trials_ && !::testing::Test::HasFatalFailure(); ++trial) {
      std::vector<uint8_t> image = base;
      std::string choices;
      for (const Write& w : since_) {
        // Trial 0 drops everything, trial 1 keeps everything, the rest choose at random.
        int choice = trial < 2 ? trial : static_cast<int>(rng_() % 3);
        if (choice == 1) {
          Apply(image, w, nullptr);
        } else if (choice == 2) {
          std::vector<bool> keep((w.bytes.size() + kSector - 1) / kSector);
          for (size_t i = 0; i < keep.size(); ++i) keep[i] = (rng_() & 1) != 0;
          Apply(image, w, &keep);
          ++tornWrites;
        }
        choices += "dkt"[choice];
      }
      SCOPED_TRACE("sync point " + std::to_string(syncPoints) + ", trial " + std::to_string(trial) +
                   ", writes " + choices);
      CheckImage(image, newest, trial == 1);
      ++images;
    }
    for (const Write& w : since_) Apply(base, w, nullptr);
    for (bool rootLost : {false, true}) {
      if (newest > syncedTxid_ && !::testing::Test::HasFatalFailure())
        CheckTornMeta(base, newest, rootLost);
    }
    durable_ = std::move(base);
    since_.clear();
    if (newest > syncedTxid_) syncedTxid_ = newest;
  }

  // The image must open at the last synced state or, when its meta is among the writes, at the
  // commit under way; `useIt` also commits a change on it.
  void CheckImage(const std::vector<uint8_t>& image, uint64_t newest, bool useIt) {
    ReadResult independent = ReadImage(image);
    EXPECT_EQ(independent.problems, std::vector<std::string>{});
    WriteWhole(crashPath_, image);
    Options o;
    o.ReadOnly = !useIt;
    o.NoGrowSync = true;
    auto opened = tome::Open(crashPath_, 0644, o);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    tome::DB& crashed = **opened;
    crashed.NoSync = true;  // the image is thrown away
    uint64_t txid = 0;
    Contents got = ReadAll(crashed, &txid);
    EXPECT_EQ(crashed.Check(), std::vector<std::string>{});
    if (txid == syncedTxid_) {
      EXPECT_EQ(got, states[txid]) << "the last synced state";
    } else if (txid == newest && txid == syncedTxid_ + 1) {
      EXPECT_EQ(got, pending) << "the commit under way";
    } else {
      ADD_FAILURE() << "opened at txid " << txid << "; the last synced meta is " << syncedTxid_
                    << " and the commit under way " << newest;
    }
    if (useIt) {
      ASSERT_TRUE(crashed.Update([](Tx& tx) -> Status {
        auto b = tx.CreateBucketIfNotExists("after-crash");
        if (!b) return Fail(b.error());
        return (*b)->Put("k", std::string(5000, 'x'));
      }));
      EXPECT_EQ(crashed.Check(), std::vector<std::string>{});
    }
  }

  // Every write of the commit whole but its meta record torn in its middle (a disk that writes
  // less than a sector at once): the file reads as the last synced state, the check names the
  // newer meta (with every value of the commit under way while its tree reads), and no writer
  // may begin on it, not even when the tear also took the root, so the tree no longer reads.
  void CheckTornMeta(std::vector<uint8_t> image, uint64_t newest, bool rootLost) {
    SCOPED_TRACE("sync point " + std::to_string(syncPoints) + ", meta of " +
                 std::to_string(newest) + " torn" + (rootLost ? " with its root" : ""));
    const uint64_t ps = static_cast<uint64_t>(db_.PageSize());
    const uint64_t meta = (newest % 2) * ps + pageHeaderSize;
    image[meta + 56] ^= 0x01;                    // the stored checksum
    if (rootLost) image[meta + 16 + 7] ^= 0x80;  // the root's top byte: far past the file
    WriteWhole(crashPath_, image);
    auto opened = tome::Open(crashPath_, 0644);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    tome::DB& crashed = **opened;
    uint64_t txid = 0;
    EXPECT_EQ(ReadAll(crashed, &txid), states[syncedTxid_]);
    EXPECT_EQ(txid, syncedTxid_);
    FileCheck check = crashed.CheckFile();
    ASSERT_TRUE(check.newer.has_value());
    EXPECT_EQ(check.newer->txid, newest);
    EXPECT_EQ(check.newer->keys, rootLost ? std::nullopt : std::optional<uint64_t>(pending.size()));
    EXPECT_EQ(check.damage.total(), 1u) << "the newer meta alone keeps writers out";
    auto writer = crashed.Begin(true);
    ASSERT_FALSE(writer.has_value()) << "a writer began over the newer meta";
    EXPECT_TRUE(writer.error().IsDamage()) << writer.error().message();
    ASSERT_TRUE(crashed.Close());
    EXPECT_EQ(ReadWhole(crashPath_), image) << "a writer changed the file";
    ++images;
  }

  tome::DB& db_;
  std::string crashPath_;
  std::mt19937_64& rng_;
  int trials_;
  std::vector<uint8_t> durable_;
  std::vector<Write> since_;
  uint64_t syncedTxid_ = 0;
};

// One random transaction, applied to the model first and then to the engine.
Status RandomCommit(tome::DB& db, std::mt19937_64& rng, Contents& model) {
  struct Op {
    int kind;  // 0 put, 1 delete, 2 drop bucket
    std::string bucket, key, value;
  };
  std::vector<Op> ops;
  static const char* const kBuckets[] = {"alpha", "beta", "gamma"};
  int n = 1 + static_cast<int>(rng() % 30);
  for (int i = 0; i < n; ++i) {
    Op op;
    op.bucket = kBuckets[rng() % 3];
    op.key = "k" + std::to_string(rng() % 300);
    auto r = rng() % 100;
    if (r < 2) {
      op.kind = 2;
    } else if (r < 30) {
      op.kind = 1;
    } else {
      op.kind = 0;
      auto sz = rng() % 10;
      size_t len = sz < 6 ? 1 + rng() % 120 : sz < 9 ? 300 + rng() % 1200 : 4500 + rng() % 9000;
      op.value.assign(len, static_cast<char>('a' + rng() % 26));
    }
    ops.push_back(std::move(op));
  }
  for (const Op& op : ops) {
    std::string prefix = op.bucket + "/";
    if (op.kind == 0) model[prefix + op.key] = op.value;
    if (op.kind == 1) model.erase(prefix + op.key);
    if (op.kind == 2) {
      for (auto it = model.lower_bound(prefix); it != model.end() && it->first.starts_with(prefix);)
        it = model.erase(it);
    }
  }
  return db.Update([&](Tx& tx) -> Status {
    for (const Op& op : ops) {
      if (op.kind == 2) {
        if (tx.Bucket(op.bucket).value() != nullptr) {
          if (auto s = tx.DeleteBucket(op.bucket); !s) return s;
        }
        continue;
      }
      auto b = tx.CreateBucketIfNotExists(op.bucket);
      if (!b) return Fail(b.error());
      Status s = op.kind == 0 ? (*b)->Put(op.key, op.value) : (*b)->Delete(op.key);
      if (!s) return s;
    }
    return {};
  });
}

TEST(CrashSimulation, EverySyncPointOpensAtACommittedState) {
  const int commits = EnvInt("TOME_CRASHSIM_COMMITS", 60);
  const int trials = EnvInt("TOME_CRASHSIM_TRIALS", 4);
  std::mt19937_64 rng(static_cast<uint64_t>(EnvInt("TOME_CRASHSIM_SEED", 1)));
  TempDir dir;
  auto opened = tome::Open(dir.File("db"), 0644);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  tome::DB& db = **opened;
  SimDisk disk(db, dir.File("crashed"), rng, trials);
  uint64_t txid = 0;
  disk.states[0] = disk.states[1] = ReadAll(db, &txid);

  Contents model = disk.states[1];
  for (int i = 0; i < commits && !HasFatalFailure(); ++i) {
    SCOPED_TRACE("commit " + std::to_string(i));
    // The model changes first, so that the sync points inside the commit know what it makes.
    disk.pending = model;
    Status s = RandomCommit(db, rng, disk.pending);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    model = disk.pending;
    disk.states[db.CurrentMeta().value().txid] = model;
  }
  EXPECT_EQ(ReadAll(db, &txid), model);
  EXPECT_EQ(db.Check(), std::vector<std::string>{});
  EXPECT_GT(disk.tornWrites, 0);
  RecordProperty("sync_points", disk.syncPoints);
  RecordProperty("crash_images", disk.images);
  std::printf("%d commits, %d sync points, %d crash images, %d torn writes, file %ju bytes\n",
              commits, disk.syncPoints, disk.images, disk.tornWrites,
              static_cast<uintmax_t>(std::filesystem::file_size(db.Path())));
}

}  // namespace
}  // namespace tome::testing
