// tome as the engine under test, as netmender uses it: one store file, the keys in one
// bucket, every commit synced (NoSync stays false), file growth synced.
#include <string>

#include "bench/engine/kv.h"
#include "netmender/tome/db.h"

namespace bench {
namespace {

constexpr const char* kName = "tome";
constexpr std::string_view kBucket = "bench";

// A tome::Status that tests false carries the error, and its message goes into Fail.
void Check(const tome::Status& s, std::string_view what) {
  if (!s) Fail(kName, what, s.error().message());
}

// db_ owns the open store, and tx_ owns the one open transaction. bucket_ points into tx_, so it
// is used only between Begin and Commit, EndRead or Scan's end.
class Tome final : public Engine {
 public:
  ~Tome() override { Close(); }

  void Open(const std::string& path) override {
    auto db = tome::Open(path, 0644);
    if (!db) Fail(kName, "open", db.error().message());
    db_ = std::move(*db);
    // The bucket is created in its own committed write transaction, so every later Begin finds it.
    Check(db_->Update([](tome::Tx& tx) -> tome::Status {
      auto b = tx.CreateBucketIfNotExists(kBucket);
      if (!b) return tl::unexpected(b.error());
      return {};
    }),
          "create bucket");
  }

  void Close() override {
    if (db_ == nullptr) return;
    // The open transaction is dropped before the store is closed.
    tx_.reset();
    Check(db_->Close(), "close");
    db_.reset();
  }

  void BeginWrite() override { Begin(true); }
  void Insert(std::string_view key, std::string_view value) override {
    Check(bucket_->Put(key, value), "put");
  }
  void Update(std::string_view key, std::string_view value) override {
    Check(bucket_->Put(key, value), "put");
  }
  void Commit() override {
    auto s = tx_->Commit();
    tx_.reset();
    Check(s, "commit");
  }

  void BeginRead() override { Begin(false); }
  std::size_t Get(std::string_view key) override {
    auto v = bucket_->Get(key);
    if (!v) Fail(kName, "get", v.error().message());
    // Get's outer result reports a read error, and the empty inner value means the key is absent.
    // Both end the run.
    if (!*v) Fail(kName, "get", "key not found");
    return (*v)->size();
  }
  void EndRead() override {
    // A read transaction ends by rolling back, since there is nothing to commit.
    auto s = tx_->Rollback();
    tx_.reset();
    Check(s, "rollback");
  }

  std::uint64_t Scan(std::uint64_t& bytes) override {
    BeginRead();
    tome::Cursor c = bucket_->Cursor();
    std::uint64_t n = 0;
    for (auto kv = c.First(); kv.key; kv = c.Next()) {
      ++n;
      // An entry without a value adds only its key size.
      bytes += kv.key->size() + (kv.value ? kv.value->size() : 0);
    }
    // Err separates a cursor that stopped on an error from one that reached the last key.
    Check(c.Err(), "scan");
    EndRead();
    return n;
  }

  std::vector<std::string> Files(const std::string& path) const override { return {path}; }

 private:
  void Begin(bool writable) {
    auto tx = db_->Begin(writable);
    if (!tx) Fail(kName, "begin", tx.error().message());
    tx_ = std::move(*tx);
    auto bucket = tx_->Bucket(kBucket);
    if (!bucket) Fail(kName, "begin", bucket.error().message());
    if (*bucket == nullptr) Fail(kName, "begin", "bucket missing");
    bucket_ = *bucket;
  }

  std::unique_ptr<tome::DB> db_;
  std::unique_ptr<tome::Tx> tx_;
  tome::Bucket* bucket_ = nullptr;
};

}  // namespace

std::unique_ptr<Engine> MakeTome() {
  return std::make_unique<Tome>();
}

}  // namespace bench
