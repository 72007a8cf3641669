// The engine benchmark: the same six workloads on tome, LMDB and SQLite in one process, with
// every store in one directory, plus the floor a synced commit cannot beat (two page writes,
// each followed by fdatasync). Each benchmark iteration is one whole workload; run with
// --benchmark_repetitions and compare medians. Every workload runs once untimed first so the
// page cache, the allocator and the files are warm when the timed runs start.
//
// Environment: NW_BENCH_DIR (where the stores live; default ./bench-data),
// NW_BENCH_KEYS (default 1000000; fillseq, fillrandom, readrandom, readseq use this many keys,
// overwrite a tenth of it), NW_BENCH_SYNCS (default 1000; single-key commits of fillsync and
// of the floor), NW_BENCH_WARMUP (default 1; 0 skips the untimed first run, for quick probes).
// Beside wall time, every run reports its page faults ("faults") and the process's user and
// system CPU time in ms ("cpu_ms", and its system part "sys_ms"), from getrusage around the
// timed part.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/kv.h"

namespace bench {

[[noreturn]] void Fail(std::string_view engine, std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "engine_bench: %.*s: %.*s: %.*s\n", static_cast<int>(engine.size()),
               engine.data(), static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::exit(1);
}

namespace {

constexpr std::size_t kKeySize = 16;
constexpr std::size_t kValueSize = 100;
constexpr std::size_t kBatch = 1000;

std::size_t EnvSize(const char* name, std::size_t fallback, bool zeroOk = false) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || (n == 0 && !zeroOk)) Fail("config", name, "not a positive whole number");
  return static_cast<std::size_t>(n);
}

// Keys, orders and values are made once, before any timing, from fixed seeds so that
// every engine sees the same sequence.
struct Data {
  std::string dir;
  std::size_t n = 0;      // keys of the fills and the reads
  std::size_t syncs = 0;  // single-key commits
  std::size_t overwrites = 0;
  std::vector<std::array<char, kKeySize>> keys;  // ascending: "%016zu"
  std::vector<std::uint32_t> shuffled;           // a permutation of 0..n-1
  std::vector<std::uint32_t> lookups;            // n random existing keys
  std::vector<std::uint32_t> updates;            // overwrites random existing keys
  std::string pool;                              // value bytes; value i starts at i % 1024

  std::string_view Key(std::size_t i) const { return {keys[i].data(), kKeySize}; }
  std::string_view Value(std::size_t i) const { return {pool.data() + i % 1024, kValueSize}; }
};

Data& D() {
  static Data d = [] {
    Data made;
    const char* dir = std::getenv("NW_BENCH_DIR");
    made.dir = dir != nullptr && *dir != '\0' ? dir : "bench-data";
    std::filesystem::create_directories(made.dir);
    made.n = EnvSize("NW_BENCH_KEYS", 1000000);
    made.syncs = std::min(EnvSize("NW_BENCH_SYNCS", 1000), made.n);
    made.overwrites = std::max<std::size_t>(made.n / 10, 1);
    made.keys.resize(made.n);
    for (std::size_t i = 0; i < made.n; ++i) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%016zu", i);
      std::memcpy(made.keys[i].data(), buf, kKeySize);
    }
    std::mt19937_64 rng(20261215);
    made.shuffled.resize(made.n);
    for (std::size_t i = 0; i < made.n; ++i) made.shuffled[i] = static_cast<std::uint32_t>(i);
    std::shuffle(made.shuffled.begin(), made.shuffled.end(), rng);
    std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(made.n - 1));
    made.lookups.resize(made.n);
    for (auto& x : made.lookups) x = pick(rng);
    made.updates.resize(made.overwrites);
    for (auto& x : made.updates) x = pick(rng);
    made.pool.resize(1024 + kValueSize);
    for (auto& c : made.pool) c = static_cast<char>(rng());
    return made;
  }();
  return d;
}

struct Subject {
  std::string name;
  std::unique_ptr<Engine> engine;
  bool filled = false;  // the read store and the overwrite store exist
};

std::string StorePath(const Subject& s, const char* role) {
  return D().dir + "/" + s.name + "-" + role + ".db";
}

void RemoveStore(const Subject& s, const std::string& path) {
  for (const auto& f : s.engine->Files(path)) std::filesystem::remove(f);
}

void OpenFresh(Subject& s, const std::string& path) {
  RemoveStore(s, path);
  s.engine->Open(path);
}

