// Failure injection through the DB's replaceable file operations: a failing or torn page write,
// a failing data sync, and a process that dies in the middle of a commit must all leave the file
// at its last committed state, the writer lock free and the next transaction working.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netmender/tome/db.h"
#include "netmender/tome/testing/page_reader.h"
#include "tests/support/temp_dir.h"

namespace tome::testing {
namespace {

using testsupport::TempDir;

std::vector<uint8_t> ReadFile(const std::string& path, size_t off, size_t len) {
  std::vector<uint8_t> buf(len, 0);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  ssize_t n = ::pread(fd, buf.data(), len, static_cast<off_t>(off));
  ::close(fd);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

using Contents = std::map<std::string, std::string>;  // "bucket/key" -> value
using Buffers = std::span<const std::span<const std::byte>>;

// The first `n` bytes of a gathered write, as the buffers that hold them.
std::vector<std::span<const std::byte>> Prefix(Buffers bufs, size_t n) {
  std::vector<std::span<const std::byte>> out;
  for (auto b : bufs) {
    if (n == 0) break;
    out.push_back(b.first(std::min(n, b.size())));
    n -= out.back().size();
  }
  return out;
}

Contents ReadAll(tome::DB& db) {
  Contents out;
  Status s = db.View([&](Tx& tx) -> Status {
    tome::Cursor top = tx.Cursor();
    for (KeyValue b = top.First(); b.key; b = top.Next()) {
      tome::Bucket* bucket = tx.Bucket(*b.key).value();
      if (!bucket) return Fail("bucket vanished");
      tome::Cursor c = bucket->Cursor();
      for (KeyValue kv = c.First(); kv.key; kv = c.Next())
        out[std::string(*b.key) + "/" + std::string(*kv.key)] =
            kv.value ? std::string(*kv.value) : "<bucket>";
    }
    return {};
  });
  EXPECT_TRUE(s.has_value());
  return out;
}

// A commit that touches many pages: new keys in two buckets, some page-sized.
Status BigChange(tome::DB& db, int round) {
  return db.Update([round](Tx& tx) -> Status {
    for (const char* name : {"alpha", "beta"}) {
      auto b = tx.CreateBucketIfNotExists(name);
      if (!b) return Fail(b.error());
      for (int i = 0; i < 40; ++i) {
        std::string v(i % 10 == 0 ? 5000 : 100, static_cast<char>('a' + round % 26));
        if (auto s = (*b)->Put("r" + std::to_string(round) + "-" + std::to_string(i), v); !s)
          return s;
      }
    }
    return {};
  });
}

// Begins a write transaction on another thread; false when it is still waiting after 5 s (the
// writer lock was left held).
bool WriterLockFree(tome::DB& db) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> f = done->get_future();
  std::thread([&db, done] {
    auto tx = db.Begin(true);
    bool ok = tx.has_value() && (*tx)->Rollback().has_value();
    done->set_value(ok);
  }).detach();
  return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready && f.get();
}

struct Fixture {
  TempDir dir;
  std::string path = dir.File("db");
  std::unique_ptr<tome::DB> db;
  Contents committed;
  std::vector<uint8_t> metas;

