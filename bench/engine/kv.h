// The small interface every engine under test is driven through: one store file, one
// writer at a time, explicit transactions. The workloads in engine_bench.cpp speak only this,
// so each engine runs the very same sequence of calls. Any engine failure ends the process:
// a benchmark that carried on after a failed put would measure nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

class Engine {
 public:
  virtual ~Engine() = default;

  // Opens the store at `path`, creating it when absent. Files the engine keeps beside
  // it (lock files, journals) use `path` as their prefix.
  virtual void Open(const std::string& path) = 0;
  virtual void Close() = 0;

  virtual void BeginWrite() = 0;
  // Inserts a key that is not in the store yet.
  virtual void Insert(std::string_view key, std::string_view value) = 0;
  // Replaces the value of a key that is in the store.
  virtual void Update(std::string_view key, std::string_view value) = 0;
  // Commits durably: the engine's data syncs happen before this returns.
  virtual void Commit() = 0;

  virtual void BeginRead() = 0;
  // Returns the size of the value stored under `key`; a missing key is a fatal error.
  virtual std::size_t Get(std::string_view key) = 0;
  virtual void EndRead() = 0;

  // One cursor pass over all keys in order inside one read transaction; returns the number
  // of entries and adds their key and value sizes to `bytes`.
  virtual std::uint64_t Scan(std::uint64_t& bytes) = 0;

  // Every file name this engine keeps for a store at `path`.
  virtual std::vector<std::string> Files(const std::string& path) const = 0;
};

std::unique_ptr<Engine> MakeLmdb();
std::unique_ptr<Engine> MakeSqlite();
std::unique_ptr<Engine> MakeTome();

[[noreturn]] void Fail(std::string_view engine, std::string_view what, std::string_view detail);

}  // namespace bench
