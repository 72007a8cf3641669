/*
 * Tests how Open creates, validates and locks page files, and how the current meta page is chosen.
 * Most tests build a file image byte for byte with newFileImage, damage chosen fields, and check
 * what Open, CurrentMeta or Check report. The lock tests fork a child process that holds an
 * exclusive flock and talks to the parent over a pipe. The last tests cover error codes, mmapSize
 * rounding and repeated Close.
 */
#include "netmender/tome/db.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "netmender/tome/test_util.h"

namespace tome {
namespace {

using testutil::mustOpen;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// Builds a meta record for page `id` with the new file's contents.
std::vector<std::uint8_t> newFileImage(std::uint32_t ps) {
  // Four pages: two meta pages, then page 2, which the metas name as the free list, and page 3,
  // which they name as the root.
  std::vector<std::uint8_t> img(4 * ps, 0);
  // Each meta's txid equals its page number, so meta 1 (txid 1) is current in the untouched image.
  for (std::uint64_t i = 0; i < 2; ++i) {
    std::uint8_t* p = img.data() + i * ps;
    store64(p, i);
    store16(p + 8, 0x04);
    store32(p + 16, 0xED0CDAED);
    store32(p + 20, 2);
    store32(p + 24, ps);
    store64(p + 32, 3);  // root
    store64(p + 48, 2);  // freelist
    store64(p + 56, 4);  // pgid
    store64(p + 64, i);  // txid
    // The checksum covers the 56 bytes from offset 16 up to the checksum field itself, so a test
    // that edits any of those fields must recompute it.
    store64(p + 72, fnv1a64(p + 16, 56));
  }
  store64(img.data() + 2 * ps, 2);
  store16(img.data() + 2 * ps + 8, 0x10);
  store64(img.data() + 3 * ps, 3);
  store16(img.data() + 3 * ps + 8, 0x02);
  return img;
}

TEST(Open, CreatesTheFourPageFileByteForByte) {
  TempDir dir;
  auto db = mustOpen(dir.File("new.db"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->PageSize(), 4096);
  // Four 4096-byte pages make 16384 bytes, which mmapSize raises to its 32 KiB minimum.
  EXPECT_EQ(db->mappedSize(), 32768u);
  EXPECT_EQ(readFile(dir.File("new.db")), newFileImage(4096));
  EXPECT_TRUE(db->Check().empty());
  ASSERT_TRUE(db->Close());
}

TEST(Open, ReadsAFileWrittenByHand) {
  TempDir dir;
  writeFile(dir.File("a.db"), newFileImage(4096));
  auto db = mustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  // Meta 1 carries txid 1, so the read transaction reports ID 1 and finds an empty root.
  Status s = db->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.ID(), 1u);
    EXPECT_FALSE(tx.Cursor().First().key);
    return {};
  });
  EXPECT_TRUE(s);
}

TEST(Open, RejectsFilesThatCannotHoldTheFormat) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  auto badMagic = newFileImage(4096);
  store32(badMagic.data() + 16, 1);
  store32(badMagic.data() + 4096 + 16, 1);
  auto badVersion = newFileImage(4096);
  store32(badVersion.data() + 20, 3);
  store32(badVersion.data() + 4096 + 20, 3);
  // Meta 0 has a bad checksum, meta 1 a bad magic: meta 0's error is reported.
  auto mixed = newFileImage(4096);
  store64(mixed.data() + 72, 12345);
  store32(mixed.data() + 4096 + 16, 1);
  auto full = newFileImage(4096);
  // A single page is too short even though it holds a whole meta page.
  std::vector<Case> cases = {
      {"one-page", std::vector<std::uint8_t>(full.begin(), full.begin() + 4096),
       "file size too small"},
      {"short", std::vector<std::uint8_t>(100, 1), "file size too small"},
      {"magic", badMagic, "invalid database"},
      {"version", badVersion, "version mismatch"},
      {"mixed", mixed, "checksum error"},
  };
  for (const auto& c : cases) {
    writeFile(dir.File(c.name), c.bytes);
    auto db = Open(dir.File(c.name), 0644);
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(db.error().message(), c.error) << c.name;
    // The failed open released the lock: a second open fails the same way, not with a timeout.
    Options o;
    o.Timeout = std::chrono::milliseconds(100);
    auto again = Open(dir.File(c.name), 0644, o);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), c.error) << c.name;
  }
}

