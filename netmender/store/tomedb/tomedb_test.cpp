/*
 * Exercises the tomedb backend against a real page file in a per-test temporary directory. Stores
 * are built only through New, with bucket "libnetwork". Two helpers go straight to the engine: one
 * reads a key's raw stored bytes and one writes bytes with no index prefix. Together they check
 * the on-disk format and plant values the layer itself never writes. The tests cover the index
 * encoding, when things count as not found, prefix walks, damage reporting, the compare-and-swap
 * calls, New's argument and directory handling, file locking in both connection modes, and the
 * object's mutex.
 */
#include "netmender/store/tomedb/tomedb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "netmender/tome/db.h"
#include "tests/support/temp_dir.h"

namespace tomedb {
namespace {

namespace fs = std::filesystem;
using store::KVPair;

class TomeDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp.Path().string();
    // The "files" directory does not exist yet, so New has to create it before the file can be
    // opened.
    path = dir + "/files/local-kv.db";
  }

  // With persist true, New opens and locks the file at once; otherwise each operation opens it. On
  // failure the EXPECT records the error text and nullptr is returned.
  std::unique_ptr<store::Store> Make(bool persist = true, std::string bucket = "libnetwork") {
    store::Config config;
    config.Bucket = std::move(bucket);
    config.ConnectionTimeout = std::chrono::seconds(3);
    config.PersistConnection = persist;
    auto kv = New({path}, &config);
    EXPECT_TRUE(kv) << kv.error().Text();
    return kv ? std::move(*kv) : nullptr;
  }

  // The file must not be held by a persistent store of the test when these run.
  static tome::Options Quick() {
    tome::Options options;
    // If the file is locked elsewhere, the open gives up after this second instead of stalling the
    // test.
    options.Timeout = std::chrono::seconds(1);
    return options;
  }

  // The bytes stored under `key` in bucket "libnetwork", read straight through the engine.
  std::optional<std::string> Raw(const std::string& key) {
    auto db = tome::Open(path, 0644, Quick());
    if (!db) {
      ADD_FAILURE() << db.error().message();
      return std::nullopt;
    }
    std::optional<std::string> out;
    (void)(*db)->View([&](tome::Tx& tx) -> tome::Status {
      // A missing bucket or key leaves out empty; a found value still carries its 8-byte index
      // prefix.
      if (tome::Bucket* b = tx.Bucket("libnetwork").value()) {
        if (auto v = b->Get(key).value()) out = std::string(*v);
      }
      return {};
    });
    return out;
  }

  // Stores raw bytes (no index prefix) under `key`, creating the bucket.
  void PutRaw(const std::string& key, std::string_view bytes) {
    // No New has run yet when this is called, so the parent directory may still be missing.
    fs::create_directories(fs::path(path).parent_path());
    auto db = tome::Open(path, 0644, Quick());
    ASSERT_TRUE(db) << db.error().message();
    auto s = (*db)->Update([&](tome::Tx& tx) -> tome::Status {
      auto b = tx.CreateBucketIfNotExists("libnetwork");
      if (!b) return tl::unexpected(b.error());
      // The bytes go in exactly as given, which lets a test plant short or empty values.
      return (*b)->Put(key, bytes);
    });
    ASSERT_TRUE(s) << s.error().message();
  }

  testsupport::TempDir temp;
  std::string dir, path;
};

TEST_F(TomeDBTest, PutStoresTheIndexThenTheBytes) {
  auto kv = Make(false);
  ASSERT_TRUE(kv->Put("a/", "xyz", nullptr));
  // The object's counter starts at 0, and nextIndex returns fetch_add(1)+1, so the first write
  // draws 1. Little-endian, that is byte 0x01 followed by seven zero bytes, then "xyz": 11 bytes
  // in all.
  EXPECT_EQ(Raw("a/"), std::string("\x01\0\0\0\0\0\0\0xyz", 11));
  auto got = kv->Get("a/");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Key, "a/");
  EXPECT_EQ(got->Value, "xyz");
  EXPECT_EQ(got->LastIndex, 1u);

  // The counter belongs to the object: each write takes the next number, and a new object
  // starts again at 1 whatever the file holds.
  ASSERT_TRUE(kv->Put("b/", "", nullptr));
  // An empty value is stored as the 8-byte prefix alone, here holding index 2.
  EXPECT_EQ(Raw("b/"), std::string("\x02\0\0\0\0\0\0\0", 8));
  kv->Close();
  auto again = Make(false);
  ASSERT_TRUE(again->Put("c/", "q", nullptr));
  EXPECT_EQ(again->Get("c/")->LastIndex, 1u);
  // A stored value of only the prefix is an empty value with its index.
  EXPECT_EQ(again->Get("b/")->Value, "");
  // Eight stored bytes still decode, so Get reports an empty value with its old index 2. Only a
  // zero-byte stored value counts as absent.
  EXPECT_EQ(again->Get("b/")->LastIndex, 2u);
}

