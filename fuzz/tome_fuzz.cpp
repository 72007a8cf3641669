// Opens arbitrary bytes as a page file and walks every bucket with every cursor move, Get and
// Child, reading every byte handed out, then runs the consistency check; then changes a few
// buckets in one write transaction (materialising, rebalancing and spilling damaged pages) and
// walks the result. Any input may give an open error or a ConsistencyFailure; none may crash,
// trip a sanitizer or hang.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "netmender/tome/db.h"

namespace {

// Bounds the walk itself: a damaged file may name one bucket from many places (or from inside
// itself), so the walk, not the engine, would otherwise grow without end.
class Walker {
 public:
  void Walk(tome::Bucket* b, int depth) {
    if (!b || depth > 8 || !Spend()) return;
    tome::Cursor c = b->Cursor();
    std::vector<std::string> keys;
    for (tome::KeyValue kv = c.First(); kv.key && Spend(); kv = c.Next()) {
      Touch(kv);
      keys.emplace_back(*kv.key);
    }
    Touch(c.Next());
    Touch(c.Prev());
    for (tome::KeyValue kv = c.Last(); kv.key && Spend(); kv = c.Prev()) Touch(kv);
    Touch(c.Prev());
    Touch(c.Next());
    Touch(c.Seek(std::string_view("\0", 1)));
    Touch(c.Seek("\xff\xff\xff\xff"));
    for (const std::string& k : keys) {
      if (!Spend()) return;
      Touch(c.Seek(k));
      Touch(c.Next());
      Touch(c.Seek(k + '\0'));
      Touch(c.Prev());
      if (auto v = b->Get(k)) Touch(*v);
      Walk(b->Child(k), depth + 1);
    }
  }

  uint64_t sum = 0;

 private:
  bool Spend() { return --budget_ > 0; }
  void Touch(std::string_view s) {
    for (char ch : s) sum = sum * 31 + static_cast<unsigned char>(ch);
  }
  void Touch(const tome::KeyValue& kv) {
    if (kv.key) Touch(*kv.key);
    if (kv.value) Touch(*kv.value);
  }

  int budget_ = 20000;
};

// Keeps the reads of every handed-out byte from being optimised away.
volatile uint64_t sink;

// A name for this process's page file (under $TMPDIR); the file itself exists only while one
// input runs.
std::string TempPath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/tome-fuzz-XXXXXX";
  int fd = ::mkstemp(t.data());
  if (fd >= 0) ::close(fd);
  ::unlink(t.c_str());
  return t;
}

// One write transaction over the first few top-level buckets: puts, deletes, a new nested
// bucket, a sequence, and the deletion of a nested bucket with all its pages.
tome::Status Change(tome::Tx& tx) {
  std::vector<std::string> names;
  tome::Cursor top = tx.Cursor();
  for (tome::KeyValue kv = top.First(); kv.key && names.size() < 4; kv = top.Next())
    names.emplace_back(*kv.key);
  for (const std::string& name : names) {
    tome::Bucket* b = tx.Bucket(name);
    if (!b) continue;
    tome::Cursor c = b->Cursor();
    tome::KeyValue first = c.First();
    if (first.key && first.value) (void)b->Delete(std::string(*first.key));
    (void)b->Put("fuzz-key", std::string(100, 'v'));
    (void)b->Put("fuzz-big", std::string(5000, 'w'));
    if (auto nb = b->CreateBucketIfNotExists("fuzz-bucket")) (void)(*nb)->Put("k", "v");
    (void)b->NextSequence();
    for (tome::KeyValue kv = c.First(); kv.key; kv = c.Next()) {
      if (!kv.value && *kv.key != "fuzz-bucket") {
        (void)b->DeleteBucket(std::string(*kv.key));
        break;
      }
    }
  }
  return {};
}

uint64_t RunOne(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  if (!written) return 0;

  tome::Options opts;
  opts.ReadOnly = true;
  Walker w;
  try {
    // Open reads the free list, so a damaged one may already raise here.
    auto db = tome::Open(path, 0600, opts);
    if (!db) return 0;
    try {
      (void)(*db)->View([&](tome::Tx& tx) -> tome::Status {
        w.Walk(tx.Root(), 0);
        return {};
      });
    } catch (const tome::ConsistencyFailure&) {
    }
    (void)(*db)->Check();
    (void)(*db)->Close();
  } catch (const tome::ConsistencyFailure&) {
  }

  tome::Options writeOpts;
  writeOpts.NoGrowSync = true;
  try {
    auto db = tome::Open(path, 0600, writeOpts);
    if (!db) return 0;
    (*db)->NoSync = true;
    (*db)->StrictMode = true;
    try {
      (void)(*db)->Update(Change);
    } catch (const tome::ConsistencyFailure&) {
    }
    Walker after;
    (void)(*db)->View([&](tome::Tx& tx) -> tome::Status {
      after.Walk(tx.Root(), 0);
      return {};
    });
    w.sum += after.sum;
    (void)(*db)->Close();
  } catch (const tome::ConsistencyFailure&) {
  }
  return w.sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = TempPath();
  // An empty file would be initialised as a new database; that is not the read path.
  if (size == 0) return 0;
  sink = RunOne(path, data, size);
  ::unlink(path.c_str());
  return 0;
}