// --- workloads: each body is what one timed iteration does -----------------------------

void FillSeq(Engine& e) {
  const Data& d = D();
  e.BeginWrite();
  for (std::size_t i = 0; i < d.n; ++i) e.Insert(d.Key(i), d.Value(i));
  e.Commit();
}

void FillRandom(Engine& e) {
  const Data& d = D();
  for (std::size_t i = 0; i < d.n; i += kBatch) {
    e.BeginWrite();
    for (std::size_t j = i; j < std::min(i + kBatch, d.n); ++j)
      e.Insert(d.Key(d.shuffled[j]), d.Value(j));
    e.Commit();
  }
}

void FillSync(Engine& e) {
  const Data& d = D();
  for (std::size_t i = 0; i < d.syncs; ++i) {
    e.BeginWrite();
    e.Insert(d.Key(d.shuffled[i]), d.Value(i));
    e.Commit();
  }
}

void ReadRandom(Engine& e, const char* engine) {
  const Data& d = D();
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < d.n; i += kBatch) {
    e.BeginRead();
    for (std::size_t j = i; j < std::min(i + kBatch, d.n); ++j) bytes += e.Get(d.Key(d.lookups[j]));
    e.EndRead();
  }
  if (bytes != d.n * kValueSize) Fail(engine, "readrandom", "wrong value sizes");
}

void ReadSeq(Engine& e, const char* engine) {
  std::uint64_t bytes = 0;
  std::uint64_t count = e.Scan(bytes);
  if (count != D().n || bytes != D().n * (kKeySize + kValueSize))
    Fail(engine, "readseq", "wrong number of entries");
}

void Overwrite(Engine& e, std::size_t round) {
  const Data& d = D();
  for (std::size_t i = 0; i < d.overwrites; i += kBatch) {
    e.BeginWrite();
    for (std::size_t j = i; j < std::min(i + kBatch, d.overwrites); ++j)
      e.Update(d.Key(d.updates[j]), d.Value(j + round * 7));
    e.Commit();
  }
}

// The read store holds every key in ascending order, loaded 1,000 keys per transaction (the
// same for every engine, and untimed); the overwrite store is a copy of it, so overwrite never
// disturbs what the reads see.
void EnsureFilled(Subject& s) {
  if (s.filled) return;
  std::string path = StorePath(s, "read");
  OpenFresh(s, path);
  const Data& d = D();
  for (std::size_t i = 0; i < d.n; i += kBatch) {
    s.engine->BeginWrite();
    for (std::size_t j = i; j < std::min(i + kBatch, d.n); ++j)
      s.engine->Insert(d.Key(j), d.Value(j));
    s.engine->Commit();
  }
  s.engine->Close();
  std::string copy = StorePath(s, "overwrite");
  RemoveStore(s, copy);
  std::filesystem::copy_file(path, copy);
  s.filled = true;
}

// --- the floor ---------------------------------------------------------------------------

struct FloorFile {
  int fd = -1;
  long page = 0;
};

void CheckSys(bool ok, const char* what) {
  if (!ok) Fail("floor", what, std::strerror(errno));
}

// A file whose blocks are all allocated and on disk, so that the timed writes overwrite
// data in place and each fdatasync costs only what a commit cannot avoid.
FloorFile OpenFloor() {
  FloorFile f;
  f.page = sysconf(_SC_PAGESIZE);
  std::string path = D().dir + "/floor.bin";
  f.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  CheckSys(f.fd >= 0, "open");
  std::vector<char> zero(static_cast<std::size_t>(f.page) * 64);
  CheckSys(::pwrite(f.fd, zero.data(), zero.size(), 0) == static_cast<ssize_t>(zero.size()),
           "pwrite");
  CheckSys(::fsync(f.fd) == 0, "fsync");
  return f;
}

void FloorCommit(const FloorFile& f, std::size_t i) {
  static std::vector<char> buf;
  auto ps = static_cast<std::size_t>(f.page);
  buf.resize(ps, 'x');
  buf[0] = static_cast<char>(i);
  off_t data = static_cast<off_t>((2 + i % 62) * ps);
  off_t meta = static_cast<off_t>((i % 2) * ps);
  CheckSys(::pwrite(f.fd, buf.data(), ps, data) == static_cast<ssize_t>(ps), "pwrite");
  CheckSys(::fdatasync(f.fd) == 0, "fdatasync");
  CheckSys(::pwrite(f.fd, buf.data(), ps, meta) == static_cast<ssize_t>(ps), "pwrite");
  CheckSys(::fdatasync(f.fd) == 0, "fdatasync");
}