TEST_F(TomeDBTest, AnEmptyStoredValueIsNotFound) {
  // Zero stored bytes is the one case Get and Exists treat as a missing key.
  PutRaw("e/", "");
  auto kv = Make();
  EXPECT_EQ(kv->Get("e/").error(), store::ErrKeyNotFound);
  EXPECT_EQ(kv->Exists("e/"), false);
  KVPair previous{"e/", "", 0};
  EXPECT_EQ(kv->AtomicDelete("e/", &previous).error(), store::ErrKeyNotFound);
  EXPECT_EQ(kv->AtomicPut("e/", "v", &previous, nullptr).error(), store::ErrKeyNotFound);
  // Without a previous pair an empty value counts as free.
  EXPECT_EQ(kv->AtomicPut("e/", "v", nullptr, nullptr)->LastIndex, 1u);
}

TEST_F(TomeDBTest, IndexIsLittleEndianOverAllEightBytes) {
  // Read least-significant byte first, 08 07 06 05 04 03 02 81 gives 0x8102030405060708. The 0x81
  // top byte shows the high bit survives the unsigned char cast in DecodeStored.
  PutRaw("k/", std::string("\x08\x07\x06\x05\x04\x03\x02\x81value", 13));
  auto got = Make()->Get("k/");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->LastIndex, 0x8102030405060708ull);
  EXPECT_EQ(got->Value, "value");
}

TEST_F(TomeDBTest, MissingThingsAreNotFound) {
  // Every inBucket operation, even Delete, DeleteTree and Exists, returns ErrKeyNotFound while the
  // bucket is missing.
  auto kv = Make();  // the file exists now, without the bucket
  EXPECT_EQ(kv->Get("a/").error(), store::ErrKeyNotFound);
  EXPECT_EQ(kv->List("a/").error(), store::ErrKeyNotFound);
  EXPECT_EQ(kv->ForEach("a/", [](const store::PairView&) {}).error(), store::ErrKeyNotFound);
  EXPECT_EQ(kv->Delete("a/").error(), store::ErrKeyNotFound);
  EXPECT_EQ(kv->DeleteTree("a/").error(), store::ErrKeyNotFound);
  EXPECT_EQ(kv->Exists("a/").error(), store::ErrKeyNotFound);
  KVPair previous{"a/", "", 1};
  EXPECT_EQ(kv->AtomicDelete("a/", &previous).error(), store::ErrKeyNotFound);
  // Given a previous pair, AtomicPut refuses on a missing bucket rather than creating one.
  EXPECT_EQ(kv->AtomicPut("a/", "v", &previous, nullptr).error(), store::ErrKeyNotFound);

  ASSERT_TRUE(kv->Put("b/", "v", nullptr));
  EXPECT_EQ(kv->Get("a/").error(), store::ErrKeyNotFound);
  // Once the bucket exists, a missing key makes Exists return false instead of an error.
  EXPECT_EQ(kv->Exists("a/"), false);  // a missing key is no error here
  EXPECT_EQ(kv->Exists("b/"), true);
  EXPECT_EQ(kv->List("a/").error(), store::ErrKeyNotFound);
  EXPECT_TRUE(kv->Delete("a/"));  // the engine finds nothing to delete, which is fine
}

