// The key-value layer: one interface, Store, over backends that are looked up by name.
// Keys are texts, values are bytes (held in std::string); every pair a Store hands out is a
// copy owned by the caller, except the views that ForEach lends for the length of one visit. A
// Store is used by one caller at a time from open to Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "netmender/store/channel.h"

namespace store {

// A failure value: a code to branch on and a fixed text. Two errors are the same error when both
// their codes and their texts are; the named errors below each have a code of their own, damage
// that a backend met has kDamage, and every other failure (a backend's, the engine's) has kOther.
class Error {
 public:
  enum class Code {
    kOther,
    kBackendNotSupported,
    kCallNotSupported,
    kNotReachable,
    kCannotLock,
    kKeyModified,
    kKeyNotFound,
    kPreviousNotSpecified,
    kKeyExists,
    kDamage,  // the backend met a damaged page or a broken invariant; the text names it
  };

  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(Code code, std::string text) : code_(code), text_(std::move(text)) {}
  Code code() const { return code_; }
  const std::string& Text() const { return text_; }
  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text_; }

 private:
  Code code_ = Code::kOther;
  std::string text_;
};

template <typename T>
using Result = tl::expected<T, Error>;

inline const Error ErrBackendNotSupported{
    Error::Code::kBackendNotSupported, "Backend storage not supported yet, please choose one of"};
inline const Error ErrCallNotSupported{Error::Code::kCallNotSupported,
                                       "The current call is not supported with this backend"};
inline const Error ErrNotReachable{Error::Code::kNotReachable, "Api not reachable"};
inline const Error ErrCannotLock{Error::Code::kCannotLock, "Error acquiring the lock"};
inline const Error ErrKeyModified{Error::Code::kKeyModified,
                                  "Unable to complete atomic operation, key modified"};
inline const Error ErrKeyNotFound{Error::Code::kKeyNotFound, "Key not found in store"};
inline const Error ErrPreviousNotSpecified{
    Error::Code::kPreviousNotSpecified,
    "Previous K/V pair should be provided for the Atomic operation"};
inline const Error ErrKeyExists{Error::Code::kKeyExists,
                                "Previous K/V pair exists, cannot complete Atomic operation"};

// The name of a backend, such as "tomedb".
using Backend = std::string;

using Duration = std::chrono::nanoseconds;

struct ClientTLSConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string CACertFile;
};

// TLS client settings for backends that reach a server; the page-file backend has none.
struct TLSSettings {
  std::string ServerName;
  std::string CAFile;
};

// The options given to a backend's constructor.
struct Config {
  std::shared_ptr<ClientTLSConfig> ClientTLS;
  std::shared_ptr<TLSSettings> TLS;
  Duration ConnectionTimeout{0};
  std::string Bucket;
  bool PersistConnection = false;
  std::string Username;
  std::string Password;
};

struct WriteOptions {
  bool IsDir = false;
  Duration TTL{0};
};

struct KVPair {
  std::string Key;
  std::string Value;  // without the index prefix
  uint64_t LastIndex = 0;
};

// A pair read in place: views into the store's own pages, valid only during the call that
// receives them.
struct PairView {
  std::string_view Key;
  std::string_view Value;  // without the index prefix
  uint64_t LastIndex = 0;
};
using PairVisitor = std::function<void(const PairView&)>;

struct LockOptions {
  std::string Value;
  Duration TTL{0};
  std::shared_ptr<Channel<bool>> RenewLock;  // signals the end of renewal
};

// A distributed lock as backends with a server offer it.
class Locker {
 public:
  virtual ~Locker() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<Channel<bool>>> Lock(
      std::shared_ptr<Channel<bool>> stop) = 0;
  [[nodiscard]] virtual Result<void> Unlock() = 0;
};

using StopChannel = std::shared_ptr<Channel<bool>>;

// What a consistency check found: the first findings in words (at most a bounded number of
// them), and how many there are in all.
struct CheckReport {
  std::vector<std::string> shown;
  std::size_t total = 0;
  bool Sound() const { return total == 0; }
};

// Operations listed in the order of the interface's method table.
class Store {
 public:
  virtual ~Store() = default;

  // Deletes `key` if its stored index still equals previous->LastIndex.
  [[nodiscard]] virtual Result<void> AtomicDelete(const std::string& key,
                                                  const KVPair* previous) = 0;
  // Stores `value` under `key` if the key is absent (no previous) or unchanged since
  // `previous` was read; returns the new pair.
  [[nodiscard]] virtual Result<KVPair> AtomicPut(const std::string& key, std::string_view value,
                                                 const KVPair* previous,
                                                 const WriteOptions* options) = 0;
  // The backend's own consistency check of what it holds, read-only. Callers run it before they
  // write into a store that may be damaged.
  [[nodiscard]] virtual Result<CheckReport> Check() = 0;
  virtual void Close() = 0;
  [[nodiscard]] virtual Result<void> Delete(const std::string& key) = 0;
  [[nodiscard]] virtual Result<void> DeleteTree(const std::string& prefix) = 0;
  [[nodiscard]] virtual Result<bool> Exists(const std::string& key) = 0;
  // List without the copies, for callers that read a little of many values: the same pairs in
  // the same order, each handed to `visit` in place, and the same errors. Pairs before a failure
  // may have been visited already. `visit` runs inside the read and must not use the store.
  // This default reads through List; backends override it to read in place.
  [[nodiscard]] virtual Result<void> ForEach(const std::string& prefix, const PairVisitor& visit);
  [[nodiscard]] virtual Result<KVPair> Get(const std::string& key) = 0;
  // The pairs whose keys begin with `prefix`, in ascending byte order of their keys.
  [[nodiscard]] virtual Result<std::vector<KVPair>> List(const std::string& prefix) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Locker>> NewLock(const std::string& key,
                                                                const LockOptions* options) = 0;
  [[nodiscard]] virtual Result<void> Put(const std::string& key, std::string_view value,
                                         const WriteOptions* options) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<Channel<std::optional<KVPair>>>> Watch(
      const std::string& key, StopChannel stop) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<Channel<std::vector<KVPair>>>> WatchTree(
      const std::string& directory, StopChannel stop) = 0;
};

// A backend constructor: the endpoint list and the options.
using Initialize = std::function<Result<std::unique_ptr<Store>>(
    const std::vector<std::string>& addrs, const Config* options)>;

// Registers (or replaces) the constructor of a backend.
void AddStore(const Backend& backend, Initialize init);

// Builds a Store of the named backend; an unknown name is ErrBackendNotSupported followed by
// the names that were registered when the layer was initialised.
[[nodiscard]] Result<std::unique_ptr<Store>> NewStore(const Backend& backend,
                                                      const std::vector<std::string>& addrs,
                                                      const Config* options);

}  // namespace store