  Fixture() {
    auto opened = tome::Open(path, 0644);
    EXPECT_TRUE(opened.has_value());
    db = std::move(*opened);
    db->StrictMode = true;
    for (int round = 0; round < 3; ++round) EXPECT_TRUE(BigChange(*db, round).has_value());
    committed = ReadAll(*db);
    metas = ReadFile(path, 0, 2 * static_cast<size_t>(db->PageSize()));
  }
};

constexpr int kNone = -1;
constexpr int kMetaWrite = -2;
constexpr int kSyncAfterPages = 0;
constexpr int kSyncAfterMeta = 1;

struct Injection {
  const char* name;
  int failWrite;     // fail the Nth page write of the commit (0-based; one per run of pages), or
                     // the meta write
  size_t tornBytes;  // write this many leading bytes of that write before failing
  int failSync;      // fail the data sync after the pages or after the meta
};

class FailingCommit : public ::testing::TestWithParam<Injection> {};

TEST_P(FailingCommit, LeavesTheLastCommittedState) {
  const Injection& inj = GetParam();
  Fixture f;
  ASSERT_TRUE(f.db);
  int pageWrites = 0;
  bool hit = false;
  bool metaWritten = false;
  auto writeAt = f.db->ops.writeAt;
  auto writevAt = f.db->ops.writevAt;
  auto fdatasync = f.db->ops.fdatasync;
  const Error injected("injected failure");
  f.db->ops.writeAt = [&](std::span<const std::byte> data, uint64_t off) -> Status {
    if (inj.failWrite != kMetaWrite) {
      metaWritten = true;
      return writeAt(data, off);
    }
    hit = true;
    if (inj.tornBytes > 0) (void)writeAt(data.first(std::min(inj.tornBytes, data.size())), off);
    return Fail(injected);
  };
  f.db->ops.writevAt = [&](Buffers data, uint64_t off) -> Status {
    if (pageWrites++ != inj.failWrite) return writevAt(data, off);
    hit = true;
    size_t total = 0;
    for (auto b : data) total += b.size();
    EXPECT_LT(inj.tornBytes, total) << "the torn write is longer than its torn part";
    if (inj.tornBytes > 0) (void)writevAt(Prefix(data, inj.tornBytes), off);
    return Fail(injected);
  };
  f.db->ops.fdatasync = [&]() -> Status {
    if (inj.failSync == kSyncAfterPages && !metaWritten) return Fail(injected);
    if (inj.failSync == kSyncAfterMeta && metaWritten) return Fail(injected);
    return fdatasync();
  };

  Status s = BigChange(*f.db, 7);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), injected);
  EXPECT_EQ(hit, inj.failWrite != kNone) << "the commit has fewer page writes";
  EXPECT_EQ(metaWritten, inj.failSync == kSyncAfterMeta);
  if (!metaWritten) {
    // A torn meta write changed bytes of the older meta page, but its checksum fails.
    if (!(inj.tornBytes > 0 && inj.failWrite == kMetaWrite)) {
      EXPECT_EQ(ReadFile(f.path, 0, f.metas.size()), f.metas) << "both meta pages are untouched";
    }
    EXPECT_EQ(ReadAll(*f.db), f.committed);
  }
  EXPECT_EQ(f.db->Check(), std::vector<std::string>{});
  if (!WriterLockFree(*f.db)) {
    ADD_FAILURE() << "the writer lock is still held";
    (void)f.db.release();  // closing would wait for it forever
    return;
  }
  // The state now seen is the one a reopen will find; after a failed final sync it may be
  // either, but it must be whole.
  Contents now = ReadAll(*f.db);
  if (metaWritten) {
    EXPECT_TRUE(now == f.committed || now.size() == f.committed.size() + 80);
    if (getenv("TOME_TEST_VERBOSE"))
      printf("after a failed final sync: %s state\n", now == f.committed ? "old" : "new");
  }

  f.db->ops.writeAt = writeAt;
  f.db->ops.writevAt = writevAt;
  f.db->ops.fdatasync = fdatasync;
  ASSERT_TRUE(BigChange(*f.db, 8).has_value()) << "the next transaction works";
  Contents after = ReadAll(*f.db);
  EXPECT_EQ(after.size(), now.size() + 80);
  EXPECT_EQ(f.db->Check(), std::vector<std::string>{});
  ASSERT_TRUE(f.db->Close().has_value());
  EXPECT_EQ(ReadPageFile(f.path).problems, std::vector<std::string>{});