TEST_F(TomeDBTest, ListTakesExactlyThePrefixInKeyOrder) {
  auto kv = Make();
  for (const char* key :
       {"docker/network/v1.0/bridge/2/", "docker/network/v1.0/bridgeX/1/",
        "docker/network/v1.0/bridge/10/", "docker/network/v1.0/bridge-endpoint/1/",
        "docker/network/v1.0/bridge/1/", "docker/network/v1.0/network/1/"}) {
    // Each value embeds its key so every listed pair can be matched. Indices run 1 to 6 in this
    // insertion order.
    ASSERT_TRUE(kv->Put(key, std::string("v:") + key, nullptr));
  }
  auto pairs = kv->List("docker/network/v1.0/bridge/");
  ASSERT_TRUE(pairs);
  std::vector<std::string> keys;
  for (const KVPair& p : *pairs) {
    keys.push_back(p.Key);
    EXPECT_EQ(p.Value, "v:" + p.Key);
  }
  // Keys are compared bytewise, so "1/" < "10/" < "2/". "bridgeX/" and "bridge-endpoint/" do not
  // start with "bridge/" and are left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"docker/network/v1.0/bridge/1/",
                                            "docker/network/v1.0/bridge/10/",
                                            "docker/network/v1.0/bridge/2/"}));
  // bridge/1/ was the fifth key put, so it holds index 5.
  EXPECT_EQ((*pairs)[0].LastIndex, 5u);
  EXPECT_EQ(kv->List("docker/network/v1.0/sandbox/").error(), store::ErrKeyNotFound);
  // Reading in place sees the same pairs in the same order.
  std::vector<KVPair> seen;
  ASSERT_TRUE(kv->ForEach("docker/network/v1.0/bridge/", [&](const store::PairView& p) {
    seen.push_back(KVPair{std::string(p.Key), std::string(p.Value), p.LastIndex});
  }));
  ASSERT_EQ(seen.size(), pairs->size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].Key, (*pairs)[i].Key);
    EXPECT_EQ(seen[i].Value, (*pairs)[i].Value);
    EXPECT_EQ(seen[i].LastIndex, (*pairs)[i].LastIndex);
  }
  EXPECT_EQ(kv->ForEach("docker/network/v1.0/sandbox/", [](const store::PairView&) {}).error(),
            store::ErrKeyNotFound);

  ASSERT_TRUE(kv->DeleteTree("docker/network/v1.0/bridge/"));
  EXPECT_EQ(kv->List("docker/network/v1.0/bridge/").error(), store::ErrKeyNotFound);
  // Without the trailing slash the prefix matches "bridgeX/1/" and "bridge-endpoint/1/", the two
  // keys left after DeleteTree.
  EXPECT_EQ(kv->List("docker/network/v1.0/bridge").value().size(), 2u);  // the neighbours stay
}

TEST_F(TomeDBTest, AValueShorterThanItsIndexIsADamagedRecord) {
  // Three bytes, fewer than the 8-byte index, so splitStored rejects the value.
  PutRaw("short/", "abc");
  auto kv = Make(false);
  std::string damaged = "damaged record at key short/";
  EXPECT_EQ(kv->Get("short/").error().Text().rfind(damaged, 0), 0u);
  // The prefix "short" covers "short/", so the walk reaches the damaged value.
  EXPECT_EQ(kv->List("short").error().Text().rfind(damaged, 0), 0u);
  EXPECT_EQ(kv->ForEach("short", [](const store::PairView&) {}).error().Text().rfind(damaged, 0),
            0u);
  KVPair previous{"short/", "", 0};
  // Both compare-and-swap calls decode the stored index before comparing it, so they fail on the
  // decode rather than the index mismatch.
  EXPECT_EQ(kv->AtomicPut("short/", "x", &previous, nullptr).error().Text().rfind(damaged, 0), 0u);
  EXPECT_EQ(kv->AtomicDelete("short/", &previous).error().Text().rfind(damaged, 0), 0u);
  EXPECT_EQ(Raw("short/"), "abc");  // refused writes leave it alone
  // Exists tests only for a non-empty value and never decodes it.
  EXPECT_EQ(kv->Exists("short/"), true);
  // Replacing it whole is fine.
  ASSERT_TRUE(kv->Put("short/", "ok", nullptr));
  EXPECT_EQ(kv->Get("short/")->Value, "ok");
}