TEST(Open, DamagedMetaZeroFallsBackToMetaOne) {
  TempDir dir;
  auto img = newFileImage(4096);
  // Flips one byte of meta 0's version field, so meta 0 fails validation while meta 1 still
  // passes.
  img[20] ^= 0xFF;  // meta 0 version damaged
  writeFile(dir.File("a.db"), img);
  auto db = mustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->PageSize(), 4096);
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx);
  EXPECT_EQ((*tx)->ID(), 1u);
}

TEST(Open, UsesThePageSizeOfMetaZero) {
  TempDir dir;
  writeFile(dir.File("big.db"), newFileImage(16384));
  auto db = mustOpen(dir.File("big.db"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->PageSize(), 16384);
  ASSERT_TRUE(db->Update([](Tx& tx) -> Status {
    auto b = tx.CreateBucket("b");
    if (!b) return Fail(b.error());
    // The 9000-byte value is larger than a 4096-byte page, so the commit only works if 16384-byte
    // pages are really in use.
    return (*b)->Put("k", std::string(9000, 'v'));
  }));
  EXPECT_TRUE(db->Check().empty());
  ASSERT_TRUE(db->View([](Tx& tx) -> Status {
    EXPECT_EQ(tx.Bucket("b").value()->Get("k").value()->size(), 9000u);
    return {};
  }));
  // Every page the commit wrote is a 16384-byte page.
  EXPECT_EQ(readFile(dir.File("big.db")).size() % 16384, 0u);
}

TEST(Meta, CurrentMetaChoice) {
  struct Case {
    const char* name;
    std::uint64_t tx0, tx1;
    bool break0, break1;  // wrong (non-zero) checksum
    bool zero0;           // checksum field 0 on meta 0 with other contents changed
    std::uint64_t want;
  };
  std::vector<Case> cases = {
      {"higher txid wins", 4, 5, false, false, false, 5},
      {"equal txid picks page 0", 5, 5, false, false, false, 5},
      {"higher txid failing checksum", 4, 5, false, true, false, 4},
      {"zero checksum accepted", 7, 6, false, false, true, 7},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto img = newFileImage(4096);
    // Both metas get new txids, so both checksums are recomputed below before any case breaks one
    // on purpose.
    store64(img.data() + 64, c.tx0);
    store64(img.data() + 4096 + 64, c.tx1);
    // Page 0 with equal txid is marked by a different sequence so we can tell which is current.
    store64(img.data() + 40, 100);
    store64(img.data() + 72, fnv1a64(img.data() + 16, 56));
    store64(img.data() + 4096 + 72, fnv1a64(img.data() + 4096 + 16, 56));
    if (c.break1) img[4096 + 72] ^= 1;
    if (c.break0) img[72] ^= 1;
    // A stored checksum of zero passes validation, so meta 0 with txid 7 wins over meta 1 with
    // txid 6.
    if (c.zero0) store64(img.data() + 72, 0);
    writeFile(dir.File("m.db"), img);
    auto db = mustOpen(dir.File("m.db"));
    ASSERT_TRUE(db) << c.name;
    Meta m = db->CurrentMeta().value();
    EXPECT_EQ(m.txid, c.want) << c.name;
    if (c.tx0 == c.tx1) {
      EXPECT_EQ(m.root.sequence, 100u) << c.name;
    }
  }
}

TEST(Mmap, SizeTable) {
  struct Case {
    std::int64_t in, out;
  };
  const std::int64_t GiB = 1LL << 30;
  // Powers of two start at 32768 and double (32769 becomes 65536); past 1 GiB sizes round up to
  // whole GiB (5 GiB + 3 becomes 6 GiB); the largest accepted size comes back unchanged.
  std::vector<Case> cases = {{0, 32768},
                             {32768, 32768},
                             {32769, 65536},
                             {GiB, GiB},
                             {GiB + 1, 2 * GiB},
                             {5 * GiB + 3, 6 * GiB},
                             {(1LL << 48) - 1, (1LL << 48) - 1}};
  for (const auto& c : cases) {
    auto got = mmapSize(c.in, 4096);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // One byte past the largest accepted size is rejected.
  auto tooLarge = mmapSize(1LL << 48, 4096);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message(), "mmap too large");
}

TEST(Open, InitialMmapSizeIsAMinimum) {
  TempDir dir;
  Options o;
  o.InitialMmapSize = 100000;
  auto db = mustOpen(dir.File("a.db"), o);
  ASSERT_TRUE(db);
  // 100000 rounds up through 32768 and 65536 to 131072, the first power of two that is not
  // smaller.
  EXPECT_EQ(db->mappedSize(), 131072u);
}

// A child process holds the file's lock for `holdMs`; returns its pid once the lock is held.
pid_t holdLock(const std::string& path, int holdMs) {
  // The pipe lets the parent block until the child really holds the lock, so the timing checks
  // never start before the lock is taken.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    usleep(static_cast<useconds_t>(holdMs) * 1000);
    _exit(0);
  }
  // The parent closes its write end so that a child that exits early produces end of file instead
  // of a read that blocks forever; the function then returns -1.
  close(ready[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) pid = -1;
  close(ready[0]);
  return pid;
}

// A named error is its code: a failure that merely carries the same text (an I/O error's, a
// prefixed one) is not that error, and no two named errors share a code.
TEST(Errors, NamedErrorsAreToldApartByTheirCodes) {
  const Error named[] = {ErrDatabaseNotOpen,    ErrDatabaseOpen,     ErrInvalid,
                         ErrVersionMismatch,    ErrChecksum,         ErrTimeout,
                         ErrFileSizeTooSmall,   ErrTxNotWritable,    ErrTxClosed,
                         ErrDatabaseReadOnly,   ErrBucketNotFound,   ErrBucketExists,
                         ErrBucketNameRequired, ErrKeyRequired,      ErrKeyTooLarge,
                         ErrValueTooLarge,      ErrIncompatibleValue};
  for (const Error& a : named) {
    SCOPED_TRACE(a.message());
    EXPECT_NE(a.code(), Error::Code::kFailure);
    EXPECT_NE(a.code(), Error::Code::kDamage);
    EXPECT_NE(Error(a.message()), a);
    EXPECT_NE(Damaged(a.message()), a);
    // Named errors compare by code only, so different text under the same code still compares
    // equal.
    EXPECT_EQ(Error(a.code(), "other words"), a);
    for (const Error& b : named) {
      if (&a == &b) continue;
      EXPECT_NE(a.code(), b.code()) << b.message();
    }
  }
  // Errors without a name compare by their text.
  EXPECT_EQ(Error("disk full"), Error("disk full"));
  EXPECT_NE(Error("disk full"), Error("disk gone"));
}

TEST(Open, LockTimeoutAgainstAnotherProcess) {
  TempDir dir;
  std::string path = dir.File("locked.db");
  { ASSERT_TRUE(mustOpen(path)); }
  pid_t child = holdLock(path, 3000);
  ASSERT_GT(child, 0);
  Options o;
  // The child holds the lock for 3000 ms, far longer than this 300 ms limit, so the open must time
  // out and not get the lock.
  o.Timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto db = Open(path, 0644, o);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), ErrTimeout);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // The child would otherwise hold the lock until its sleep ends; it is killed and reaped so no
  // process outlives the test.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(Open, WithoutTimeoutWaitsUntilTheLockIsReleased) {
  TempDir dir;
  std::string path = dir.File("locked.db");
  { ASSERT_TRUE(mustOpen(path)); }
  pid_t child = holdLock(path, 400);
  ASSERT_GT(child, 0);
  auto start = std::chrono::steady_clock::now();
  auto db = Open(path, 0644);  // Timeout 0: no limit
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(db) << db.error().message();
  // The limit is below the 400 ms hold because the child has already slept for part of it before
  // holdLock returns.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  waitpid(child, nullptr, 0);
}

