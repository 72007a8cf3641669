#include "netmender/store/tomedb/tomedb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/text/stamped.h"
#include "netmender/store/tomedb/stored_value.h"
#include "netmender/tome/db.h"

namespace tomedb {
namespace {

using store::Error;
using store::KVPair;
using store::Result;

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0750;
constexpr auto kPerOperationTimeout = std::chrono::seconds(10);

// An engine error as the layer's: it keeps its text; damage keeps its code.
Error fromEngine(const tome::Error& e) {
  return Error(e.IsDamage() ? Error::Code::kDamage : Error::Code::kOther, e.message());
}

// The line that follows damage a read met: the store is damaged, and salvage copies what can
// still be read.
std::string salvageStep(const std::string& path) {
  return "\nthe store " + path +
         " is damaged: to copy what can still be read into a new store, run: tome salvage " + path +
         " NEW";
}

// An engine call's outcome as the layer's.
Result<void> fromEngineStatus(const tome::Status& s) {
  if (!s) return tl::unexpected(fromEngine(s.error()));
  return {};
}

// The layer always writes the prefix, so a shorter value was damaged by someone else.
Error damagedRecord(std::string_view key, size_t size) {
  return Error("damaged record at key " + std::string(key) + ": the stored value has " +
               std::to_string(size) + " bytes, fewer than its 8-byte index");
}

// Splits a stored value into index and caller's bytes (a view into `stored`).
Result<StoredValue> splitStored(std::string_view key, std::string_view stored) {
  std::optional<StoredValue> decoded = DecodeStored(stored);
  if (!decoded) return tl::unexpected(damagedRecord(key, stored.size()));
  return *decoded;
}

// Creates the directory part of the endpoint (up to its last "/") with its missing parents,
// each with permission bits 0750 (less what the process's umask removes).
Result<void> makeParentDirs(const std::string& endpoint) {
  size_t slash = endpoint.rfind('/');
  if (slash == std::string::npos) return {};
  std::string dir = endpoint.substr(0, slash + 1);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  for (size_t end = dir.find('/', 1); end != std::string::npos; end = dir.find('/', end + 1)) {
    std::string part = dir.substr(0, end);
    if (::mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST)
      return tl::unexpected(Error("mkdir " + part + ": " + std::strerror(errno)));
    if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return tl::unexpected(Error("mkdir " + part + ": " + std::strerror(ENOTDIR)));
  }
  return {};
}

Result<std::unique_ptr<tome::DB>> openFile(const std::string& path, store::Duration timeout) {
  tome::Options options;
  options.Timeout = timeout;
  options.Notice = text::PrintStamped;
  auto db = tome::Open(path, kFileMode, options);
  if (!db) return tl::unexpected(fromEngine(db.error()));
  return std::move(*db);
}

}  // namespace

store::Result<std::unique_ptr<store::Store>> New(const std::vector<std::string>& endpoints,
                                                 const store::Config* options) {
  if (endpoints.size() > 1) return tl::unexpected(ErrMultipleEndpointsUnsupported);
  if (options == nullptr || options->Bucket.empty())
    return tl::unexpected(ErrTomeBucketOptionMissing);
  // Without an endpoint there is no file to name; an empty path makes the open fail cleanly.
  std::string endpoint = endpoints.empty() ? std::string() : endpoints.front();
  if (auto made = makeParentDirs(endpoint); !made) return tl::unexpected(made.error());

  auto kv = std::make_unique<TomeDB>(TomeDB::ConstructionKey());
  if (options->PersistConnection) {
    auto db = openFile(endpoint, options->ConnectionTimeout);
    if (!db) return tl::unexpected(db.error());
    kv->client = std::move(*db);
  }
  kv->path = endpoint;
  kv->tomeBucket = options->Bucket;
  kv->timeout = kPerOperationTimeout;
  kv->PersistConnection = options->PersistConnection;
  return std::unique_ptr<store::Store>(std::move(kv));
}

TomeDB::TomeDB(ConstructionKey) {}
TomeDB::~TomeDB() = default;

store::Result<tome::DB*> TomeDB::getDBhandle() {
  if (!PersistConnection) {
    auto db = openFile(path, timeout);
    if (!db) return tl::unexpected(db.error());
    client = std::move(*db);
  }
  return client.get();
}

void TomeDB::releaseDBhandle() {
  if (!PersistConnection) client.reset();  // closes the file and releases its lock
}

// Holds the mutex and the file handle for one operation; both are released on every path.
class TomeDB::Session {
 public:
  explicit Session(TomeDB& kv) : kv_(kv), lock_(kv.mu_) { handle_ = kv_.getDBhandle(); }
  ~Session() {
    if (handle_) kv_.releaseDBhandle();
  }
  const store::Result<tome::DB*>& handle() const { return handle_; }