TEST_F(TomeDBTest, DamageTheEngineMeetsKeepsItsCodeAndText) {
  auto kv = Make(false);
  // 200 values of 100 bytes each are enough to give the bucket a root page of its own.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(kv->Put("k/" + std::to_string(1000 + i), std::string(100, 'v'), nullptr));
  kv->Close();
  tome::pgid root = 0;
  std::streamoff pageSize = 0;
  {
    auto db = tome::Open(path, 0644, Quick());
    ASSERT_TRUE(db) << db.error().message();
    pageSize = (*db)->PageSize();
    ASSERT_TRUE((*db)->View([&](tome::Tx& tx) -> tome::Status {
      root = tx.Bucket("libnetwork").value()->Root();
      return {};
    }));
  }
  ASSERT_NE(root, 0u) << "the records need a page of their own";
  {
    // The bucket's root page gets a page type that no page has.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(root) * pageSize + 8);
    file.write("\0\0", 2);
  }
  // The engine's message is expected word for word, naming the damaged page.
  const std::string want = "invalid page type: " + std::to_string(root) + ": 0";
  // A read stops there and says what to do about it as well.
  const std::string salvage =
      "\nthe store " + path +
      " is damaged: to copy what can still be read into a new store, run: tome salvage " + path +
      " NEW";
  kv = Make(false);
  // Get and List go through View, so inBucket appends the salvage line to damage. Put calls Update
  // directly and DeleteTree uses the writable path, so both keep the engine's text alone. All four
  // keep the kDamage code.
  const std::pair<store::Error, std::string> errors[] = {
      {kv->Get("k/1000").error(), want + salvage},
      {kv->List("k/").error(), want + salvage},
      {kv->Put("k/1000", "x", nullptr).error(), want},
      {kv->DeleteTree("k/").error(), want},
  };
  for (const auto& [e, text] : errors) {
    EXPECT_EQ(e.code(), store::Error::Code::kDamage) << e.Text();
    EXPECT_EQ(e.Text(), text);
  }
}

TEST_F(TomeDBTest, AtomicPutChecksWhatWasRead) {
  auto kv = Make(false);
  // With no bucket and no previous pair, AtomicPut creates the bucket inside the same transaction.
  auto first = kv->AtomicPut("a/", "one", nullptr, nullptr);  // creates the bucket
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->LastIndex, 1u);
  EXPECT_EQ(first->Value, "one");

  EXPECT_EQ(kv->AtomicPut("a/", "two", nullptr, nullptr).error(), store::ErrKeyExists);
  // The stored index is 1, so a previous pair holding 7 fails the comparison.
  KVPair stale{"a/", "one", 7};
  EXPECT_EQ(kv->AtomicPut("a/", "two", &stale, nullptr).error(), store::ErrKeyModified);
  EXPECT_EQ(kv->AtomicDelete("a/", &stale).error(), store::ErrKeyModified);
  EXPECT_EQ(kv->Get("a/")->Value, "one");

  auto second = kv->AtomicPut("a/", "two", &*first, nullptr);
  ASSERT_TRUE(second);
  // nextIndex runs only after every check has passed, so refused attempts leave the counter at 1.
  EXPECT_EQ(second->LastIndex, 2u);  // the failed attempts took no number
  EXPECT_EQ(Raw("a/"), std::string("\x02\0\0\0\0\0\0\0two", 11));

  EXPECT_TRUE(kv->AtomicDelete("a/", &*second));
  EXPECT_EQ(kv->Get("a/").error(), store::ErrKeyNotFound);
}

TEST_F(TomeDBTest, AtomicDeleteWithoutPreviousTouchesNothing) {
  auto kv = Make(false);
  // On a per-operation store, Close clears the path and the bucket.
  kv->Close();  // forgets the path: any open would fail now
  // The null check comes before any session is opened, so the error is ErrPreviousNotSpecified and
  // not an open failure. The following Get shows that an open would indeed fail.
  EXPECT_EQ(kv->AtomicDelete("a/", nullptr).error(), store::ErrPreviousNotSpecified);
  EXPECT_FALSE(kv->Get("a/"));
}

TEST_F(TomeDBTest, UnsupportedCalls) {
  auto kv = Make();
  EXPECT_EQ(kv->Watch("a/", nullptr).error(), store::ErrCallNotSupported);
  EXPECT_EQ(kv->WatchTree("a/", nullptr).error(), store::ErrCallNotSupported);
  EXPECT_EQ(kv->NewLock("a/", nullptr).error(), store::ErrCallNotSupported);
  EXPECT_EQ(store::ErrCallNotSupported.Text(),
            "The current call is not supported with this backend");
}