TEST(Open, ReadOnlyOpenersShareTheLock) {
  TempDir dir;
  std::string path = dir.File("ro.db");
  { ASSERT_TRUE(mustOpen(path)); }
  Options ro;
  ro.ReadOnly = true;
  ro.Timeout = std::chrono::milliseconds(200);
  auto a = Open(path, 0644, ro);
  auto b = Open(path, 0644, ro);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_TRUE((*a)->IsReadOnly());
  // A read-only handle refuses write transactions even though it opened cleanly.
  auto w = (*a)->Begin(true);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), ErrDatabaseReadOnly);
  // A writer cannot get in while readers hold the shared lock.
  Options rw;
  rw.Timeout = std::chrono::milliseconds(200);
  // The two shared locks from a and b stay held for the whole test because both handles are still
  // open.
  auto c = Open(path, 0644, rw);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ErrTimeout);
}

TEST(Close, SecondCloseDoesNothingAndBeginFails) {
  TempDir dir;
  auto db = mustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->Close());
  // A second Close returns success, and later Begin calls fail with ErrDatabaseNotOpen for both
  // kinds of transaction.
  EXPECT_TRUE(db->Close());
  for (bool writable : {false, true}) {
    auto tx = db->Begin(writable);
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error(), ErrDatabaseNotOpen);
  }
}

}  // namespace
}  // namespace tome