void FloorCommits(const FloorFile& f) {
  for (std::size_t i = 0; i < D().syncs; ++i) FloorCommit(f, i);
}

double NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// fillsync and the floor commit by commit, alternating which goes first, each timed on its
// own: the disk's latency drifts by an order of magnitude on a busy machine, and pairing
// single commits keeps that drift out of the ratio.
struct Paired {
  double engineNs = 0;
  double floorNs = 0;
};

Paired FillSyncPaired(Engine& e, const FloorFile& f) {
  const Data& d = D();
  Paired p;
  for (std::size_t i = 0; i < d.syncs; ++i) {
    for (int side = 0; side < 2; ++side) {
      double t0 = NowNs();
      if ((side == 0) == (i % 2 == 0)) {
        e.BeginWrite();
        e.Insert(d.Key(d.shuffled[i]), d.Value(i));
        e.Commit();
        p.engineNs += NowNs() - t0;
      } else {
        FloorCommit(f, i);
        p.floorNs += NowNs() - t0;
      }
    }
  }
  return p;
}

// --- registration ------------------------------------------------------------------------

std::vector<std::unique_ptr<Subject>>& Subjects() {
  static std::vector<std::unique_ptr<Subject>> s;
  return s;
}

// With NW_BENCH_RUN_LIMIT=S, a single run of a workload that takes longer than S seconds ends
// the process with status 3 after naming the workload on stderr ("over the run limit: NAME"),
// so that a caller can leave it out and start again instead of waiting for hours.
class Watchdog {
 public:
  static void Arm(const std::string& name) {
    Watchdog& w = Get();
    if (w.limit_ == 0) return;
    std::lock_guard lock(w.mu_);
    w.name_ = name;
    w.deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(w.limit_);
    w.armed_ = true;
  }
  static void Disarm() {
    Watchdog& w = Get();
    if (w.limit_ == 0) return;
    std::lock_guard lock(w.mu_);
    w.armed_ = false;
  }

 private:
  Watchdog() : limit_(EnvSize("NW_BENCH_RUN_LIMIT", 0, true)) {
    if (limit_ != 0) std::thread([this] { Watch(); }).detach();
  }
  static Watchdog& Get() {
    static Watchdog* w = new Watchdog();  // never destroyed: its thread outlives main
    return *w;
  }
  void Watch() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard lock(mu_);
      if (armed_ && std::chrono::steady_clock::now() > deadline_) {
        std::fprintf(stderr, "engine_bench: over the run limit: %s\n", name_.c_str());
        std::fflush(stderr);
        std::_Exit(3);
      }
    }
  }

  std::size_t limit_;
  std::mutex mu_;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = false;
};

struct Usage {
  long faults = 0;   // minor and major page faults
  double cpuMs = 0;  // user and system CPU time of the whole process
  double sysMs = 0;  // the system part of it
};

Usage ProcessUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
  };
  return {ru.ru_minflt + ru.ru_majflt, ms(ru.ru_utime) + ms(ru.ru_stime), ms(ru.ru_stime)};
}

// Runs `body` once untimed the first time a benchmark starts, then once timed per iteration.
// `before` and `after` run untimed around every run.
template <class Before, class Body, class After>
void Measure(benchmark::State& state, const std::string& name, std::size_t items, Before before,
             Body body, After after) {
  static std::set<std::string> warmed;
  static const bool warmup = EnvSize("NW_BENCH_WARMUP", 1, true) != 0;
  if (warmup && warmed.insert(name).second) {
    before();
    Watchdog::Arm(name);
    body();
    Watchdog::Disarm();
    after();
  }
  before();
  Usage start = ProcessUsage();
  Watchdog::Arm(name);
  for (auto _ : state) body();
  Watchdog::Disarm();
  Usage end = ProcessUsage();
  after();
  state.SetItemsProcessed(static_cast<std::int64_t>(items) * state.iterations());
  // Page faults of the timed part: first touches of mapped file pages and of fresh memory.
  state.counters["faults"] = benchmark::Counter(static_cast<double>(end.faults - start.faults),
                                                benchmark::Counter::kAvgIterations);
  // CPU time of the timed part, user and system, from the process's own accounting: on a busy
  // machine it swings far less than wall time, which includes the time other work ran instead.
  state.counters["cpu_ms"] =
      benchmark::Counter(end.cpuMs - start.cpuMs, benchmark::Counter::kAvgIterations);
  state.counters["sys_ms"] =
      benchmark::Counter(end.sysMs - start.sysMs, benchmark::Counter::kAvgIterations);
}