TEST_F(TomeDBTest, NewChecksItsArgumentsAndMakesTheDirectory) {
  store::Config config;
  config.Bucket = "libnetwork";
  EXPECT_EQ(New({path, path}, &config).error(), ErrMultipleEndpointsUnsupported);
  EXPECT_EQ(New({path}, nullptr).error(), ErrTomeBucketOptionMissing);
  config.Bucket.clear();
  EXPECT_EQ(New({path}, &config).error(), ErrTomeBucketOptionMissing);
  EXPECT_FALSE(fs::exists(dir + "/files"));

  // A 022 umask removes no bits from 0750 or 0644, so the modes below are exactly those New asks
  // for.
  mode_t old = umask(022);
  auto kv = Make(true);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir + "/files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A directory that cannot be made fails New, and nothing is opened.
  config.Bucket = "libnetwork";
  // After Make, path is a regular file. mkdir on it fails with EEXIST, and the stat that follows
  // finds it is not a directory, which is reported as ENOTDIR.
  auto blocked = New({path + "/under-a-file/x.db"}, &config);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(), "mkdir " + path + ": Not a directory");
  // Without PersistConnection nothing but the directory is made up front.
  auto lazy = New({dir + "/other/sub/x.db"}, &config);
  ASSERT_TRUE(lazy);
  EXPECT_TRUE(fs::is_directory(dir + "/other/sub"));
  EXPECT_FALSE(fs::exists(dir + "/other/sub/x.db"));
}

TEST_F(TomeDBTest, APersistentStoreHoldsTheLockUntilClose) {
  auto kv = Make(true);
  ASSERT_TRUE(kv->Put("a/", "v", nullptr));
  tome::Options quick;
  quick.Timeout = std::chrono::milliseconds(100);
  // The persistent store holds the file lock, so a second open times out with the engine's
  // ErrTimeout.
  auto other = tome::Open(path, 0644, quick);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), tome::ErrTimeout);

  // Close closes the engine handle but keeps it, so later calls get the engine's "database not
  // open". The lock is released, so the open below succeeds.
  kv->Close();
  EXPECT_EQ(kv->Get("a/").error().Text(), "database not open");
  EXPECT_EQ(kv->Put("a/", "w", nullptr).error().Text(), "database not open");
  EXPECT_TRUE(tome::Open(path, 0644, quick));
}

TEST_F(TomeDBTest, APerOperationStoreLetsGoBetweenOperations) {
  auto kv = Make(false);
  ASSERT_TRUE(kv->Put("a/", "v", nullptr));
  tome::Options quick;
  quick.Timeout = std::chrono::milliseconds(100);
  {
    // The scope closes this handle again before Get needs to reopen the file.
    auto other = tome::Open(path, 0644, quick);
    ASSERT_TRUE(other);  // free between operations
  }
  EXPECT_EQ(kv->Get("a/")->Value, "v");
  kv->Close();
  // Close emptied the path, so the per-operation open fails.
  EXPECT_FALSE(kv->Get("a/"));  // path and bucket forgotten
}

TEST_F(TomeDBTest, LockHoldsBackEveryOperation) {
  auto made = Make();
  // Lock and Unlock belong to TomeDB, not to the Store interface, hence the cast.
  auto* kv = static_cast<TomeDB*>(made.get());
  kv->Lock();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(kv->Put("a/", "v", nullptr));
    done = true;
  });
  // This gives the writer time to reach the mutex, which it cannot take while the test holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);  // still waiting for the mutex
  kv->Unlock();
  writer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(kv->Get("a/")->Value, "v");
}

TEST_F(TomeDBTest, TheMutexIsFreeAgainAfterAnEngineFailure) {
  auto kv = Make();
  EXPECT_TRUE(kv->Put("a/", "1", nullptr));
  // The engine rejects the empty key inside Update. The Session destructor still releases the
  // mutex and the handle.
  EXPECT_EQ(kv->Put("", "1", nullptr).error().Text(), "key required");
  EXPECT_TRUE(kv->Put("a/", "2", nullptr));  // would deadlock if the failure kept the mutex
  // Put draws its index while building the stored value, before the engine rejects the key, so the
  // failed write used 2 and this write got 3.
  EXPECT_EQ(kv->Get("a/")->LastIndex, 3u);   // the failed write also drew a number
}

}  // namespace
}  // namespace tomedb
