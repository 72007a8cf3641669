// LMDB as the engine under comparison, at its default safe settings: every commit is synced
// (no MDB_NOSYNC, MDB_NOMETASYNC) and pages are written with write(2), not through a
// writable map (no MDB_WRITEMAP). MDB_NOSUBDIR only lets the store be one named file.
#include <lmdb.h>

#include <string>

#include "bench/engine/kv.h"

namespace bench {
namespace {

constexpr const char* kName = "lmdb";
// LMDB maps a fixed address range; the largest store the workloads build is well below it.
constexpr std::size_t kMapSize = std::size_t{8} << 30;

void Check(int rc, std::string_view what) {
  if (rc != MDB_SUCCESS) Fail(kName, what, mdb_strerror(rc));
}

MDB_val Val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}

class Lmdb final : public Engine {
 public:
  ~Lmdb() override { Close(); }

  void Open(const std::string& path) override {
    Check(mdb_env_create(&env_), "env_create");
    Check(mdb_env_set_mapsize(env_, kMapSize), "set_mapsize");
    Check(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR, 0644), "env_open");
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    Check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi_open");
    Check(mdb_txn_commit(txn), "txn_commit");
  }

  void Close() override {
    if (env_ == nullptr) return;
    if (txn_ != nullptr) mdb_txn_abort(txn_);
    txn_ = nullptr;
    mdb_env_close(env_);
    env_ = nullptr;
  }

  void BeginWrite() override { Check(mdb_txn_begin(env_, nullptr, 0, &txn_), "txn_begin"); }

  void Insert(std::string_view key, std::string_view value) override { Put(key, value); }
  void Update(std::string_view key, std::string_view value) override { Put(key, value); }

  void Commit() override {
    int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;
    Check(rc, "txn_commit");
  }

  void BeginRead() override {
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn_), "txn_begin(rdonly)");
  }

  std::size_t Get(std::string_view key) override {
    MDB_val k = Val(key);
    MDB_val v;
    Check(mdb_get(txn_, dbi_, &k, &v), "get");
    return v.mv_size;
  }

  void EndRead() override {
    mdb_txn_abort(txn_);
    txn_ = nullptr;
  }

  std::uint64_t Scan(std::uint64_t& bytes) override {
    BeginRead();
    MDB_cursor* cur = nullptr;
    Check(mdb_cursor_open(txn_, dbi_, &cur), "cursor_open");
    MDB_val k;
    MDB_val v;
    std::uint64_t n = 0;
    int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
    while (rc == MDB_SUCCESS) {
      ++n;
      bytes += k.mv_size + v.mv_size;
      rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
    }
    if (rc != MDB_NOTFOUND) Check(rc, "cursor_get");
    mdb_cursor_close(cur);
    EndRead();
    return n;
  }

  std::vector<std::string> Files(const std::string& path) const override {
    return {path, path + "-lock"};
  }

 private:
  void Put(std::string_view key, std::string_view value) {
    MDB_val k = Val(key);
    MDB_val v = Val(value);
    Check(mdb_put(txn_, dbi_, &k, &v, 0), "put");
  }

  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi dbi_ = 0;
};

}  // namespace

std::unique_ptr<Engine> MakeLmdb() {
  return std::make_unique<Lmdb>();
}

}  // namespace bench