  auto again = tome::Open(f.path, 0644);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(ReadAll(**again), after);
  EXPECT_EQ((**again).Check(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Injections, FailingCommit,
    ::testing::Values(Injection{"first_page_write", 0, 0, kNone},
                      Injection{"second_page_write", 1, 0, kNone},
                      Injection{"torn_page_write", 2, 72, kNone},
                      // Whole first page of a run, then a few sectors of the next.
                      Injection{"torn_run_write", 0, 4096 + 1024, kNone},
                      Injection{"meta_write", kMetaWrite, 0, kNone},
                      Injection{"torn_meta_write", kMetaWrite, 72, kNone},
                      Injection{"sync_after_pages", kNone, 0, kSyncAfterPages},
                      Injection{"sync_after_meta", kNone, 0, kSyncAfterMeta}),
    [](const auto& tested) { return std::string(tested.param.name); });

// The file may not grow (the process's file-size limit): the commit fails with the growth
// error and changes nothing; with the limit lifted the same change commits.
TEST(FailingGrowth, LeavesTheLastCommittedState) {
  Fixture f;
  ASSERT_TRUE(f.db);
  struct stat st {};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = old;
  limited.rlim_cur = static_cast<rlim_t>(st.st_size);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  Status s;
  Contents before;
  std::vector<uint8_t> metas;
  for (int round = 10; round < 40 && s.has_value(); ++round) {  // until the file must grow
    before = ReadAll(*f.db);
    metas = ReadFile(f.path, 0, 2 * static_cast<size_t>(f.db->PageSize()));
    s = BigChange(*f.db, round);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(s.has_value()) << "the file never had to grow";
  EXPECT_EQ(s.error().message().rfind("file resize error: ", 0), 0u) << s.error().message();
  EXPECT_EQ(ReadFile(f.path, 0, metas.size()), metas) << "both meta pages are untouched";
  EXPECT_EQ(ReadAll(*f.db), before);
  EXPECT_EQ(f.db->Check(), std::vector<std::string>{});
  if (!WriterLockFree(*f.db)) {
    ADD_FAILURE() << "the writer lock is still held";
    (void)f.db.release();
    return;
  }
  ASSERT_TRUE(BigChange(*f.db, 50).has_value());
  Contents after = ReadAll(*f.db);
  EXPECT_EQ(after.size(), before.size() + 80);
  ASSERT_TRUE(f.db->Close().has_value());
  EXPECT_EQ(ReadPageFile(f.path).problems, std::vector<std::string>{});
  auto again = tome::Open(f.path, 0644);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(ReadAll(**again), after);
}

// The system has no memory for a commit's page buffers: the commit fails with that error (nothing
// escapes it), rolls back and changes nothing; with memory again the same change commits.
TEST(FailingPageMemory, LeavesTheLastCommittedState) {
  Fixture f;
  ASSERT_TRUE(f.db);
  // More pages than the blocks the earlier commits left for reuse: the commit needs fresh memory
  // after it has taken pages.
  auto bulk = [&db = *f.db]() {
    return db.Update([](Tx& tx) -> Status {
      auto b = tx.CreateBucketIfNotExists("bulk");
      if (!b) return Fail(b.error());
      for (int i = 0; i < 300; ++i) {
        if (auto s = (*b)->Put("k" + std::to_string(i), std::string(4000, 'x')); !s) return s;
      }
      return {};
    });
  };
  auto mapMemory = f.db->ops.mapMemory;
  int refused = 0;
  f.db->ops.mapMemory = [&refused](size_t) -> uint8_t* {
    ++refused;
    return nullptr;
  };
  Status s = bulk();
  ASSERT_FALSE(s.has_value());
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(s.error().IsDamage());
  EXPECT_EQ(s.error().message().rfind("page memory: cannot allocate ", 0), 0u)
      << s.error().message();
  EXPECT_EQ(ReadFile(f.path, 0, f.metas.size()), f.metas) << "both meta pages are untouched";
  EXPECT_EQ(ReadAll(*f.db), f.committed);
  EXPECT_EQ(f.db->Check(), std::vector<std::string>{});
  if (!WriterLockFree(*f.db)) {
    ADD_FAILURE() << "the writer lock is still held";
    (void)f.db.release();
    return;
  }
  f.db->ops.mapMemory = mapMemory;
  ASSERT_TRUE(bulk().has_value());
  EXPECT_EQ(ReadAll(*f.db).size(), f.committed.size() + 300);
  EXPECT_EQ(f.db->Check(), std::vector<std::string>{});
}

// A process that dies at any positional write of a commit (after writing part of it) leaves a
// file that opens at the last committed state, or at the new one once the meta is whole.
TEST(CrashingCommit, EveryWriteIndex) {
  TempDir dir;
  const std::string path = dir.File("db");
  Contents before, after;
  {
    auto db = tome::Open(path, 0644);
    ASSERT_TRUE(db.has_value());
    for (int round = 0; round < 3; ++round) ASSERT_TRUE(BigChange(**db, round).has_value());
    before = ReadAll(**db);
  }
  const std::vector<uint8_t> original = ReadFile(path, 0, 1 << 24);
  for (int crashAt = 0;; ++crashAt) {
    SCOPED_TRACE("crash at write " + std::to_string(crashAt));
    {
      int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, original.data(), original.size()),
                static_cast<ssize_t>(original.size()));
      ::close(fd);
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = tome::Open(path, 0644);
      if (!db) ::_exit(3);
      int writes = 0;
      auto writeAt = (*db)->ops.writeAt;
      auto writevAt = (*db)->ops.writevAt;
      (*db)->ops.writeAt = [&](std::span<const std::byte> data, uint64_t off) -> Status {
        if (writes++ == crashAt) {
          (void)writeAt(data.first(40), off);  // tears a meta record in its middle
          ::_exit(0);
        }
        return writeAt(data, off);
      };
      (*db)->ops.writevAt = [&](Buffers data, uint64_t off) -> Status {
        if (writes++ == crashAt) {
          // The first page of the run whole, then the start of the next one's header.
          (void)writevAt(Prefix(data, data[0].size() + 40), off);
          ::_exit(0);
        }
        return writevAt(data, off);
      };
      Status s = BigChange(**db, 9);
      ::_exit(s ? 1 : 2);  // 1: the commit finished without reaching the crash point
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 1) << "child status " << code;
    EXPECT_EQ(ReadPageFile(path).problems, std::vector<std::string>{});
    auto db = tome::Open(path, 0644);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    Contents got = ReadAll(**db);
    EXPECT_EQ((**db).Check(), std::vector<std::string>{});
    if (code == 1) {
      EXPECT_EQ(got.size(), before.size() + 80);
      EXPECT_GT(crashAt, 2) << "a commit of this size takes several writes";
      RecordProperty("writes", crashAt);
      if (getenv("TOME_TEST_VERBOSE")) printf("commit finished after %d crash points\n", crashAt);
      break;
    }
    // A torn meta fails its checksum, so even the last write leaves the previous state.
    EXPECT_EQ(got, before);
    ASSERT_LT(crashAt, 100);
  }
}

}  // namespace
}  // namespace tome::testing
