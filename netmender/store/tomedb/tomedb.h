// The page-file backend of the key-value layer: every pair of a store lives in one top-level
// bucket of a tome page file, and every value carries an 8-byte little-endian index in front of
// the caller's bytes. Operations are serialised by the object's own mutex; each one is a single
// engine transaction, and whatever it returns is copied out of the engine's pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netmender/store/store.h"

namespace tome {
class DB;
}

namespace tomedb {

inline const store::Error ErrMultipleEndpointsUnsupported{
    "tomedb supports one endpoint and should be a file path"};
inline const store::Error ErrTomeBucketOptionMissing{"tomeBucket config option missing"};

// The name under which the backend registers itself.
inline const store::Backend kBackendName = "tomedb";

// Builds a TomeDB on the single endpoint (a file path). With PersistConnection the file is
// opened (and locked) here and stays open until Close; without it each operation opens it.
[[nodiscard]] store::Result<std::unique_ptr<store::Store>> New(
    const std::vector<std::string>& endpoints, const store::Config* options);

class TomeDB : public store::Store {
 public:
  // Only New can make one, so every TomeDB is built through New.
  class ConstructionKey {
    friend store::Result<std::unique_ptr<store::Store>> New(const std::vector<std::string>&,
                                                            const store::Config*);
    ConstructionKey() = default;
  };
  explicit TomeDB(ConstructionKey);
  ~TomeDB() override;

  store::Result<void> AtomicDelete(const std::string& key, const store::KVPair* previous) override;
  store::Result<store::KVPair> AtomicPut(const std::string& key, std::string_view value,
                                         const store::KVPair* previous,
                                         const store::WriteOptions* options) override;
  // The engine's full consistency check of the file (page accounting, page types, bounds, key
  // order), in one read transaction.
  store::Result<store::CheckReport> Check() override;
  void Close() override;
  store::Result<void> Delete(const std::string& key) override;
  store::Result<void> DeleteTree(const std::string& prefix) override;
  store::Result<bool> Exists(const std::string& key) override;
  // Visits the pairs in place in one read transaction.
  store::Result<void> ForEach(const std::string& prefix, const store::PairVisitor& visit) override;
  store::Result<store::KVPair> Get(const std::string& key) override;
  store::Result<std::vector<store::KVPair>> List(const std::string& prefix) override;
  store::Result<std::unique_ptr<store::Locker>> NewLock(const std::string& key,
                                                        const store::LockOptions* options) override;
  store::Result<void> Put(const std::string& key, std::string_view value,
                          const store::WriteOptions* options) override;
  store::Result<std::shared_ptr<store::Channel<std::optional<store::KVPair>>>> Watch(
      const std::string& key, store::StopChannel stop) override;
  store::Result<std::shared_ptr<store::Channel<std::vector<store::KVPair>>>> WatchTree(
      const std::string& directory, store::StopChannel stop) override;

  // The mutex every operation holds, for callers that group several operations.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  friend store::Result<std::unique_ptr<store::Store>> New(const std::vector<std::string>&,
                                                          const store::Config*);
  class Session;  // the mutex and the file handle for one operation

  template <typename Fn>
  store::Result<void> inBucket(bool writable, Fn fn);
  store::Result<tome::DB*> getDBhandle();
  void releaseDBhandle();
  uint64_t nextIndex() { return dbIndex.fetch_add(1) + 1; }

  std::unique_ptr<tome::DB> client;
  std::string tomeBucket;
  std::atomic<uint64_t> dbIndex{0};
  std::string path;
  store::Duration timeout;
  bool PersistConnection = false;
  std::mutex mu_;
};

}  // namespace tomedb