void Register(const std::string& name, std::function<void(benchmark::State&)> fn) {
  benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& st) { fn(st); })
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

void RegisterEngine(Subject* s) {
  const std::string n = s->name;
  const char* cn = s->name.c_str();
  Engine& e = *s->engine;
  auto fresh = [s] { OpenFresh(*s, StorePath(*s, "fill")); };
  auto close = [&e] { e.Close(); };
  auto openRead = [s] {
    EnsureFilled(*s);
    s->engine->Open(StorePath(*s, "read"));
  };
  auto openOverwrite = [s] {
    EnsureFilled(*s);
    s->engine->Open(StorePath(*s, "overwrite"));
  };

  Register("fillseq/" + n, [=, &e](benchmark::State& st) {
    Measure(
        st, "fillseq/" + n, D().n, fresh, [&e] { FillSeq(e); }, close);
  });
  Register("fillrandom/" + n, [=, &e](benchmark::State& st) {
    Measure(
        st, "fillrandom/" + n, D().n, fresh, [&e] { FillRandom(e); }, close);
  });
  Register("fillsync/" + n, [=, &e](benchmark::State& st) {
    Measure(
        st, "fillsync/" + n, D().syncs, fresh, [&e] { FillSync(e); }, close);
  });
  Register("readrandom/" + n, [=, &e](benchmark::State& st) {
    Measure(
        st, "readrandom/" + n, D().n, openRead, [&e, cn] { ReadRandom(e, cn); }, close);
  });
  Register("readseq/" + n, [=, &e](benchmark::State& st) {
    Measure(
        st, "readseq/" + n, D().n, openRead, [&e, cn] { ReadSeq(e, cn); }, close);
  });
  Register("overwrite/" + n, [=, &e](benchmark::State& st) {
    static std::size_t round = 0;
    Measure(
        st, "overwrite/" + n, D().overwrites, openOverwrite, [&e] { Overwrite(e, ++round); },
        close);
  });
}

void RegisterPaired(Subject* s) {
  std::string name = "fillsync_paired/" + s->name;
  Register(name, [s, name](benchmark::State& st) {
    static std::map<std::string, FloorFile> floors;
    FloorFile& f = floors[name];
    Paired p;
    Measure(
        st, name, D().syncs,
        [s, &f] {
          f = OpenFloor();
          OpenFresh(*s, StorePath(*s, "paired"));
        },
        [s, &f, &p] { p = FillSyncPaired(*s->engine, f); },
        [s, &f] {
          s->engine->Close();
          ::close(f.fd);
        });
    // A label, not counters: the CSV report needs every counter in every benchmark.
    char label[128];
    std::snprintf(label, sizeof label, "ratio=%.4f;engine_ms=%.1f;floor_ms=%.1f",
                  p.engineNs / p.floorNs, p.engineNs / 1e6, p.floorNs / 1e6);
    st.SetLabel(label);
  });
}

void RegisterFloor() {
  Register("fillsync/floor", [](benchmark::State& st) {
    static FloorFile f;
    Measure(
        st, "fillsync/floor", D().syncs, [] { f = OpenFloor(); }, [] { FloorCommits(f); },
        [] { ::close(f.fd); });
  });
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  auto add = [](const char* name, std::unique_ptr<Engine> e) {
    if (e == nullptr) return;
    Subjects().push_back(std::make_unique<Subject>(Subject{name, std::move(e), false}));
  };
  add("tome", MakeTome());
  add("lmdb", MakeLmdb());
  add("sqlite", MakeSqlite());
  for (auto& s : Subjects()) RegisterEngine(s.get());
  for (auto& s : Subjects()) RegisterPaired(s.get());
  RegisterFloor();
  benchmark::AddCustomContext("keys", std::to_string(D().n));
  benchmark::AddCustomContext("sync_commits", std::to_string(D().syncs));
  benchmark::AddCustomContext("overwrites", std::to_string(D().overwrites));
  benchmark::AddCustomContext("store_dir", D().dir);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