 private:
  TomeDB& kv_;
  std::lock_guard<std::mutex> lock_;
  store::Result<tome::DB*> handle_ = nullptr;
};

// Runs `fn(bucket)` in one transaction of a session (a write transaction when `writable`) on the
// layer's bucket; without that bucket the operation fails with ErrKeyNotFound. The error that
// `fn` returns is the operation's; the engine's errors become the layer's.
template <typename Fn>
store::Result<void> TomeDB::inBucket(bool writable, Fn fn) {
  Session session(*this);
  if (!session.handle()) return tl::unexpected(session.handle().error());
  auto body = [&](tome::Tx& tx) -> Result<void> {
    // Every read here lists or looks up records that a command prints as the store's whole
    // answer: each page it loads is judged first.
    tx.JudgePages();
    auto bucket = tx.Bucket(tomeBucket);
    if (!bucket) return tl::unexpected(fromEngine(bucket.error()));
    if (*bucket == nullptr) return tl::unexpected(store::ErrKeyNotFound);
    return fn(**bucket);
  };
  tome::DB* db = *session.handle();
  if (writable) return db->Update(body, fromEngine);
  auto read = db->View(body, fromEngine);
  // A read that met a damaged page stops there rather than answer with part of the store: its
  // error names the page and says what to do.
  if (!read && read.error().code() == Error::Code::kDamage)
    return tl::unexpected(Error(Error::Code::kDamage, read.error().Text() + salvageStep(path)));
  return read;
}

store::Result<store::KVPair> TomeDB::Get(const std::string& key) {
  KVPair pair;
  bool found = false;
  auto read = inBucket(false, [&](tome::Bucket& bucket) -> Result<void> {
    auto stored = bucket.Get(key);
    if (!stored) return tl::unexpected(fromEngine(stored.error()));
    if (!*stored || (*stored)->empty()) return {};
    auto split = splitStored(key, **stored);
    if (!split) return tl::unexpected(split.error());
    pair = KVPair{key, std::string(split->value), split->index};
    found = true;
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  if (!found) return tl::unexpected(store::ErrKeyNotFound);
  return pair;
}

store::Result<void> TomeDB::Put(const std::string& key, std::string_view value,
                                const store::WriteOptions*) {
  Session session(*this);
  if (!session.handle()) return tl::unexpected(session.handle().error());
  return fromEngineStatus((*session.handle())->Update([&](tome::Tx& tx) -> tome::Status {
    auto bucket = tx.CreateBucketIfNotExists(tomeBucket);
    if (!bucket) return tl::unexpected(bucket.error());
    return (*bucket)->Put(key, EncodeStored(nextIndex(), value));
  }));
}

store::Result<void> TomeDB::Delete(const std::string& key) {
  return inBucket(true, [&](tome::Bucket& bucket) { return fromEngineStatus(bucket.Delete(key)); });
}

store::Result<bool> TomeDB::Exists(const std::string& key) {
  bool exists = false;
  auto read = inBucket(false, [&](tome::Bucket& bucket) -> Result<void> {
    auto stored = bucket.Get(key);
    if (!stored) return tl::unexpected(fromEngine(stored.error()));
    exists = *stored && !(*stored)->empty();
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return exists;
}

store::Result<void> TomeDB::ForEach(const std::string& prefix, const store::PairVisitor& visit) {
  bool any = false;
  auto walked = inBucket(false, [&](tome::Bucket& bucket) -> Result<void> {
    tome::Cursor cursor = bucket.Cursor();
    for (tome::KeyValue kv = cursor.Seek(prefix); kv.key && kv.key->starts_with(prefix);
         kv = cursor.Next()) {
      // A child bucket (absent value) is no record of this layer.
      if (!kv.value) continue;
      auto split = splitStored(*kv.key, *kv.value);
      if (!split) return tl::unexpected(split.error());
      visit(store::PairView{*kv.key, split->value, split->index});
      any = true;
    }
    return fromEngineStatus(cursor.Err());
  });
  if (!walked) return tl::unexpected(walked.error());
  if (!any) return tl::unexpected(store::ErrKeyNotFound);
  return {};
}

store::Result<std::vector<store::KVPair>> TomeDB::List(const std::string& prefix) {
  std::vector<KVPair> pairs;
  auto walked = ForEach(prefix, [&](const store::PairView& pair) {
    pairs.push_back(KVPair{std::string(pair.Key), std::string(pair.Value), pair.LastIndex});
  });
  if (!walked) return tl::unexpected(walked.error());
  return pairs;
}

store::Result<store::KVPair> TomeDB::AtomicPut(const std::string& key, std::string_view value,
                                               const store::KVPair* previous,
                                               const store::WriteOptions*) {
  Session session(*this);
  if (!session.handle()) return tl::unexpected(session.handle().error());
  uint64_t index = 0;
  auto changed = (*session.handle())
                     ->Update(
                         [&](tome::Tx& tx) -> Result<void> {
                           auto bucket = tx.Bucket(tomeBucket);
                           if (!bucket) return tl::unexpected(fromEngine(bucket.error()));
                           if (*bucket == nullptr) {
                             if (previous != nullptr) return tl::unexpected(store::ErrKeyNotFound);
                             bucket = tx.CreateBucket(tomeBucket);
                             if (!bucket) return tl::unexpected(fromEngine(bucket.error()));
                           }
                           auto read = (*bucket)->Get(key);
                           if (!read) return tl::unexpected(fromEngine(read.error()));
                           std::optional<std::string_view> stored = *read;
                           bool present = stored && !stored->empty();
                           if (previous == nullptr && present)
                             return tl::unexpected(store::ErrKeyExists);
                           if (previous != nullptr) {
                             if (!present) return tl::unexpected(store::ErrKeyNotFound);
                             auto split = splitStored(key, *stored);
                             if (!split) return tl::unexpected(split.error());
                             if (split->index != previous->LastIndex)
                               return tl::unexpected(store::ErrKeyModified);
                           }
                           index = nextIndex();
                           return fromEngineStatus((*bucket)->Put(key, EncodeStored(index, value)));
                         },
                         fromEngine);
  if (!changed) return tl::unexpected(changed.error());
  return KVPair{key, std::string(value), index};
}

store::Result<void> TomeDB::AtomicDelete(const std::string& key, const store::KVPair* previous) {
  if (previous == nullptr) return tl::unexpected(store::ErrPreviousNotSpecified);
  return inBucket(true, [&](tome::Bucket& bucket) -> Result<void> {
    auto read = bucket.Get(key);
    if (!read) return tl::unexpected(fromEngine(read.error()));
    std::optional<std::string_view> stored = *read;
    if (!stored || stored->empty()) return tl::unexpected(store::ErrKeyNotFound);
    auto split = splitStored(key, *stored);
    if (!split) return tl::unexpected(split.error());
    if (split->index != previous->LastIndex) return tl::unexpected(store::ErrKeyModified);
    return fromEngineStatus(bucket.Delete(key));
  });
}

store::Result<void> TomeDB::DeleteTree(const std::string& prefix) {
  return inBucket(true, [&](tome::Bucket& bucket) -> Result<void> {
    // Collect first: deleting under a cursor moves the entries it walks.
    std::vector<std::string> doomed;
    tome::Cursor cursor = bucket.Cursor();
    for (tome::KeyValue kv = cursor.Seek(prefix); kv.key && kv.key->starts_with(prefix);
         kv = cursor.Next()) {
      doomed.emplace_back(*kv.key);
    }
    if (tome::Status s = cursor.Err(); !s) return fromEngineStatus(s);
    // A child bucket under the prefix is no record of this layer and stays.
    for (const std::string& key : doomed) {
      if (tome::Status s = bucket.Delete(key); !s && s.error().IsDamage())
        return fromEngineStatus(s);
    }
    return {};
  });
}

store::Result<std::unique_ptr<store::Locker>> TomeDB::NewLock(const std::string&,
                                                              const store::LockOptions*) {
  return tl::unexpected(store::ErrCallNotSupported);
}

store::Result<std::shared_ptr<store::Channel<std::optional<store::KVPair>>>> TomeDB::Watch(
    const std::string&, store::StopChannel) {
  return tl::unexpected(store::ErrCallNotSupported);
}

store::Result<std::shared_ptr<store::Channel<std::vector<store::KVPair>>>> TomeDB::WatchTree(
    const std::string&, store::StopChannel) {
  return tl::unexpected(store::ErrCallNotSupported);
}

store::Result<store::CheckReport> TomeDB::Check() {
  Session session(*this);
  if (!session.handle()) return tl::unexpected(session.handle().error());
  // What keeps a writer out: damage in the current state, or a newer meta that does not validate.
  const tome::FileCheck r = (*session.handle())->CheckFile();
  return store::CheckReport{r.damage.shown(), r.damage.total()};
}

void TomeDB::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (PersistConnection) {
    // The handle stays, closed, so later operations report "database not open".
    if (client) (void)client->Close();
    return;
  }
  path.clear();
  tomeBucket.clear();
}

}  // namespace tomedb
