// An in-memory Store for tests of the layers above the key-value layer: pairs in a sorted map,
// indexes from a per-object counter as the page-file backend numbers them, and switches that
// make chosen operations fail so the callers' error paths can be driven.
#pragma once

#include <cstdlib>
#include <map>
#include <set>

#include "netmender/store/store.h"

namespace store {

class FakeStore : public Store {
 public:
  std::map<std::string, KVPair> pairs;
  std::set<std::string> failPut;      // keys whose Put fails
  std::set<std::string> failGet;      // keys whose Get fails with an error other than "not found"
  bool failList = false;              // List fails with a store error other than "not found"
  std::vector<std::string> findings;  // what Check reports
  int lists = 0, gets = 0, puts = 0;

  void Seed(const std::string& key, std::string value, uint64_t index = 0) {
    pairs[key] = KVPair{key, std::move(value), index};
  }

  Result<void> AtomicDelete(const std::string& key, const KVPair* previous) override {
    if (!previous) return tl::unexpected(ErrPreviousNotSpecified);
    auto it = pairs.find(key);
    if (it == pairs.end()) return tl::unexpected(ErrKeyNotFound);
    if (it->second.LastIndex != previous->LastIndex) return tl::unexpected(ErrKeyModified);
    pairs.erase(it);
    return {};
  }
  Result<KVPair> AtomicPut(const std::string& key, std::string_view value, const KVPair* previous,
                           const WriteOptions*) override {
    auto it = pairs.find(key);
    if (!previous && it != pairs.end()) return tl::unexpected(ErrKeyExists);
    if (previous && it == pairs.end()) return tl::unexpected(ErrKeyNotFound);
    if (previous && it->second.LastIndex != previous->LastIndex)
      return tl::unexpected(ErrKeyModified);
    KVPair pair{key, std::string(value), ++index_};
    pairs[key] = pair;
    return pair;
  }
  Result<CheckReport> Check() override { return CheckReport{findings, findings.size()}; }
  void Close() override { closed = true; }
  Result<void> Delete(const std::string& key) override {
    pairs.erase(key);
    return {};
  }
  Result<void> DeleteTree(const std::string& prefix) override {
    for (auto it = pairs.lower_bound(prefix); it != pairs.end() && it->first.starts_with(prefix);)
      it = pairs.erase(it);
    return {};
  }
  Result<bool> Exists(const std::string& key) override { return pairs.count(key) > 0; }
  Result<KVPair> Get(const std::string& key) override {
    ++gets;
    if (failGet.count(key)) return tl::unexpected(Error("injected get failure"));
    auto it = pairs.find(key);
    if (it == pairs.end()) return tl::unexpected(ErrKeyNotFound);
    return it->second;
  }
  Result<std::vector<KVPair>> List(const std::string& prefix) override {
    ++lists;
    if (failList) return tl::unexpected(Error("injected list failure"));
    std::vector<KVPair> out;
    for (auto it = pairs.lower_bound(prefix); it != pairs.end() && it->first.starts_with(prefix);
         ++it)
      out.push_back(it->second);
    if (out.empty()) return tl::unexpected(ErrKeyNotFound);
    return out;
  }
  Result<std::unique_ptr<Locker>> NewLock(const std::string&, const LockOptions*) override {
    return tl::unexpected(ErrCallNotSupported);
  }
  Result<void> Put(const std::string& key, std::string_view value, const WriteOptions*) override {
    ++puts;
    if (failPut.count(key)) return tl::unexpected(Error("injected put failure"));
    pairs[key] = KVPair{key, std::string(value), ++index_};
    return {};
  }
  Result<std::shared_ptr<Channel<std::optional<KVPair>>>> Watch(const std::string&,
                                                                StopChannel) override {
    return tl::unexpected(ErrCallNotSupported);
  }
  Result<std::shared_ptr<Channel<std::vector<KVPair>>>> WatchTree(const std::string&,
                                                                  StopChannel) override {
    return tl::unexpected(ErrCallNotSupported);
  }

  bool closed = false;

 private:
  uint64_t index_ = 0;
};

}  // namespace store
