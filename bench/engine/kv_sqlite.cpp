// SQLite as the engine under comparison: one WITHOUT ROWID table keyed by a blob, the
// rollback journal (WAL off) and synchronous=FULL, so a commit is as durable as the other
// engines'. Everything else stays at SQLite's defaults (page size, cache size).
#include <sqlite3.h>

#include <string>

#include "bench/engine/kv.h"

namespace bench {
namespace {

constexpr const char* kName = "sqlite";

class Sqlite final : public Engine {
 public:
  ~Sqlite() override { Close(); }

  void Open(const std::string& path) override {
    // sqlite3_open creates the file when absent. If it fails, db_ may still be set, and Check then
    // reports sqlite3_errmsg for it.
    Check(sqlite3_open(path.c_str(), &db_), "open");
    // DELETE keeps the rollback journal as a separate file named path-journal, which is why Files
    // lists it for RemoveStore to delete.
    Exec("PRAGMA journal_mode=DELETE");
    Exec("PRAGMA synchronous=FULL");
    // IF NOT EXISTS lets Open reuse the filled read and overwrite stores without losing their
    // rows.
    Exec("CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
    insert_ = Prepare("INSERT INTO kv (k, v) VALUES (?1, ?2)");
    update_ = Prepare("UPDATE kv SET v = ?2 WHERE k = ?1");
    // Only the length is selected, because Get reports the value size and never copies the value
    // out.
    get_ = Prepare("SELECT length(v) FROM kv WHERE k = ?1");
    scan_ = Prepare("SELECT k, v FROM kv ORDER BY k");
  }

  void Close() override {
    if (db_ == nullptr) return;
    // The statements are finalized before sqlite3_close, which refuses to close a connection that
    // still has unfinalized statements.
    for (sqlite3_stmt* s : {insert_, update_, get_, scan_}) sqlite3_finalize(s);
    insert_ = update_ = get_ = scan_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
  }

  void BeginWrite() override { Exec("BEGIN"); }
  void Insert(std::string_view key, std::string_view value) override { Write(insert_, key, value); }
  void Update(std::string_view key, std::string_view value) override { Write(update_, key, value); }
  void Commit() override { Exec("COMMIT"); }

  // The Gets between BeginRead and EndRead run in one transaction, so the store's lock is taken
  // once per batch rather than once per lookup.
  void BeginRead() override { Exec("BEGIN"); }

  std::size_t Get(std::string_view key) override {
    Bind(get_, 1, key);
    if (sqlite3_step(get_) != SQLITE_ROW) Fail(kName, "get", "key not found");
    auto n = static_cast<std::size_t>(sqlite3_column_int64(get_, 0));
    // The reset makes the statement ready for the next Get to bind new keys and step it again.
    sqlite3_reset(get_);
    return n;
  }

  void EndRead() override { Exec("COMMIT"); }

  std::uint64_t Scan(std::uint64_t& bytes) override {
    BeginRead();
    std::uint64_t n = 0;
    int rc;
    while ((rc = sqlite3_step(scan_)) == SQLITE_ROW) {
      ++n;
      // Reading the blobs is what the other engines' cursors hand out.
      sqlite3_column_blob(scan_, 0);
      sqlite3_column_blob(scan_, 1);
      bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(scan_, 0)) +
               static_cast<std::uint64_t>(sqlite3_column_bytes(scan_, 1));
    }
    if (rc != SQLITE_DONE) Check(rc, "scan");
    sqlite3_reset(scan_);
    EndRead();
    return n;
  }

  std::vector<std::string> Files(const std::string& path) const override {
    return {path, path + "-journal"};
  }

 private:
  // SQLITE_DONE and SQLITE_ROW are accepted because the results of sqlite3_step also pass through
  // this check.
  void Check(int rc, std::string_view what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
      Fail(kName, what, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  }

  void Exec(const char* sql) { Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql); }

  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr), sql);
    return s;
  }

  void Bind(sqlite3_stmt* s, int i, std::string_view b) {
    // SQLITE_STATIC means SQLite does not copy the bytes, so key and value must stay alive until
    // the step. The benchmark's Data keeps them alive for the whole run.
    Check(sqlite3_bind_blob(s, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC), "bind");
  }

  void Write(sqlite3_stmt* s, std::string_view key, std::string_view value) {
    Bind(s, 1, key);
    Bind(s, 2, value);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) Check(rc, "write");
    // An UPDATE of a missing key still returns SQLITE_DONE, with zero rows changed. This check
    // makes that case fatal, as Get does for a missing key.
    if (sqlite3_changes(db_) != 1) Fail(kName, "write", "no row changed");
    sqlite3_reset(s);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

}  // namespace

std::unique_ptr<Engine> MakeSqlite() {
  return std::make_unique<Sqlite>();
}

}  // namespace bench
